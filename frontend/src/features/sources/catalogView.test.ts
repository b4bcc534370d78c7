import { describe, expect, it } from "vitest";
import { catalogFacts, catalogView, entryOpened, folderChosen, kindChosen, kindCount, reviewOnlyChosen } from "./catalogView";
import type { ViewState } from "./viewState";
import { CATALOG, entryOf, STORED } from "./workspaceLogic.fixture";

const stale = new Set(STORED.stale);
const state = (over: Partial<ViewState> = {}): ViewState => ({ query: "", kind: "all", ...over });
const keys = (list: { key: string }[]) => list.map((e) => e.key);

describe("the catalog a view state leaves", () => {
  it("filters, then searches, then narrows to the kind; the kind buttons count what the search leaves", () => {
    const view = catalogView(CATALOG, state({ query: "ts", kind: "file", folderId: "primary" }), stale, null, null);
    expect(keys(view.filtered)).toEqual(["file:a.ts", "file:c.ts"]);
    expect(keys(view.visible)).toEqual(["file:a.ts", "file:c.ts"]);
    const all = catalogView(CATALOG, state({ query: "example" }), stale, null, null);
    expect(keys(all.visible)).toEqual(["web:https://example.org/x"]);
    expect([kindCount(all.searched, "all"), kindCount(all.searched, "file"), kindCount(all.searched, "web")]).toEqual([1, 0, 1]);
    expect(keys(catalogView(CATALOG, state(), stale, "c2", "c2").visible)).toEqual(["file:c.ts"]);
    expect(keys(catalogView(CATALOG, state({ reviewOnly: true }), stale, null, null).visible)).toEqual(["file:c.ts"]);
  });

  it("shows in the detail the chosen entry even when the search hides it, else one the active card cites, else the first", () => {
    expect(catalogView(CATALOG, state({ query: "zzz", entryKey: "file:c.ts" }), stale, null, null).entry?.key).toBe("file:c.ts");
    expect(catalogView(CATALOG, state(), stale, "c2", null).entry?.key).toBe("file:c.ts");
    expect(catalogView(CATALOG, state({ entryKey: "gone" }), stale, null, null).entry?.key).toBe(CATALOG[0].key);
    // Not one of another kind.
    expect(catalogView(CATALOG, state({ kind: "web", entryKey: "file:c.ts" }), stale, null, null).entry?.key).toBe("web:https://example.org/x");
  });

  it("offers the folders the files come from, the count of entries to review and the kind buttons with both kinds", () => {
    expect(catalogFacts(CATALOG, stale)).toEqual({ fileFolders: ["f2", "primary"], reviewCount: 1, hasBoth: true });
    expect(catalogFacts(CATALOG.filter((e) => e.kind === "file"), new Set()).hasBoth).toBe(false);
  });
});

describe("the filter controls", () => {
  it("leave no folder for web pages, start a chosen folder afresh, show every kind for review, and reopen an entry where it was", () => {
    expect(kindChosen("web")).toEqual({ kind: "web", folderId: undefined });
    expect(kindChosen("file")).toEqual({ kind: "file" });
    expect(folderChosen("f2", state({ kind: "web", entryKey: "web:x" }))).toEqual({
      folderId: "f2", entryKey: undefined, fragmentKey: undefined, citationKey: undefined, catalogScrollTop: 0, kind: "all",
    });
    expect(folderChosen("", state({ kind: "file" }))).not.toHaveProperty("kind");
    expect(folderChosen("", state()).folderId).toBeUndefined();
    expect(reviewOnlyChosen(true)).toEqual({ reviewOnly: true, kind: "all" });
    expect(reviewOnlyChosen(false)).toEqual({ reviewOnly: undefined });
    const a = entryOf("file:a.ts");
    expect(entryOpened(state({ entryKey: a.key, fragmentKey: "[9,9]" }), a)).toEqual({ detail: true });
    expect(entryOpened(state({ entryKey: "file:c.ts", fragmentKey: "[9,9]", scrollTop: 80 }), a)).toMatchObject({ entryKey: a.key, detail: true, fragmentKey: undefined, scrollTop: undefined });
  });
});
