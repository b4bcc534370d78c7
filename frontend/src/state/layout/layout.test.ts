import { describe, expect, it } from "vitest";
import type { Card, Project } from "../../api";
import { mapGraph } from "../mapGraph";
import { generatedMap } from "./generate";
import {
  CARD_WIDTH,
  estimateCardSize,
  layoutBranch,
  layoutMap,
  relinkMovedConnections,
  resolvePositions,
  type Point,
} from "./layout";
import { mapPaths, routeRelated } from "./routing";

const card = (id: string, extra: Partial<Card> = {}): Card => ({ id, title: id, body: "", sources: [], ...extra });
const project = (cards: Card[], root = cards[0].id): Project => ({ schemaVersion: 1, projectId: "p", title: "P", rootCardId: root, cards });
const heightsOf = (p: Project) => new Map(p.cards.map((c) => [c.id, estimateCardSize(c).height]));
const ALL = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10];

function overlaps(positions: Map<string, Point>, heights: Map<string, number>): string[] {
  const list = [...positions].map(([id, p]) => ({ id, x0: p.x, y0: p.y, x1: p.x + CARD_WIDTH, y1: p.y + (heights.get(id) ?? 110) }));
  list.sort((a, b) => a.x0 - b.x0);
  const found: string[] = [];
  for (let i = 0; i < list.length; i++)
    for (let j = i + 1; j < list.length && list[j].x0 < list[i].x1; j++) {
      const a = list[i];
      const b = list[j];
      if (a.y0 < b.y1 && b.y0 < a.y1) found.push(`${a.id}/${b.id}`);
    }
  return found;
}

describe("estimated card size", () => {
  it.each([
    [card("a", { title: "x".repeat(32) }), 61, 61],
    [card("a", { title: "x".repeat(33), body: "one\n\n" + "y".repeat(59) }), 88, 88 + 14 + 23 + 8 + 46],
    [card("a", { title: "t", body: "   \n " }), 61, 61],
  ])("%#", (c, heading, height) => expect(estimateCardSize(c)).toEqual({ heading, height }));
});

