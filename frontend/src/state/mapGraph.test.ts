import { describe, expect, it } from "vitest";
import type { Card, Project } from "../api";
import { bodyCardLinks, explanationsOf, isFlatRouteStep, mapGraph, sequenceNext, stepLabel, threads } from "./mapGraph";
import { cardQuestion, followTrail, panes, primaryPane, segments, type VisibleTurn } from "./reading";

const card = (id: string, extra: Partial<Card> = {}): Card => ({ id, title: id.toUpperCase(), body: "", sources: [], ...extra });
const project = (cards: Card[]): Project => ({ schemaVersion: 1, projectId: "p", title: "P", rootCardId: cards[0].id, cards });

describe("the map graph", () => {
  it("takes explicit children, else body links; an empty list has no children", () => {
    const p = project([
      card("root", { body: "[a](card:a) ![img](card:b) [b][r]\n\n[r]: card:b", children: undefined }),
      card("a", { children: [], body: "[b](card:b)" }),
      card("b"),
    ]);
    expect(bodyCardLinks(p.cards[0].body)).toEqual(["a", "b"]);
    const g = mapGraph(p);
    expect(g.edges.get("root")).toEqual(["a", "b"]);
    expect(g.edges.get("a")).toEqual([]);
    expect(g.levels.get("b")).toBe(1);
    expect(g.parents.get("a")).toBe("root");
  });

  it("appends question cards to their parent unless a sequence lists them", () => {
    const p = project([
      card("root", { children: ["f1"], sequence: ["f1"] }),
      card("f1", { origin: { parentId: "root", selection: "", question: "Why?" } }),
      card("f2", { origin: { parentId: "root", selection: "", question: "How?" } }),
    ]);
    expect(mapGraph(p).edges.get("root")).toEqual(["f1", "f2"]);
    expect(mapGraph(p, false).edges.get("root")).toEqual([]);
    expect(mapGraph(p).roots).toEqual(["root"]);
  });

  it("names a card by its layer title, an explanation card by its title", () => {
    expect(stepLabel(card("a", { layerTitle: "  Routing " }))).toBe("Routing");
    expect(stepLabel(card("a", { layerTitle: "" }))).toBe("A");
    expect(stepLabel(card("a", { layerTitle: "Explanation", origin: { parentId: "r", selection: "x", question: "" } }))).toBe("A");
  });
});

describe("the flat route step", () => {
  const question = { origin: { parentId: "root", selection: "", question: "Why?" } };
  it.each<[string, Card[], string, boolean]>([
    ["a step of a flat route walked in order", [card("root", { children: ["a", "b"], sequence: ["a", "b"] }), card("a"), card("b")], "a", true],
    ["the route walked in another order", [card("root", { children: ["a", "b"], sequence: ["b", "a"] }), card("a"), card("b")], "b", true],
    ["a question card beside the route does not count", [card("root", { children: ["a", "b"], sequence: ["a", "b"] }), card("a"), card("b"), card("q", question)], "a", true],
    ["the root card", [card("root", { children: ["a", "b"], sequence: ["a", "b"] }), card("a"), card("b")], "root", false],
    ["a route of one step", [card("root", { children: ["a"], sequence: ["a"] }), card("a")], "a", false],
    ["no sequence", [card("root", { children: ["a", "b"] }), card("a"), card("b")], "a", false],
    ["a sequence missing a step", [card("root", { children: ["a", "b", "c"], sequence: ["a", "b"] }), card("a"), card("b"), card("c")], "a", false],
    ["a sequence naming a card outside the branch", [card("root", { children: ["a", "b"], sequence: ["a", "b", "x"] }), card("a"), card("b"), card("x")], "a", false],
    ["a branch deeper than one level", [card("root", { children: ["a", "b"], sequence: ["a", "b"] }), card("a", { children: ["c"] }), card("b"), card("c")], "b", false],
    ["a card at level 2", [card("root", { children: ["a", "b"], sequence: ["a", "b"] }), card("a", { children: ["c", "d"], sequence: ["c", "d"] }), card("b"), card("c"), card("d")], "c", false],
    ["an unknown card", [card("root", { children: ["a", "b"], sequence: ["a", "b"] }), card("a"), card("b")], "zz", false],
  ])("%s", (_name, cards, id, flat) => {
    expect(isFlatRouteStep(project(cards), id)).toBe(flat);
  });
});

