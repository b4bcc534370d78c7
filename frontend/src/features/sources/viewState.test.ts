// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from "vitest";
import { choose, loadState, MAX_SELECTIONS, saveState, selectionKeyOf, targetState, type FileEntry, type ViewState } from "./viewState";
import { entryOf, STORED } from "./workspaceLogic.fixture";

beforeEach(() => sessionStorage.clear());

const state = (over: Partial<ViewState> = {}): ViewState => ({ query: "", kind: "all", ...over });

describe("the fragment and citation the detail shows", () => {
  const a = entryOf("file:a.ts") as FileEntry;

  it("prefer the stored choice, else the active card's fragment, and within it a citation with a snapshot", () => {
    expect(choose(a, state()).fragment.key).toBe("[1,4]");
    // Lines 1–4 are cited by root (no snapshot) and c1 (with one): c1's is the one compared.
    expect(choose(a, state(), "root").citation.card.id).toBe("c1");
    expect(choose(a, state({ entryKey: "file:a.ts", fragmentKey: "[9,9]" })).fragment.key).toBe("[9,9]");
    expect(choose(a, state({ entryKey: "file:a.ts", fragmentKey: "[1,4]", citationKey: '["root",0]' })).citation.card.id).toBe("root");
    // A stored choice of another entry does not count.
    expect(choose(a, state({ entryKey: "file:c.ts", fragmentKey: "[9,9]" })).fragment.key).toBe("[1,4]");
  });
});

describe("a card's source request", () => {
  it("opens the cited fragment with the filters cleared and the wrap kept; one the card does not hold changes nothing", () => {
    const before = state({ query: "zzz", kind: "web", reviewOnly: true, wrap: false });
    expect(targetState(STORED, before, { cardId: "c1", index: 1, serial: 1 })).toEqual({
      query: "",
      kind: "all",
      wrap: false,
      detail: true,
      entryKey: "file:a.ts",
      fragmentKey: "[9,9]",
      citationKey: '["c1",1]',
    });
    expect(targetState(STORED, before, { cardId: "c1", index: 5, serial: 1 })).toBe(before);
    expect(targetState(STORED, before, { cardId: "gone", index: 0, serial: 1 })).toBe(before);
    expect(targetState(STORED, before, { cardId: "c1", url: "https://example.org/x", serial: 1 })).toBe(before);
    expect(targetState(STORED, before, { cardId: "root", url: "https://EXAMPLE.org/x", serial: 1 })).toMatchObject({ detail: true, entryKey: "web:https://example.org/x" });
  });
});

describe("the stored view state", () => {
  it("keeps the whole project's state apart from each selection's, and the latest selections only", () => {
    saveState("p", undefined, state({ query: "all" }));
    for (let i = 0; i <= MAX_SELECTIONS; i++) saveState("p", selectionKeyOf([`c${i}`, "root"]), state({ query: `s${i}` }));
    expect(loadState("p").query).toBe("all");
    expect(loadState("p", selectionKeyOf(["root", `c${MAX_SELECTIONS}`])).query).toBe(`s${MAX_SELECTIONS}`);
    expect(loadState("p", selectionKeyOf(["c1", "root"])).query).toBe("s1");
    // The oldest selection gave way.
    expect(loadState("p", selectionKeyOf(["c0", "root"])).query).toBe("");
    expect(JSON.parse(sessionStorage.getItem("zembrook.sources-selection.p")!)).toHaveLength(MAX_SELECTIONS);
  });
});