describe("layout presets", () => {
  it.each(ALL)("preset %i puts a single card at (0, 0) with no connections", (preset) => {
    const p = project([card("only")]);
    const result = layoutMap(p, mapGraph(p), new Map(), preset);
    expect([...result.positions]).toEqual([["only", { x: 0, y: 0 }]]);
    expect(result.connections).toEqual([]);
  });

  it.each(ALL)("preset %i: no two cards overlap on a generated 3,000-card map", (preset) => {
    const p = generatedMap(3000);
    const graph = mapGraph(p);
    const heights = heightsOf(p);
    const laid = layoutMap(p, graph, heights, preset);
    expect(laid.positions.size).toBe(3000);
    if (preset !== 6 && preset !== 8) expect(laid.positions.get("root")).toEqual({ x: 0, y: 0 });
    const parents = new Map(p.cards.filter((c) => c.origin).map((c) => [c.id, c.origin!.parentId]));
    const final = resolvePositions(laid.positions, heights, new Map(), parents, new Map());
    expect(final.size).toBe(3000);
    expect(overlaps(final, heights)).toEqual([]);
    // Every tree line has both ends placed.
    for (const c of relinkMovedConnections(laid.connections, laid.positions, final, heights)) {
      expect(final.has(c.source) && final.has(c.target)).toBe(true);
    }
  });

  it("a card linked by two parents stays under the first one reached", () => {
    const p = project([card("r", { children: ["a", "b"] }), card("a", { children: ["x"] }), card("b", { children: ["x"] }), card("x")]);
    const { connections } = layoutMap(p, mapGraph(p), new Map(), 4);
    expect(connections.filter((c) => c.target === "x").map((c) => c.source)).toEqual(["a"]);
  });

  it("a cycle no root reaches becomes its own tree to the right", () => {
    const p = project([card("r", { children: ["a"] }), card("a"), card("m", { children: ["n"] }), card("n", { children: ["m"] })]);
    const { positions } = layoutMap(p, mapGraph(p), new Map(), 4);
    const right = Math.max(positions.get("r")!.x, positions.get("a")!.x) + CARD_WIDTH;
    expect(positions.get("m")!.x).toBeGreaterThanOrEqual(right);
    expect(positions.get("m")!.y).toBe(0);
  });

  it("preset 4 puts branches to the right and sequences downward", () => {
    const p = project([card("r", { children: ["s1", "s2", "b"], sequence: ["s1", "s2"] }), card("s1"), card("s2"), card("b")]);
    const { positions, connections } = layoutMap(p, mapGraph(p), new Map(), 4);
    expect(positions.get("s1")!.y).toBeGreaterThan(positions.get("r")!.y);
    expect(positions.get("s2")!.y).toBeGreaterThan(positions.get("s1")!.y);
    expect(positions.get("b")!.x).toBeGreaterThan(positions.get("r")!.x + CARD_WIDTH);
    expect(connections.filter((c) => c.ordered).map((c) => `${c.source}>${c.target}`)).toEqual(["r>s1", "s1>s2"]);
  });

  it("preset 4: a branch beside a sequence clears only the part of the sequence level with it", () => {
    // s3's chain reaches far to the right, three rows below the root; the branch b stands level
    // with the root and so keeps next to it.
    const p = project([
      card("r", { children: ["s1", "b"], sequence: ["s1"] }),
      card("s1", { children: ["s2", "s3"], sequence: ["s2", "s3"] }),
      card("s2"),
      card("s3", { children: ["w1"] }),
      card("w1", { children: ["w2"] }),
      card("w2"),
      card("b"),
    ]);
    const { positions } = layoutMap(p, mapGraph(p), new Map(), 4);
    expect(positions.get("w2")!.x).toBe(2 * (CARD_WIDTH + 64));
    expect(positions.get("b")).toEqual({ x: CARD_WIDTH + 64, y: 0 });
    expect(overlaps(positions, new Map())).toEqual([]);
  });

  it("preset 1: a branch whose own children reach above it moves up to its lane where the band is free", () => {
    // k's first child is tall and centred on k, so k's subtree starts above its card; the child
    // stands right of k, outside the band of the root's children, so k's card takes the lane.
    const p = project([card("r", { children: ["m", "k"] }), card("m"), card("k", { children: ["k1", "k2"] }), card("k1"), card("k2")]);
    const heights = new Map([["k1", 400]]);
    const { positions } = layoutMap(p, mapGraph(p), heights, 1);
    expect(positions.get("m")!.y).toBe(110 + 64);
    expect(positions.get("k")).toEqual({ x: positions.get("m")!.x + CARD_WIDTH + 64, y: 110 + 64 });
    expect(positions.get("k1")!.y).toBeLessThan(positions.get("k")!.y);
    expect(overlaps(positions, heights)).toEqual([]);
  });

  it.each([
    [5, 2],
    [6, 3],
  ])("preset 10 with %i branch children uses %i columns", (n, columns) => {
    const kids = Array.from({ length: n }, (_, i) => card(`k${i}`));
    const p = project([card("r", { children: kids.map((k) => k.id) }), ...kids]);
    const { positions } = layoutMap(p, mapGraph(p), new Map(), 10);
    expect(new Set(kids.map((k) => positions.get(k.id)!.x)).size).toBe(columns);
  });

  it("preset 8 keeps rows to the root sequence length + 1 and a large group together", () => {
    const seq = Array.from({ length: 5 }, (_, i) => card(`s${i}`));
    const big = Array.from({ length: 8 }, (_, i) => card(`g${i}`));
    const p = project([
      card("r", { children: seq.map((c) => c.id), sequence: seq.map((c) => c.id) }),
      ...seq.slice(0, 4),
      card("s4", { children: big.map((c) => c.id), sequence: big.map((c) => c.id) }),
      ...big,
    ]);
    const { positions } = layoutMap(p, mapGraph(p), new Map(), 8);
    const rows = new Map<number, number>();
    for (const p of positions.values()) rows.set(p.y, (rows.get(p.y) ?? 0) + 1);
    expect([...rows.values()]).toEqual([6, 8]);
  });
});

