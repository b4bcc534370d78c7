import { describe, expect, it } from "vitest";
import type { Card, Project } from "../../api";
import { CARD_WIDTH, estimateCardSize, layoutMap, type LayoutConnection } from "../../state/layout/layout";
import { mapGraph } from "../../state/mapGraph";
import { firstView, fullHeights, layoutNeighbours, openingScale, resolveCards, type FirstViewInput } from "./placement";

// A root with three children stacked beside it, and a grandchild under the first child.
const project = (positions: Record<string, { x: number; y: number; suggested?: boolean }> = {}): Project =>
  ({
    schemaVersion: 1,
    projectId: "p",
    title: "P",
    rootCardId: "root",
    cards: [
      { id: "root", title: "Root", body: "The root.", children: ["a", "b", "c"], sources: [] },
      { id: "a", title: "Alpha", body: "Alpha body.", children: ["a1"], sources: [] },
      { id: "a1", title: "Alpha one", body: "Below alpha.", sources: [] },
      { id: "b", title: "Beta", body: "Beta body.", sources: [] },
      { id: "c", title: "Gamma", body: "Gamma body.", sources: [] },
    ].map((c) => (positions[c.id] ? { ...c, position: positions[c.id] } : c)),
  }) as unknown as Project;

const place = (p: Project, measured: Record<string, number>, preset = 4) => {
  const sizes = new Map(Object.entries(measured).map(([id, height]) => [id, { heading: 40, height }]));
  const full = fullHeights(p.cards, sizes);
  const layout = layoutMap(p, mapGraph(p), full, preset);
  return { full, positions: resolveCards(p, layout, full, null) };
};

const overlaps = (positions: Map<string, { x: number; y: number }>, full: Map<string, number>) => {
  const out: string[] = [];
  const all = [...positions];
  for (let i = 0; i < all.length; i++)
    for (let j = i + 1; j < all.length; j++) {
      const [a, pa] = all[i];
      const [b, pb] = all[j];
      const apart = pa.x + CARD_WIDTH <= pb.x || pb.x + CARD_WIDTH <= pa.x || pa.y + full.get(a)! <= pb.y || pb.y + full.get(b)! <= pa.y;
      if (!apart) out.push(`${a}/${b}`);
    }
  return out;
};

describe("placement at the cards' full heights", () => {
  it("takes a measured height over the estimate", () => {
    const p = project();
    const full = fullHeights(p.cards, new Map([["a", { heading: 40, height: 700 }]]));
    expect(full.get("a")).toBe(700);
    expect(full.get("b")).toBe(estimateCardSize(p.cards[3]).height);
  });

  it.each([2, 3, 4, 5, 6, 7, 8, 9, 10])("preset %i: a card measured taller than its estimate overlaps nothing", (preset) => {
    const p = project();
    const { full, positions } = place(p, { a: 900, b: 640 }, preset);
    expect(positions.size).toBe(5);
    expect(overlaps(positions, full)).toEqual([]);
  });

  it("a tall card pushes the card below it down, clear of its bottom", () => {
    const p = project();
    const before = place(p, {}).positions;
    const grown = estimateCardSize(p.cards[1]).height + 500;
    const after = place(p, { a: grown }).positions;
    // Rightward: the children stand in a column, "b" under "a".
    expect(before.get("b")!.y).toBeLessThan(after.get("a")!.y + grown);
    expect(after.get("b")!.y).toBeGreaterThan(before.get("b")!.y);
    expect(after.get("b")!.y).toBeGreaterThanOrEqual(after.get("a")!.y + grown);
  });

  it("a stored place stays where it is; a suggested one gives way", () => {
    const p = project({ b: { x: 900, y: 40 }, c: { x: 900, y: 200, suggested: true } });
    const { full, positions } = place(p, { a: 900, b: 600 });
    expect(positions.get("b")).toEqual({ x: 900, y: 40 });
    expect(overlaps(positions, full)).toEqual([]);
  });
});

