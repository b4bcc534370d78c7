// @vitest-environment jsdom
import { cleanup, fireEvent, render, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLanguageSetting } from "../../i18n";
import { groupHistory, timelineWindow } from "../../state/historyGroups";
import { Timeline } from "./Timeline";
import { chooseOption, optionLabels } from "../../ui/dropdownTesting";

beforeEach(() => setLanguageSetting("en"));
afterEach(() => {
  cleanup();
  setLanguageSetting("auto");
});

const groups = groupHistory(Array.from({ length: 200 }, (_, i) => ({ id: `h${i}`, kind: "assistant" as const, at: 1_000_000 - i, cardIds: ["root"] })));

describe("the history timeline", () => {
  it("draws the rows in view and 5 more on each side", () => {
    expect(timelineWindow(200, 0, 340)).toEqual({ first: 0, last: 9 });
    expect(timelineWindow(200, 68 * 100 + 10, 340)).toEqual({ first: 95, last: 110 });
    expect(timelineWindow(3, 0, 1000)).toEqual({ first: 0, last: 2 });
    expect(timelineWindow(0, 0, 1000)).toEqual({ first: 0, last: -1 });
  });

  it("moves the focus with the keys without choosing, and chooses on activation", async () => {
    const choose = vi.fn();
    const { container } = render(<Timeline groups={groups} chosen={groups[0]} onChoose={choose} renderRow={(g) => g.id} rowText={(g) => g.id} />);
    const rows = () => [...container.querySelectorAll<HTMLElement>(".history-row")];
    // jsdom has no layout: the list counts as 480 px, 8 rows in view.
    expect(rows()).toHaveLength(13);
    expect(rows().filter((r) => r.tabIndex === 0).map((r) => r.dataset.group)).toEqual(["h0"]);
    rows()[0].focus();
    fireEvent.keyDown(rows()[0], { key: "ArrowDown" });
    await waitFor(() => expect((document.activeElement as HTMLElement).dataset.group).toBe("h1"));
    fireEvent.keyDown(document.activeElement!, { key: "End" });
    await waitFor(() => expect((document.activeElement as HTMLElement).dataset.group).toBe("h199"));
    expect(choose).not.toHaveBeenCalled();
    // The chosen row is no longer drawn: the list itself takes its place in the tab order.
    expect(container.querySelector<HTMLElement>(".history-timeline")!.tabIndex).toBe(0);
    fireEvent.click(document.activeElement!);
    expect(choose).toHaveBeenCalledWith(groups[199]);
  });

  it("is a choice on narrow windows", () => {
    const before = window.matchMedia;
    window.matchMedia = ((query: string) => ({ matches: query === "(max-width: 660px)", media: query, addEventListener: () => {}, removeEventListener: () => {} })) as unknown as typeof window.matchMedia;
    try {
      const choose = vi.fn();
      const { container } = render(<Timeline groups={groups.slice(0, 3)} chosen={groups[0]} onChoose={choose} renderRow={(g) => g.id} rowText={(g) => `Text ${g.id}`} />);
      const select = container.querySelector<HTMLElement>(".history-timeline-choice")!;
      expect(optionLabels(select)).toEqual(["Text h0", "Text h1", "Text h2"]);
      expect(container.querySelector(".history-row")).toBeNull();
      chooseOption(select, "Text h2");
      expect(choose).toHaveBeenCalledWith(groups[2]);
    } finally {
      window.matchMedia = before;
    }
  });
});
