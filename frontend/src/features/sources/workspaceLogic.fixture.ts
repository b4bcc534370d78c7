// A small project for the tests of the workspace's logic: two folders, cards citing files in
// both (one file in two fragments) and a web page.

import type { Card, StoredProject } from "../../api";
import { buildCatalog } from "./catalog";

export function project(cards: Partial<Card>[], extra: Partial<StoredProject> = {}): StoredProject {
  return {
    project: { schemaVersion: 1, projectId: "p", title: "P", rootCardId: cards[0].id, cards: cards.map((c) => ({ title: c.id, body: "", sources: [], ...c })) },
    route: [],
    stale: [],
    folders: [
      { id: "primary", name: "repo", path: "/repo" },
      { id: "f2", name: "lib", path: "/lib" },
    ],
    ...extra,
  } as unknown as StoredProject;
}

export const STORED = project(
  [
    { id: "root", sources: [{ path: "a.ts", startLine: 1, endLine: 4 }, { path: "b.ts", folderId: "f2" }], body: "[docs](https://example.org/x)" },
    { id: "c1", sources: [{ path: "a.ts", startLine: 1, endLine: 4, excerpt: "one" }, { path: "a.ts", startLine: 9, endLine: 9 }] },
    { id: "c2", sources: [{ path: "c.ts" }] },
  ],
  { stale: ["c2"] },
);

export const CATALOG = buildCatalog(STORED.project.cards, STORED.folders!, "en");
export const entryOf = (key: string) => CATALOG.find((e) => e.key === key)!;