describe("the first view of a project", () => {
  const size = { width: 1200, height: 800 };
  const at = new Map([
    ["root", { x: 0, y: 0 }],
    ["a", { x: 600, y: 300 }],
  ]);
  const s = openingScale(1200);
  const single = { ...project(), cards: project().cards.slice(0, 1) } as Project;
  // what → input → expected view
  const cases: [string, Partial<FirstViewInput>, ReturnType<typeof firstView>][] = [
    ["a restored view: its centre at the canvas centre, its scale", { restored: { center: { x: 100, y: 50 }, scale: 0.5 }, activeId: "a" }, { kind: "card", camera: { scale: 0.5, x: 550, y: 375 }, focus: null }],
    ["places stored, the root active: the whole map", { project: project({ root: { x: 0, y: 0 } }), activeId: "root" }, { kind: "whole" }],
    ["places stored, another card active: that card, focused", { project: project({ root: { x: 0, y: 0 } }), activeId: "a" }, { kind: "card", camera: { scale: s, x: 600 - 840 * s, y: 184 - 300 * s }, focus: "a" }],
    ["no places stored, the root active: the root, not focused", { activeId: "root" }, { kind: "card", camera: { scale: s, x: 600 - 240 * s, y: 184 }, focus: null }],
    ["no places stored, another card active: that card, focused", { activeId: "a" }, { kind: "card", camera: { scale: s, x: 600 - 840 * s, y: 184 - 300 * s }, focus: "a" }],
    ["one card with a place: that card, not focused", { project: { ...single, cards: [{ ...single.cards[0], position: { x: 0, y: 0 } }] } as Project, activeId: "root" }, { kind: "card", camera: { scale: s, x: 600 - 240 * s, y: 184 }, focus: null }],
    ["no active card: the world origin", { activeId: null }, { kind: "card", camera: { scale: s, x: 600 - 240 * s, y: 184 }, focus: null }],
    ["a blank canvas ignores a restored view and focuses nothing", { blank: true, project: single, activeId: "root", restored: { center: { x: 9, y: 9 }, scale: 2 } }, { kind: "card", camera: { scale: s, x: 600 - 240 * s, y: 184 }, focus: null }],
    ["a narrow canvas shows the card smaller", { width: 400, activeId: "root" }, { kind: "card", camera: { scale: 400 / 624, x: 200 - 240 * (400 / 624), y: 184 }, focus: null }],
  ];
  it.each(cases)("%s", (_, input, expected) => {
    const view = firstView({ project: project(), blank: false, activeId: null, positions: at, ...size, ...input });
    if (expected.kind === "whole") return expect(view).toEqual(expected);
    expect(view.kind).toBe("card");
    if (view.kind !== "card") return;
    expect(view.focus).toBe(expected.focus);
    expect(view.camera.scale).toBeCloseTo(expected.camera.scale, 9);
    expect(view.camera.x).toBeCloseTo(expected.camera.x, 9);
    expect(view.camera.y).toBeCloseTo(expected.camera.y, 9);
  });
  it("opens at most at scale 0.7", () => expect(openingScale(3000)).toBe(0.7));
});

describe("a card's neighbours along the lines", () => {
  const line = (source: string, target: string, ordered = false): LayoutConnection => ({ source, target, axis: "x", lane: 0, ordered });
  const explanation = { id: "why", title: "Why", body: "", sources: [], origin: { parentId: "a", selection: "core loop" } } as unknown as Card;
  const followUp = { id: "more", title: "More", body: "", sources: [], origin: { parentId: "a", selection: "" } } as unknown as Card;
  // lines, card → [previous, next]
  const cases: [string, LayoutConnection[], Record<string, [string | null, string | null]>][] = [
    ["a chain", [line("root", "a"), line("a", "b")], { root: [null, "a"], a: ["root", "b"], b: ["a", null] }],
    ["a fork has no next", [line("root", "a"), line("root", "b")], { root: [null, null], a: ["root", null], b: ["root", null] }],
    ["an ordered line among several leads on", [line("root", "a"), line("root", "b", true), line("root", "c")], { root: [null, "b"] }],
    ["an only line to the card's own explanation leads nowhere", [line("a", "why")], { a: [null, null], why: ["a", null] }],
    ["an ordered line to the explanation still leads there", [line("a", "why", true)], { a: [null, "why"] }],
    ["a follow-up card is a next like any other", [line("a", "more")], { a: [null, "more"] }],
  ];
  it.each(cases)("%s", (_, lines, expected) => {
    const found = layoutNeighbours([explanation, followUp], lines);
    for (const [id, [previous, next]] of Object.entries(expected)) expect([id, found.get(id) ?? { previous: null, next: null }]).toEqual([id, { previous, next }]);
  });

  it("follows the lines of the laid out map", () => {
    const p = project();
    const layout = layoutMap(p, mapGraph(p), fullHeights(p.cards, new Map()), 4);
    const found = layoutNeighbours(p.cards, layout.connections);
    expect(found.get("a1")?.previous).toBe("a");
    expect(found.get("a")?.next).toBe("a1");
  });
});
