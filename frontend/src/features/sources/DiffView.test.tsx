// @vitest-environment jsdom
import { cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLanguageSetting } from "../../i18n";
import { diffLines } from "../../state/lineDiff";
import { DiffView, PAGE_ROWS } from "./DiffView";

beforeEach(() => setLanguageSetting("en"));
afterEach(() => {
  cleanup();
  setLanguageSetting("auto");
});

const lines = (prefix: string, n: number) => Array.from({ length: n }, (_, i) => `${prefix} ${i + 1}`).join("\n");

describe("the comparison view", () => {
  it("shows an unchanged run of 9 lines as 3, the fold for 3 and 3, and opens it", () => {
    const { container, getByText } = render(<DiffView diff={diffLines(`old\n${lines("same", 9)}\nold`, `new\n${lines("same", 9)}\nnew`)} />);
    const rows = () => [...container.querySelectorAll(".diff-lines > *")].map((r) => (r.matches(".diff-fold") ? r.textContent : r.querySelector(".diff-text")?.textContent));
    expect(rows().slice(2, 9)).toEqual(["same 1", "same 2", "same 3", "Show unchanged lines (3)", "same 7", "same 8", "same 9"]);
    fireEvent.click(getByText("Show unchanged lines (3)"));
    expect(rows().slice(2, 12)).toContain("same 5");
    expect(getByText("Hide unchanged lines")).toBeTruthy();
  });
  it("says when a large change is shown as one block", () => {
    const { getByText, container } = render(<DiffView diff={diffLines(lines("old", 1000), lines("new", 1000))} />);
    expect(getByText("The large changed section is shown as one block.")).toBeTruthy();
    expect(container.querySelector(".diff-navigation")).toBeNull();
  });
  it("pages 300 changed rows by 120 and jumps between removed and added lines", () => {
    const { getByText, container } = render(<DiffView diff={diffLines(lines("a", 150), lines("b", 150))} pageRows={PAGE_ROWS} />);
    expect(getByText("Page 1 of 3")).toBeTruthy();
    fireEvent.click(getByText("Jump to additions"));
    expect(getByText("Page 2 of 3")).toBeTruthy();
    expect(container.querySelector(".diff-added")).not.toBeNull();
  });
  it.each<[string, string, string, number]>([
    ["a changed line names its current line", "a\nb\nc", "a\nB\nc", 12],
    ["removed lines name the current line after them", "a\nb\nc\nd", "a\nd", 12],
    ["lines removed at the end name the current line before them", "a\nb\nc", "a", 11],
  ])("names and opens the line it opens: %s", (_name, before, after, line) => {
    const open = vi.fn();
    const { getByText } = render(<DiffView diff={diffLines(before, after, 1, 11)} onOpenLine={open} />);
    fireEvent.click(getByText(`Open line ${line} in the editor`));
    expect(open).toHaveBeenCalledWith(line);
  });
});