describe("threads, segments and panes", () => {
  const p = project([
    card("root", { children: ["s", "f1", "f2"], sequence: ["f1", "f2"], body: "[s](card:s)" }),
    card("f1", { origin: { parentId: "root", selection: "", question: "Custom question?" } }),
    card("f2", { origin: { parentId: "f1", selection: "", question: "Question about the card" } }),
    card("s"),
    card("e", { origin: { parentId: "root", selection: "passage", question: "Explain “passage” in the context of this card.", selectionOccurrence: 2 } }),
  ]);

  it("a card followed by two follow-up questions forms one thread", () => {
    const t = threads(p);
    expect(t.get("root")).toEqual(["root", "f1", "f2"]);
    expect(t.get("f2")).toBe(t.get("root"));
    expect(t.get("s")).toEqual(["s"]);
    expect(sequenceNext(p).get("f1")).toBe("f2");
  });

  it("opens the answer pane for what was reached since entering, and follows links into it", () => {
    const t = threads(p);
    const all = segments(["root", "f1", "s"], t);
    expect(all.map((s) => [s.start, s.index])).toEqual([[0, 1], [2, 2]]);
    expect(panes(all, ["root"]).answer?.start).toBe(2);
    expect(panes(all, ["root", "f1", "s"]).answer).toBeNull();
    // From f2 of the source pane's thread, which the trail has not reached yet.
    expect(followTrail(["root", "f1", "s"], all[0], "f2", "e")).toEqual(["root", "f1", "f2", "e"]);
    expect(followTrail(["root", "f1", "s"], all[0], "root", "s")).toEqual(["root", "s"]);
  });

  it("leads with the pane the reader scrolled last and ends the study path at the card in view", () => {
    const route = ["s", "root", "f1"];
    const two = panes(segments(route, threads(p)), ["s"]);
    const one = panes(segments(route, threads(p)), route);
    const seen = (pane: "source" | "answer", id: string, on: readonly string[] = route): VisibleTurn => ({ route: on, pane, id });
    const cases: [string, typeof two, VisibleTurn | null, string, string][] = [
      ["one pane, nothing reported", one, null, "source", "f1"],
      ["two panes, nothing reported", two, null, "answer", "f1"],
      ["the answer pane scrolled to the thread's first card", two, seen("answer", "root"), "answer", "root"],
      ["the answer pane scrolled to the card after the trail's", two, seen("answer", "f2"), "answer", "f2"],
      ["the source pane scrolled last", two, seen("source", "s"), "source", "s"],
      ["a card of another thread reported", two, seen("answer", "s"), "answer", "f1"],
      ["a report for another trail", two, seen("source", "s", ["s", "root"]), "answer", "f1"],
    ];
    for (const [what, shown, visible, role, current] of cases)
      expect([what, primaryPane(shown, route, visible)?.role, primaryPane(shown, route, visible)?.current]).toEqual([what, role, current]);
  });

  it("never shows the default questions; a custom one is shown", () => {
    const byId = new Map(p.cards.map((c) => [c.id, c]));
    expect(cardQuestion(byId.get("f1")!, {})).toBe("Custom question?");
    expect(cardQuestion(byId.get("f2")!, {})).toBe("");
    expect(cardQuestion(byId.get("e")!, {})).toBe("");
    expect(cardQuestion(byId.get("s")!, { s: "Asked?" })).toBe("Asked?");
    expect(explanationsOf(p, "root")).toEqual([{ id: "e", text: "passage", occurrence: 2 }]);
  });
});
