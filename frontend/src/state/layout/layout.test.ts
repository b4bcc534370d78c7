import { createHash } from "node:crypto";
import { describe, expect, it, vi } from "vitest";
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
  type LayoutConnection,
  type Point,
} from "./layout";
import { mapPaths, relatedPairs, routeRelated } from "./routing";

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

describe("preset 9 (sectors)", () => {
  const line = (laid: ReturnType<typeof layoutMap>, target: string) => laid.connections.find((c) => c.target === target);
  it("a root's sequence runs centred below it, its first step an ordered line down; the rest right and left", () => {
    // Card heights 110, gap 64: the chain's centre line at 110 + 64 + 55, the chain 1,024 wide
    // centred on the root; the box then spans −272…752, so c stands at 752 + 64 and d at
    // −272 − 64 − 480, its line over the top of its box (32 above d's top).
    const p = project([card("r", { children: ["a", "b", "c", "d"], sequence: ["a", "b"] }), card("a"), card("b"), card("c"), card("d")]);
    const laid = layoutMap(p, mapGraph(p), new Map(), 9);
    expect(Object.fromEntries(laid.positions)).toEqual({ r: { x: 0, y: 0 }, a: { x: -272, y: 174 }, b: { x: 272, y: 174 }, c: { x: 816, y: 0 }, d: { x: -816, y: 0 } });
    expect(line(laid, "a")).toMatchObject({ source: "r", axis: "y", lane: 142, ordered: true });
    expect(line(laid, "b")).toMatchObject({ source: "a", axis: "x", lane: 512, ordered: true });
    expect(line(laid, "c")).toMatchObject({ axis: "x", lane: 784, ordered: false });
    expect(line(laid, "d")).toEqual({ source: "r", target: "d", axis: "x", ordered: false, lane: -304, reverse: true, path: { exit: "left", bends: [{ x: -304, y: -32 }] } });
  });

  it("without a sequence the children go right, left, below and above; the line above goes round the box's left", () => {
    // Below first: c at 110 + 64; above: d at −64 − 110, the box then −174 high, and grown by 32
    // up and left for the line; right: a at 480 + 64; left: b at −32 − 64 − 480.
    const p = project([card("r", { children: ["a", "b", "c", "d"] }), card("a"), card("b"), card("c"), card("d")]);
    const laid = layoutMap(p, mapGraph(p), new Map(), 9);
    expect(Object.fromEntries(laid.positions)).toEqual({ r: { x: 0, y: 0 }, a: { x: 544, y: 0 }, b: { x: -576, y: 0 }, c: { x: 0, y: 174 }, d: { x: 0, y: -174 } });
    expect(line(laid, "d")).toEqual({ source: "r", target: "d", axis: "y", ordered: false, lane: -32, reverse: true, path: { exit: "top", bends: [{ x: -32, y: -32 }, { x: -32, y: -206 }] } });
    expect(line(laid, "b")).toMatchObject({ lane: -64, reverse: true, path: { exit: "left", bends: [{ x: -64, y: -32 }] } });
    const { connectionPaths } = mapPaths(p.cards, laid.connections, [], laid.positions, new Map(), new Map());
    expect(connectionPaths.find((c) => c.connection.target === "d")!.points).toEqual([
      { x: 240, y: 0 },
      { x: 240, y: -32 },
      { x: -32, y: -32 },
      { x: -32, y: -206 },
      { x: 240, y: -206 },
      { x: 240, y: -174 },
    ]);
  });
});

