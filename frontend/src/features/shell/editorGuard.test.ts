import { describe, expect, it } from "vitest";
import { EditorGuard } from "./editorGuard";

describe("the editor guard", () => {
  it.each([
    ["no editor: anything applies", null, false, true, false, null],
    ["another project", "c1", true, true, true, null],
    ["another project, not moving", "c1", true, false, true, null],
    ["the open project, moving the trail", "c1", false, true, true, "p"],
    ["the open project in place", "c1", false, false, false, null],
  ])("%s", (_name, editing, another, move, held, reread) => {
    const guard = new EditorGuard();
    guard.set(editing);
    expect(guard.holdsApply("p", another, move)).toBe(held);
    expect(guard.close()).toBe(reread);
    expect(guard.open).toBe(false);
  });

  it("reads a project changed meanwhile again once, when the editor closes", () => {
    const guard = new EditorGuard();
    guard.set("c1");
    expect([guard.open, guard.editing]).toEqual([true, "c1"]);
    guard.noteChange("p");
    expect(guard.close()).toBe("p");
    guard.set("c2");
    expect(guard.close()).toBeNull();
  });
});
