// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from "vitest";
import { readProjectView } from "./viewState";

beforeEach(() => localStorage.clear());

describe("the stored project view", () => {
  const isCard = (id: string) => id !== "gone";
  it.each<[string, unknown, object]>([
    ["nothing stored", undefined, { mode: "reading", preset: 4, selectedIds: [], branchRoots: [] }],
    ["the diagram mode of the current version", { mode: "scheme", preset: 9, selectedIds: ["a", "gone"], branchRoots: ["a"], version: 2 }, { mode: "scheme", preset: 9, selectedIds: ["a"], branchRoots: ["a"] }],
    ["the diagram mode of version 1", { mode: "scheme", preset: 5, selectedIds: [], branchRoots: [], version: 1 }, { mode: "reading", preset: 5 }],
    ["the diagram mode without a version", { mode: "scheme", preset: 4 }, { mode: "reading" }],
    ["preset 11", { mode: "reading", preset: 11, version: 2 }, { preset: 4 }],
    ["preset 2.5 and ids of the wrong type", { mode: "scheme", preset: 2.5, selectedIds: "a", branchRoots: [1, "b"], version: 2 }, { mode: "scheme", preset: 4, selectedIds: [], branchRoots: ["b"] }],
  ])("%s", (_name, stored, expected) => {
    if (stored !== undefined) localStorage.setItem("zembrook.project-view.p", JSON.stringify(stored));
    expect(readProjectView("p", isCard)).toMatchObject({ ...expected, version: 2 });
  });

  it("a record that is no JSON gives the defaults", () => {
    localStorage.setItem("zembrook.project-view.p", "{mode");
    expect(readProjectView("p", isCard)).toEqual({ mode: "reading", preset: 4, selectedIds: [], branchRoots: [], version: 2 });
  });
});