describe("layouts of the same cards in turn", () => {
  // The layout keeps the numbers it found for the cards and for the ids they list from one
  // layout to the next: a layout after another map must equal the first layout of a freshly
  // loaded module.
  const text = (layout: typeof layoutMap, p: Project, preset: number) => {
    const laid = layout(p, mapGraph(p), heightsOf(p), preset);
    return JSON.stringify({ positions: [...laid.positions], connections: laid.connections });
  };
  const fresh = async (p: Project, preset: number) => {
    vi.resetModules();
    return text((await import("./layout")).layoutMap, p, preset);
  };
  const rearranged = (p: Project, change: (c: Card, i: number) => void): Project => {
    const q = structuredClone(p);
    q.cards.forEach(change);
    return q;
  };
  const base = generatedMap(400, 6);
  const ids = base.cards.map((c) => c.id);
  it.each<[string, Project, Project]>([
    ["the same map", base, base],
    ["children reversed, sequences rotated", base, rearranged(base, (c) => {
      c.children?.reverse();
      if (c.sequence && c.sequence.length > 1) c.sequence.push(c.sequence.shift()!);
    })],
    ["children and sequence entries that name no card or repeat one", base, rearranged(base, (c, i) => {
      if (c.children && i % 2 === 0) c.children.splice(1, 0, "nowhere", c.children[0]);
      if (c.sequence && i % 3 === 0) c.sequence.unshift("nowhere", c.sequence[c.sequence.length - 1]);
    })],
    ["children moved to other cards", base, rearranged(base, (c, i) => {
      if (c.children) c.children = c.children.map((_, j) => ids[(i * 7 + j * 13 + 1) % ids.length]);
    })],
    // An id names its last card; before, the first "a" stood where "b" did.
    [
      "a card id taken twice",
      project([card("r", { children: ["b"] }), card("b"), card("a")]),
      project([card("r", { children: ["a"] }), card("a"), card("a", { children: ["b", "c", "d"], sequence: ["b", "c"] }), card("b"), card("c"), card("d")]),
    ],
  ])("%s", async (_name, before, after) => {
    for (const preset of ALL) {
      const expected = await fresh(after, preset);
      text(layoutMap, before, preset);
      expect(text(layoutMap, after, preset), `preset ${preset}`).toBe(expected);
      expect(text(layoutMap, after, preset), `preset ${preset}, again`).toBe(expected);
    }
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

  it("a suggested position is kept where it is free, not where the layout would put the card", () => {
    const p = project([card("r", { children: ["a", "b"] }), card("a"), card("b")]);
    const laid = layoutMap(p, mapGraph(p), new Map(), 4);
    const suggested = { x: 3000, y: -900 };
    expect(laid.positions.get("b")).not.toEqual(suggested);
    const out = resolvePositions(laid.positions, new Map(), new Map(), new Map(), new Map([["b", suggested]]));
    expect(out.get("b")).toEqual(suggested);
    expect(out.get("a")).toEqual(laid.positions.get("a"));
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

describe("placement of the same places in turn", () => {
  // Resolution, re-linking and routing reuse the numbering of the cards that the layout and the
  // resolution found for their maps of places; it must serve only while it holds.
  const p = generatedMap(300, 5);
  p.cards.forEach((c, i) => {
    if (i % 9 === 4) c.position = { x: i * 37, y: (i * 53) % 2000 };
  });
  const graph = mapGraph(p);
  const heights = heightsOf(p);
  const confirmed = new Map(p.cards.filter((c) => c.position).map((c) => [c.id, { x: c.position!.x, y: c.position!.y }]));
  const parents = new Map(p.cards.filter((c) => c.origin).map((c) => [c.id, c.origin!.parentId]));
  const placement = (laid: ReturnType<typeof layoutMap>, final: Map<string, Point>) =>
    JSON.stringify({
      final: [...final],
      paths: mapPaths(p.cards, relinkMovedConnections(laid.connections, laid.positions, final, heights), relatedPairs(p, graph), final, heights, heights),
    });
  // The same places in maps of their own, which carry no numbering.
  const expected = (laid: ReturnType<typeof layoutMap>) => {
    const copy = { positions: new Map(laid.positions), connections: laid.connections };
    return placement(copy, new Map(resolvePositions(copy.positions, heights, confirmed, parents, new Map())));
  };
  it("after another map was laid out", () => {
    const laid = layoutMap(p, graph, heights, 4);
    const want = expected(laid);
    const other = generatedMap(200, 8);
    layoutMap(other, mapGraph(other), heightsOf(other), 4);
    expect(placement(laid, resolvePositions(laid.positions, heights, confirmed, parents, new Map()))).toBe(want);
  });
  // A list of lines knows where its ends stand; changed in place, it is placed as a copy of it.
  it.each<[string, (lines: LayoutConnection[]) => void]>([
    ["reversed", (lines) => void lines.reverse()],
    ["without its first line", (lines) => void lines.splice(0, 1)],
    ["with a line in another's place", (lines) => void (lines[3] = lines[40])],
  ])("after the lines were changed in place: %s", (_name, change) => {
    const laid = layoutMap(p, graph, heights, 4);
    const final = resolvePositions(laid.positions, heights, confirmed, parents, new Map());
    change(laid.connections);
    const plain = JSON.stringify(relinkMovedConnections([...laid.connections], laid.positions, final, heights));
    const relinked = relinkMovedConnections(laid.connections, laid.positions, final, heights);
    expect(JSON.stringify(relinked)).toBe(plain);
    change(relinked);
    const route = (lines: LayoutConnection[]) => JSON.stringify(mapPaths(p.cards, lines, relatedPairs(p, graph), final, heights, heights));
    expect(route(relinked)).toBe(route([...relinked]));
  });
  it("after the resolved places were changed", () => {
    const laid = layoutMap(p, graph, heights, 4);
    const final = resolvePositions(laid.positions, heights, confirmed, parents, new Map());
    const moved = [...final.keys()][7];
    const at = final.get(moved)!;
    final.delete(moved);
    final.set(moved, at);
    const paths = mapPaths(p.cards, relinkMovedConnections(laid.connections, laid.positions, final, heights), relatedPairs(p, graph), final, heights, heights);
    const copy = new Map(final);
    expect(JSON.stringify(paths)).toBe(JSON.stringify(mapPaths(p.cards, relinkMovedConnections(laid.connections, new Map(laid.positions), copy, heights), relatedPairs(p, graph), copy, heights, heights)));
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

// Maps of many shapes for the fingerprints below: generated trees with sequences, explanation
// cards and body links; a forest whose cards partly lose their children (roots of their own,
// children from body links); one where every parent turns its children into a sequence, with
// repeated and foreign sequence entries; and the same maps with measured and with no heights.
function layoutVariants(): [string, Project, Map<string, number>][] {
  const out: [string, Project, Map<string, number>][] = [];
  const seeds = [
    [2, 1],
    [8, 2],
    [30, 3],
    [30, 4],
    [120, 5],
    [400, 6],
    [400, 11],
    [1000, 7],
    [3000, 7],
  ];
  for (const [count, seed] of seeds) {
    const p = generatedMap(count, seed);
    out.push([`generated ${count}/${seed}`, p, heightsOf(p)]);
  }
  const forest = generatedMap(300, 9);
  forest.cards.forEach((c, i) => {
    if (i % 7 === 3) delete c.children;
  });
  out.push(["forest", forest, heightsOf(forest)], ["forest, no heights", forest, new Map()]);
  const sequenced = generatedMap(250, 13);
  sequenced.cards.forEach((c, i) => {
    if (!c.children) return;
    if (i % 3 === 0) c.sequence = [...c.children];
    else if (i % 3 === 1) c.sequence = [c.children[c.children.length - 1], "nowhere", c.children[0], c.children[0]];
  });
  out.push(["sequences", sequenced, heightsOf(sequenced)], ["sequences, no heights", sequenced, new Map()]);
  return out;
}

describe("layout fingerprints", () => {
  const fingerprint = (p: Project, heights: Map<string, number>, preset: number) => {
    const laid = layoutMap(p, mapGraph(p), heights, preset);
    const text = JSON.stringify({ positions: [...laid.positions], connections: laid.connections });
    return createHash("sha256").update(text).digest("hex").slice(0, 10);
  };
  const expected: Record<string, string> = {
       "generated 2/1": "c42f7301ad c42f7301ad c42f7301ad 3ff2a8aa09 96fefdc52d 9fdb8a7c0c 3ff2a8aa09 3d57a77d7e 3ff2a8aa09 c42f7301ad",
       "generated 8/2": "f7457bfd16 26aa5e7d0f c150214fa8 0bb37040d3 db1d00fc12 8c11468a62 864c50fcbd a87262595a 5764806db6 e8586d87aa",
       "generated 30/3": "1fc7b67e39 bf660206df 539c297a89 0b166a3c34 b2f22bc16e 617cf9d7b7 0e7bd68bd1 b39556f4d1 fcfeb35ef5 89e4de0f02",
       "generated 30/4": "97dbede96e 13f20dbbed 376fbfecef 39f0be83a3 64915fea87 34a776df0f 40f37ed2cc 20733cf109 f2a644693f 12ef23799a",
       "generated 120/5": "b1ee71a881 57ae1a6e45 4d02ed3df5 cb1c26626c 846aa78ae1 924822bdbc 75e2769759 98e1568ac1 c8a78803e4 8815bb3b74",
       "generated 400/6": "dfbcc4d72d 1f76b6c9be 5246731d07 0ab05a10d1 c26f8f8127 31ade9501f 043ee38581 aba50e5b48 4bf393f2b2 1a6a485951",
       "generated 400/11": "a408cf72e1 63c4858f8e 102595dfaf 00baaca732 9e8984fdc0 84d94b01e6 b397357b1f c780ccac37 7331f2fcc9 c3a1de62d8",
       "generated 1000/7": "fb3d6441b8 726e2952bc 667e50d79a f11546e756 7150712c31 ae16c9ad33 f6f31d4663 7b4074ab35 619a62ce42 85efa10ec7",
       "generated 3000/7": "f856bfd85e a93dfd5594 fcc945ac61 7dfee791fb ed587b0cdc 25c4c2bbbf d24b510b0e 2a0c815b71 8ced40ac36 a92a29c42b",
       "forest": "ed1902c573 30be851209 c254dcffa0 ef96432bd8 9ce52683f0 99922827e7 f991aef955 9bfd357a98 8c5cc2d528 2a0aaf06db",
       "forest, no heights": "5d880ab702 e1f8e0bf4e 3a163ae7ea 863152fa1f 1cdd183d7d 18f6dd63a0 a1335afd71 7eb7b0fc39 23cc0a0be3 ca7beffcf6",
       "sequences": "67ff14b96f cadd69cddc 08ef9d299c 61f47bb7b7 034150df78 05b1971a70 e846a39469 6deeb71d5f 42b610e8b5 6c4cbeeef7",
       "sequences, no heights": "98c34e46ba d2566d9d40 7cdf7a2767 4a5ebd0a22 67e961153d 2ae97de442 5f236ce14e 7d9d8e511e 7b99e0876b 947b7969a0",
  };
  it.each(layoutVariants())("%s: every preset places cards and lines as before", (name, p, heights) => {
    expect(ALL.map((preset) => fingerprint(p, heights, preset)).join(" ")).toBe(expected[name]);
  });
});

// The whole placement as the canvas computes it: resolved places (with stored, suggested and
// dragged places and question cards), the re-linked lines, every tree, related and relation path,
// routed with visible heights that differ from the full ones.
function placementVariants(): [string, Project][] {
  const stored = generatedMap(600, 3);
  stored.cards.forEach((c, i) => {
    if (i % 11 === 4) c.position = { x: (i * 373) % 9000 - 2000, y: (i * 211) % 5000 - 600 };
    else if (i % 13 === 6) c.position = { x: (i * 157) % 7000, y: (i * 97) % 3000, suggested: true };
    if (i % 5 === 2) c.relations = [1, 2].map((k) => ({ target: stored.cards[(i * 31 + k * 17) % stored.cards.length].id, kind: "flow" as const, direction: "forward" as const }));
  });
  return [
    ["generated 400/6", generatedMap(400, 6)],
    ["generated 1000/7", generatedMap(1000, 7)],
    ["stored places and relations", stored],
  ];
}

describe("placement fingerprints", () => {
  const fingerprint = (p: Project, preset: number) => {
    const graph = mapGraph(p);
    const full = heightsOf(p);
    const visible = new Map([...full].filter((_, i) => i % 3 !== 0).map(([id, h], i) => [id, i % 2 === 0 ? h : Math.min(h, 61 + (i % 7) * 13.5)]));
    const laid = layoutMap(p, graph, full, preset);
    const confirmed = new Map<string, Point>();
    const suggested = new Map<string, Point>();
    for (const c of p.cards) if (c.position) (c.position.suggested ? suggested : confirmed).set(c.id, { x: c.position.x, y: c.position.y });
    const parents = new Map(p.cards.filter((c) => c.origin).map((c) => [c.id, c.origin!.parentId]));
    const final = resolvePositions(laid.positions, full, confirmed, parents, suggested);
    const connections = relinkMovedConnections(laid.connections, laid.positions, final, full);
    const paths = mapPaths(p.cards, connections, relatedPairs(p, graph), final, visible, full);
    const text = JSON.stringify({ final: [...final], paths });
    return createHash("sha256").update(text).digest("hex").slice(0, 10);
  };
  const expected: Record<string, string> = {
    "generated 400/6": "06f18c139f 9d44c49227 d86269bf45 6375a82250 6fb974b465 9102344bae 58c7195ab1 579e300eb1 d11d6b4a98 73183657fc",
    "generated 1000/7": "22989cc1cf d2a3a0e146 65e33d227c 71317f73dc c1d16e723b 84b8af74c1 c5925da239 8fc083de72 d791b35a25 95488e1b60",
    "stored places and relations": "8ec6d3b84b ff064fd43b d10f6fa4bd 7823f243bd 272cb39a3c e6b106da95 479b085609 ffa1911b38 f2b1f43c5e 16ef82be25",
  };
  it.each(placementVariants())("%s: every preset resolves places and routes lines as before", (name, p) => {
    expect(ALL.map((preset) => fingerprint(p, preset)).join(" ")).toBe(expected[name]);
  });
});
