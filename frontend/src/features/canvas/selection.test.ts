import { describe, expect, it } from "vitest";
import type { Card, Project } from "../../api";
import { areaSelection, branchLayoutEdit, branchOf, existingSelection, pairRelation, selectBranch, toggleCard, type Selection } from "./selection";

// root ─ a ─ a1
//      │   └ a2
//      └ b ─ b1
// with links that lead out of a branch: a1 back up to the root, a across to b.
const edges = {
  edges: new Map<string, string[]>([
    ["root", ["a", "b"]],
    ["a", ["a1", "a2", "b"]],
    ["b", ["b1"]],
    ["a1", ["root"]],
    ["a2", []],
    ["b1", []],
  ]),
  levels: new Map([
    ["root", 0],
    ["a", 1],
    ["b", 1],
    ["a1", 2],
    ["a2", 2],
    ["b1", 2],
  ]),
};
const sel = (ids: string[], branchRoots: string[] = []): Selection => ({ ids, branchRoots });

describe("branches and toggling", () => {
  it("walks a branch in order and keeps only the roots whose whole branch stays selected", () => {
    expect(branchOf(edges, "root")).toEqual(["root", "a", "a1", "a2", "b", "b1"]);
    expect(branchOf(edges, "a1")).toEqual(["a1"]);
    // Only cards below: not the root a1 links back to, nor the sibling b and its card.
    expect(branchOf(edges, "a")).toEqual(["a", "a1", "a2"]);
    // Deselecting a card of a selected branch drops that branch's root, not the other one.
    expect(toggleCard(sel(["a", "a1", "a2", "b", "b1"], ["a", "b"]), "a2", edges)).toEqual(sel(["a", "a1", "b", "b1"], ["b"]));
    expect(toggleCard(sel(["a"]), "b1", edges)).toEqual(sel(["a", "b1"]));
  });

  it.each([
    ["a leaf is no branch", sel([]), "a1", false, null],
    ["plain selection replaces", sel(["b1"], []), "a", false, sel(["a", "a1", "a2"], ["a"])],
    ["adding keeps the old cards first", sel(["b1"]), "a", true, sel(["b1", "a", "a1", "a2"], ["a"])],
    ["adding inside a selected branch does nothing", sel(["root", "a", "a1", "a2", "b", "b1"], ["root"]), "a", true, null],
    ["adding an enclosing branch absorbs its roots", sel(["a", "a1", "a2"], ["a"]), "root", true, sel(["a", "a1", "a2", "root", "b", "b1"], ["root"])],
  ])("selecting a branch: %s", (_, before, root, add, after) => {
    expect(selectBranch(before, edges, root, add)).toEqual(after);
  });

  it("drops ids that are no longer cards and roots whose branch lost a card", () => {
    const isCard = (id: string) => id !== "a2" && id !== "gone";
    expect(existingSelection(sel(["a", "a1", "a2", "gone", "a"], ["a", "gone"]), isCard, edges)).toEqual(sel(["a", "a1"], []));
  });
});

describe("area selection", () => {
  const world: Record<string, { x: number; y: number }> = { p: { x: 600, y: 0 }, q: { x: 0, y: 10 }, r: { x: 0, y: 300 }, s: { x: 2000, y: 0 } };
  const rects = Object.entries(world).map(([id, p]) => ({ id, x: p.x / 2, y: p.y / 2, width: 240, height: 55 }));
  const wy = (id: string) => world[id].y;
  const wx = (id: string) => world[id].x;

  it("adds the caught cards after the base, by row and then by x", () => {
    expect(areaSelection(sel(["s"]), rects, { x: -5, y: -5 }, { x: 700, y: 400 }, wy, wx, edges)).toEqual(sel(["s", "q", "p", "r"]));
  });

  it("changes nothing when no new card is caught", () => {
    expect(areaSelection(sel(["s"]), rects, { x: 990, y: 0 }, { x: 1100, y: 20 }, wy, wx, edges)).toBeNull();
    expect(areaSelection(sel([]), rects, { x: 5000, y: 5000 }, { x: 5100, y: 5100 }, wy, wx, edges)).toBeNull();
  });
});

describe("the relation of a pair", () => {
  const card = (id: string, relations: Card["relations"] = []): Card => ({ id, title: id, body: "", relations });
  const cards = [card("a", [{ target: "b", kind: "dependency", direction: "forward", label: "uses" }]), card("b", [{ target: "c", kind: "flow", direction: "reverse" }]), card("c")];

  it.each([
    ["its own relation", "a", "b", { kind: "dependency", direction: "forward", label: "uses" }],
    ["the other card's, turned round", "b", "a", { kind: "dependency", direction: "reverse", label: "uses" }],
    ["reverse seen from the target", "c", "b", { kind: "flow", direction: "forward", label: "" }],
    ["none", "a", "c", null],
  ])("%s", (_, from, to, expected) => {
    expect(pairRelation(cards, from, to)).toEqual(expected);
  });
});

describe("the branch layout edit", () => {
  const project: Project = {
    schemaVersion: 1,
    projectId: "p",
    title: "P",
    rootCardId: "a",
    cards: [
      { id: "a", title: "A", body: "", position: { x: 0, y: 0 } },
      { id: "b", title: "B", body: "", position: { x: 10, y: 10, suggested: true } },
      { id: "c", title: "C", body: "" },
    ],
  } as Project;

  it("sends the moved, suggested and unplaced cards with what they held", () => {
    const laid = new Map([["a", { x: 0, y: 0 }], ["b", { x: 10, y: 10 }], ["c", { x: 5, y: 6 }]]);
    expect(branchLayoutEdit(project, laid)).toEqual({
      positions: { b: { x: 10, y: 10 }, c: { x: 5, y: 6 } },
      expectedPositions: { b: { x: 10, y: 10, suggested: true }, c: null },
    });
  });

  it("sends nothing when every card already stands there", () => {
    expect(branchLayoutEdit(project, new Map([["a", { x: 0, y: 0 }]]))).toBeNull();
  });
});