describe("position resolution", () => {
  it("a confirmed position is kept even when it overlaps; laid-out cards keep 48 away", () => {
    const layout = new Map<string, Point>([
      ["a", { x: 0, y: 0 }],
      ["b", { x: 0, y: 0 }],
    ]);
    const out = resolvePositions(layout, new Map(), new Map([["b", { x: 10, y: 10 }]]), new Map(), new Map());
    expect(out.get("b")).toEqual({ x: 10, y: 10 });
    const a = out.get("a")!;
    expect(a.x >= 10 + CARD_WIDTH + 48 || a.y >= 10 + 110 + 48).toBe(true);
    expect([...out.keys()]).toEqual(["a", "b"]);
  });

  it("a question card without a confirmed position stands at (parent x + 536, parent y)", () => {
    const p = project([card("r", { children: ["a"] }), card("a"), card("q", { origin: { parentId: "a", selection: "x", question: "?" } })]);
    const graph = mapGraph(p);
    const heights = heightsOf(p);
    for (const preset of ALL) {
      const laid = layoutMap(p, graph, heights, preset);
      const out = resolvePositions(laid.positions, heights, new Map(), new Map([["q", "a"]]), new Map([["q", { x: -900, y: 900 }]]));
      const a = out.get("a")!;
      expect(out.get("q"), `preset ${preset}`).toEqual({ x: a.x + 536, y: a.y });
    }
  });
});

describe("branch layout", () => {
  const p = project([card("r", { children: ["a"] }), card("a", { children: ["b", "c"] }), card("b"), card("c")]);
  const graph = mapGraph(p);

  it("keeps the root where it is and places the branch clear of the others", () => {
    const current = new Map<string, Point>([
      ["r", { x: 0, y: 0 }],
      ["a", { x: 1000, y: 0 }],
      ["b", { x: 1000, y: 500 }],
      ["c", { x: 1000, y: 1000 }],
    ]);
    const out = layoutBranch(p, graph, current, new Map(), "a", ["a", "b", "c"], 1)!;
    expect(out.get("a")).toEqual({ x: 1000, y: 0 });
    expect(overlaps(new Map([...current, ...out]), new Map())).toEqual([]);
  });

  it("is refused when the shift would leave a card beyond ±200000, and for one card", () => {
    const current = new Map<string, Point>([
      ["r", { x: 0, y: 0 }],
      ["a", { x: 199_900, y: 0 }],
      ["b", { x: 0, y: 0 }],
      ["c", { x: 0, y: 0 }],
    ]);
    expect(layoutBranch(p, graph, current, new Map(), "a", ["a", "b", "c"], 1)).toBeNull();
    expect(layoutBranch(p, graph, current, new Map(), "a", ["a"], 1)).toBeNull();
  });
});

describe("paths", () => {
  it("a relation between side-by-side cards uses right and left ports; one above the other bottom and top", () => {
    const cards = [card("a", { relations: [{ target: "b", kind: "flow", direction: "both" }] }), card("b")];
    const side = mapPaths(cards, [], [], new Map([["a", { x: 0, y: 0 }], ["b", { x: 600, y: 0 }]]), new Map(), new Map());
    expect(side.diagramPaths[0]).toMatchObject({ axis: "x", start: { x: 480, y: 55 }, end: { x: 600, y: 55 } });
    const stacked = mapPaths(cards, [], [], new Map([["a", { x: 0, y: 0 }], ["b", { x: 100, y: 300 }]]), new Map(), new Map());
    expect(stacked.diagramPaths[0]).toMatchObject({ axis: "y", start: { x: 240, y: 110 }, end: { x: 340, y: 300 } });
  });

  it("a related line goes straight between the raised ports when every route crosses a card", () => {
    const wall = [{ x0: -1e6, y0: -1e6, x1: 1e6, y1: -5 }];
    expect(routeRelated({ x: 0, y: 0 }, { x: 100, y: 0 }, wall)).toEqual([
      { x: 0, y: 0 },
      { x: 0, y: -12 },
      { x: 100, y: -12 },
      { x: 100, y: 0 },
    ]);
  });

  it("a tree line runs from the source's bottom to the target's top through its lane", () => {
    const p = project([card("r", { children: ["a"] }), card("a")]);
    const laid = layoutMap(p, mapGraph(p), new Map(), 1);
    const { connectionPaths } = mapPaths(p.cards, laid.connections, [], laid.positions, new Map(), new Map());
    const pts = connectionPaths[0].points;
    const a = laid.positions.get("a")!;
    // A single child continues the chain downward.
    expect(pts[0]).toEqual({ x: 240, y: 110 });
    expect(pts[pts.length - 1]).toEqual({ x: a.x + 240, y: a.y });
  });
});
