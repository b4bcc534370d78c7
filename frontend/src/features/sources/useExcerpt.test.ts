import { describe, expect, it } from "vitest";
import { fragments } from "./catalog";
import { readAhead } from "./useExcerpt";
import type { FileEntry } from "./viewState";
import { CATALOG, entryOf, project, STORED } from "./workspaceLogic.fixture";

describe("reading ahead in a file's detail", () => {
  it("reads the fragments beside this one, then the nearest file on each side, none past an unattached folder", () => {
    const a = entryOf("file:a.ts") as FileEntry;
    const frags = fragments(a.citations);
    expect(frags.map((f) => f.key)).toEqual(["[1,4]", "[9,9]"]);
    expect(CATALOG.map((e) => e.key)).toEqual(["file:f2:b.ts", "file:a.ts", "file:c.ts", "web:https://example.org/x"]);
    expect(readAhead(STORED, a, CATALOG, frags, frags[0], null)).toEqual([
      { cardId: "c1", index: 1 },
      { cardId: "c2", index: 0 },
      { cardId: "root", index: 1 },
    ]);
    // Without the folder of lib/b.ts nothing is read past it; the fragment before prefers a snapshot.
    const unattached = project(STORED.project.cards, { folders: [{ id: "primary", name: "repo", path: "/repo" }] });
    expect(readAhead(unattached, a, CATALOG, frags, frags[1], null)).toEqual([
      { cardId: "c1", index: 0 },
      { cardId: "c2", index: 0 },
    ]);
  });
});
