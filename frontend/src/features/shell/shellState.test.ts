import { describe, expect, it } from "vitest";
import type { ProjectSummary, StoredProject } from "../../api";
import { afterSync, importOpens, opensCanvasFirst, projectToOpen, type Choice } from "./shellState";

const list = ["a", "b", "c"].map((id): ProjectSummary => ({ id, title: id, cardCount: 1, hasRepository: false }));
const none = { importedId: null, storedWorkspace: undefined, draftHasContent: false, lastProject: null };

describe("the project start-up opens", () => {
  it("prefers a listed start-up import, then the stored workspace, the last project, the first", () => {
    expect(projectToOpen(list, { ...none, importedId: "c", storedWorkspace: "b" })).toBe("c");
    expect(projectToOpen(list, { ...none, importedId: "gone", storedWorkspace: "b", lastProject: "c" })).toBe("b");
    expect(projectToOpen(list, { ...none, storedWorkspace: "gone", lastProject: "c" })).toBe("c");
    expect(projectToOpen(list, { ...none, lastProject: "gone" })).toBe("a");
    expect(projectToOpen([], none)).toBeNull();
  });

  it("stays with a stored draft that has content", () => {
    expect(projectToOpen(list, { ...none, storedWorkspace: null, draftHasContent: true, lastProject: "b" })).toBeNull();
    expect(projectToOpen(list, { ...none, storedWorkspace: null, lastProject: "b" })).toBe("b");
  });
});

describe("a forwarded import", () => {
  const a: Choice = { kind: "project", id: "a" };
  it("opens once listed while the workspace holds what it held", () => {
    expect(importOpens(a, { kind: "project", id: "a" }, list, "c")).toBe(true);
    expect(importOpens({ kind: "none" }, { kind: "none" }, list, "c")).toBe(true);
    expect(importOpens(a, a, list, "gone")).toBe(false);
  });
  it("leaves a chosen draft and a choice made meanwhile alone", () => {
    expect(importOpens({ kind: "draft" }, { kind: "draft" }, list, "c")).toBe(false);
    expect(importOpens(a, { kind: "project", id: "b" }, list, "c")).toBe(false);
    expect(importOpens({ kind: "none" }, a, list, "c")).toBe(false);
  });
});

describe("after a synchronisation", () => {
  const none: Choice = { kind: "none" };
  const b: Choice = { kind: "project", id: "b" };
  it("does nothing when nothing changed", () => {
    expect(afterSync(0, none, list, null, false)).toEqual({ kind: "nothing" });
    expect(afterSync(0, b, [], "b", false)).toEqual({ kind: "nothing" });
  });
  it("opens the first listed project when nothing is chosen, not while an operation runs", () => {
    expect(afterSync(2, none, list, null, false)).toEqual({ kind: "open-first", id: "a" });
    expect(afterSync(2, none, list, null, true)).toEqual({ kind: "nothing" });
    expect(afterSync(2, none, [], null, false)).toEqual({ kind: "nothing" });
    expect(afterSync(2, { kind: "draft" }, list, null, false)).toEqual({ kind: "nothing" });
  });
  it("reads the open project again, or lets it go when it is no longer listed", () => {
    expect(afterSync(1, b, list, "b", false)).toEqual({ kind: "read-open", id: "b" });
    expect(afterSync(1, b, list, "b", true)).toEqual({ kind: "read-open", id: "b" });
    expect(afterSync(1, { kind: "project", id: "gone" }, list, "gone", false)).toEqual({ kind: "open-went" });
  });
});

describe("Diagram on a placeholder map", () => {
  const map = (body: string, access?: string): StoredProject =>
    ({
      project: { schemaVersion: 1, projectId: "p", title: "p", rootCardId: "root", cards: [{ id: "root", title: "p", body, sources: [] }] },
      route: [],
      stale: [],
      folders: [],
      access,
    }) as unknown as StoredProject;
  const placeholder = "Start research to build the project map.";
  it("opens the canvas first where the map may be edited", () => {
    expect(opensCanvasFirst("scheme", map(placeholder))).toBe(true);
    expect(opensCanvasFirst("scheme", map(placeholder, "owner"))).toBe(true);
  });
  it("is only a switch for reading, a real map, a read-only one and the draft", () => {
    expect(opensCanvasFirst("reading", map(placeholder))).toBe(false);
    expect(opensCanvasFirst("scheme", map("A real overview."))).toBe(false);
    expect(opensCanvasFirst("scheme", map(placeholder, "view"))).toBe(false);
    expect(opensCanvasFirst("scheme", map(placeholder, "revoked"))).toBe(false);
    expect(opensCanvasFirst("scheme", null)).toBe(false);
  });
});
