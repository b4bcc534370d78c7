// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import type { Card } from "../../api";
import { CardSearchDialog, type CardSearchDialogProps } from "./CardSearchDialog";

afterEach(cleanup);
beforeAll(() => {
  HTMLDialogElement.prototype.showModal ??= function (this: HTMLDialogElement) {
    this.setAttribute("open", "");
  };
  HTMLDialogElement.prototype.close ??= function (this: HTMLDialogElement) {
    this.removeAttribute("open");
  };
});

const cards: Card[] = [
  { id: "root", title: "Overview", body: "", sources: [] },
  { id: "alpha", title: "Alpha", body: "The first part.", sources: [] },
  { id: "beta", title: "Beta", body: "The second part.", sources: [] },
  { id: "gamma", title: "Gamma", body: "A leaf.", sources: [] },
];
// Alpha and the root have branches below them; Beta and Gamma are leaves.
const branches = new Set(["root", "alpha"]);

function dialog(over: Partial<CardSearchDialogProps> = {}) {
  const props = {
    cards,
    recent: ["gamma"],
    selected: ["beta"],
    onToggle: vi.fn(),
    onBranch: vi.fn(),
    hasBranch: (id: string) => branches.has(id),
    onOpen: vi.fn(),
    onClose: vi.fn(),
    ...over,
  };
  render(<CardSearchDialog {...props} />);
  return props;
}

const listed = () => [...document.querySelectorAll<HTMLElement>(".search-result")].map((b) => b.dataset.card).join(",");

async function typed(query: string) {
  fireEvent.change(screen.getByRole("searchbox"), { target: { value: query } });
  await waitFor(() => expect(document.querySelector(".search-results")?.getAttribute("aria-busy")).toBe("false"));
}

describe("the card search's keys on the first result", () => {
  const cases: [string, { shiftKey?: boolean; altKey?: boolean; ctrlKey?: boolean }, string][] = [
    ["Enter opens it and closes", {}, "open"],
    ["Shift+Enter toggles it", { shiftKey: true }, "toggle"],
    ["Alt+Enter selects its branch", { altKey: true }, "branch"],
    ["Alt+Shift+Enter adds its branch", { altKey: true, shiftKey: true }, "branch+"],
    ["Ctrl+Enter does nothing", { ctrlKey: true }, ""],
  ];
  const what = (p: ReturnType<typeof dialog>) =>
    [
      p.onOpen.mock.calls.length ? `open:${p.onOpen.mock.calls[0][0]}` : "",
      p.onClose.mock.calls.length ? "closed" : "",
      p.onToggle.mock.calls.length ? `toggle:${p.onToggle.mock.calls[0][0]}` : "",
      p.onBranch.mock.calls.length ? `branch${p.onBranch.mock.calls[0][1] ? "+" : ""}:${p.onBranch.mock.calls[0][0]}` : "",
    ]
      .filter(Boolean)
      .join(" ");
  const expected = (kind: string) =>
    ({ open: "open:alpha closed", toggle: "toggle:alpha", branch: "branch:alpha", "branch+": "branch+:alpha", "": "" })[kind];

  it.each(cases)("in the field: %s", async (_, keys, kind) => {
    const p = dialog();
    await typed("alpha");
    fireEvent.keyDown(screen.getByRole("searchbox"), { key: "Enter", ...keys });
    expect(what(p)).toBe(expected(kind));
  });

  it.each(cases.filter(([, keys]) => keys.altKey || keys.shiftKey))("in the list: %s", async (_, keys, kind) => {
    const p = dialog();
    await typed("alpha");
    fireEvent.keyDown(screen.getByRole("searchbox"), { key: "ArrowDown" });
    expect((document.activeElement as HTMLElement).dataset.card).toBe("alpha");
    fireEvent.keyDown(document.activeElement!, { key: "Enter", ...keys });
    expect(what(p)).toBe(expected(kind));
  });

  it("a Shift-click toggles a result, a plain click opens it; Alt+Enter on a leaf does nothing", async () => {
    const p = dialog();
    await typed("beta");
    fireEvent.keyDown(screen.getByRole("searchbox"), { key: "Enter", altKey: true });
    expect(p.onBranch).not.toHaveBeenCalled();
    fireEvent.click(document.querySelector(".search-result")!, { shiftKey: true });
    expect(p.onToggle).toHaveBeenCalledWith("beta");
    expect(p.onOpen).not.toHaveBeenCalled();
    fireEvent.click(document.querySelector(".search-result")!);
    expect(p.onOpen).toHaveBeenCalledWith("beta");
  });
});

describe("the card search's selection", () => {
  it("each result has a select button pressed when selected, and a branch button when it has a branch", () => {
    const p = dialog();
    const rows = [...document.querySelectorAll(".search-row")].map((row) =>
      [...row.querySelectorAll("button:not(.search-result)")].map((b) => `${b.getAttribute("aria-label")}${b.getAttribute("aria-pressed") === "true" ? " [pressed]" : ""}`),
    );
    expect(rows).toEqual([
      ["Select “Gamma”"],
      ["Select branch “Overview” (Alt+Enter)", "Select “Overview”"],
      ["Select branch “Alpha” (Alt+Enter)", "Select “Alpha”"],
      ["Deselect “Beta” [pressed]"],
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Select branch “Alpha” (Alt+Enter)" }), { shiftKey: true });
    expect(p.onBranch).toHaveBeenCalledWith("alpha", true);
    fireEvent.click(screen.getByRole("button", { name: "Deselect “Beta”" }));
    expect(p.onToggle).toHaveBeenCalledWith("beta");
    expect(p.onClose).not.toHaveBeenCalled();
  });

  const scopes: [string, Partial<CardSearchDialogProps>, string | null, string, string][] = [
    // name, props, scope button pressed after the press (null: no scope buttons), listed, caption
    ["all cards, recent first", {}, "All cards", "gamma,root,alpha,beta", "4 cards · Recent first"],
    ["the selected cards only, no recent ones", { selected: ["beta", "root"] }, "Selected cards 2", "root,beta", "2 cards"],
    ["no scope without a selection", { selected: [] }, null, "gamma,root,alpha,beta", "4 cards · Recent first"],
    ["no scope without toggling", { onToggle: undefined }, null, "gamma,root,alpha,beta", "4 cards · Recent first"],
  ];
  it.each(scopes)("%s", (_, over, press, list, caption) => {
    dialog(over);
    const group = screen.queryByRole("group", { name: "Search in" });
    if (press === null) expect(group).toBeNull();
    else {
      fireEvent.click(screen.getByRole("button", { name: press }));
      expect([...group!.querySelectorAll("[aria-pressed=true]")].map((b) => b.textContent)).toEqual([press]);
    }
    expect(listed()).toBe(list);
    expect(document.querySelector(".search-caption")?.textContent).toBe(caption);
  });

  it("choosing a connection target: titled so, without the source, the selection buttons or the keys that select", async () => {
    const p = dialog({ excluded: "alpha", onToggle: undefined, onBranch: undefined });
    expect(document.querySelector(".modal-title")?.textContent).toBe("Find a connection target");
    expect(listed()).toBe("gamma,root,beta");
    expect(document.querySelectorAll(".search-select, .search-branch, .search-scope")).toHaveLength(0);
    await typed("overview");
    fireEvent.keyDown(screen.getByRole("searchbox"), { key: "Enter", shiftKey: true });
    fireEvent.keyDown(screen.getByRole("searchbox"), { key: "Enter", altKey: true });
    fireEvent.click(document.querySelector(".search-result")!, { shiftKey: true });
    expect(p.onOpen.mock.calls).toEqual([["root"]]);
  });
});
