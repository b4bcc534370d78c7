import { describe, expect, it } from "vitest";
import type { ProjectSummary } from "../../api";
import { projectToOpen } from "./shellState";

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
