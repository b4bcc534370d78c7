// Where the cards of a map stand: the ten layout presets for cards without a stored place, the
// resolution of stored, suggested and laid-out places into one placement without collisions,
// and the re-layout of one branch. Pure functions of the project, its graph and card heights.

import type { Card, Project } from "../../api";
import { stepLabel, type MapGraph } from "../mapGraph";

export const CARD_WIDTH = 480;
export const DEFAULT_HEIGHT = 110;
export const RELINK_HEIGHT = 70;
export const GAP = 64;
export const COMPACT_GAP = 48;
export const TRACK = 20;
export const MARGIN = 48;
export const QUESTION_OFFSET = 56;
export const BUCKET = 512;
export const POSITION_LIMIT = 200000;

export type Axis = "x" | "y";
export interface Point {
  x: number;
  y: number;
}
export type Heights = ReadonlyMap<string, number>;

export interface LayoutConnection {
  source: string;
  target: string;
  axis: Axis;
  lane: number;
  ordered: boolean;
  reverse?: boolean;
  branchTurn?: number;
  exitOffset?: number;
  path?: { exit: "left" | "top" | "bottom"; bends: Point[] };
  skipsRows?: boolean;
}

export interface LayoutResult {
  positions: Map<string, Point>;
  connections: LayoutConnection[];
}

export const PRESETS = [
  { preset: 1, key: "layoutAlternating" },
  { preset: 2, key: "layoutKeepBranches" },
  { preset: 3, key: "layoutDownward" },
  { preset: 4, key: "layoutRightward" },
  { preset: 5, key: "layoutCompact" },
  { preset: 6, key: "layoutDepthBands" },
  { preset: 7, key: "layoutTwoSided" },
  { preset: 8, key: "layoutCompactRoute" },
  { preset: 9, key: "layoutSectors" },
  { preset: 10, key: "layoutTiles" },
] as const;

export const clampCoordinate = (v: number) => Math.max(-POSITION_LIMIT, Math.min(POSITION_LIMIT, Math.round(v)));


export function estimateCardSize(card: Card): { heading: number; height: number } {
  const heading = 34 + 27 * Math.max(1, Math.ceil(stepLabel(card).length / 32));
  let body = 14;
  for (const line of card.body.split("\n")) {
    const t = line.trim();
    body += t === "" ? 8 : 23 * Math.ceil(t.length / 58);
  }
  return { heading, height: heading + (card.body.trim() !== "" ? body : 0) };
}

const NONE: string[] = [];
const isExplanation = (c: Card) => !!c.origin && c.origin.selection !== "";

// Axes as numbers in the hot path: 0 is x, 1 is y, NO_AXIS none.
const X = 0;
const Y = 1;
const NO_AXIS = 2;
const AXES: readonly Axis[] = ["x", "y"];

// Working arrays, kept from one layout to the next (a layout, a resolution or a routing runs to
// its end before another starts; each names its own), so that placing a map allocates no
// buffers: each is handed out by name, at least `size` long, with what the last call left in
// it; grown when a map is larger.
const pools = { ints: new Map<string, Int32Array>(), floats: new Map<string, Float64Array>(), bytes: new Map<string, Uint8Array>() };
function pooled<A extends Int32Array | Float64Array | Uint8Array>(pool: Map<string, A>, make: (size: number) => A, name: string, size: number): A {
  let a = pool.get(name);
  if (!a || a.length < size) pool.set(name, (a = make(Math.max(size, 2 * (a?.length ?? 0)))));
  return a;
}
export const ints = (name: string, size: number) => pooled(pools.ints, (k) => new Int32Array(k), name, size);
export const floats = (name: string, size: number) => pooled(pools.floats, (k) => new Float64Array(k), name, size);
export const bytes = (name: string, size: number) => pooled(pools.bytes, (k) => new Uint8Array(k), name, size);

// ---- tree building ----

// The trees of a map over card numbers (the index of a card in the project): every array is
// indexed by card number, so the layout looks nothing up by id after the numbering.
interface Forest {
  ids: string[];
  // Breadth-first order of every tree, one tree after another; tree t is
  // order[treeStarts[t]] .. order[treeStarts[t + 1] - 1], its root first.
  order: Int32Array;
  treeStarts: number[];
  parent: Int32Array; // -1 for a tree root
  axis: Uint8Array;
  parentAxis: Uint8Array;
  routeAxis: Uint8Array;
  continuation: Uint8Array;
  chain: Uint8Array;
  // A card's children: kids[kidStart] … its chain children (the only child of a chain card, or
  // the sequence children in sequence order), then its branch children in graph order.
  kids: Int32Array;
  kidTotal: number;
  kidStart: Int32Array;
  chainCount: Int32Array;
  branchCount: Int32Array;
  sequenceCount: Int32Array; // how many entries of the card's sequence are tree children
}

// The values of a map keyed by card id, by card number, into `out` (`missing` for a card the
// map lacks). The map graph and the heights are built in card order, so their entries are
// walked alongside the cards while the keys agree; only the rest is looked up.
function byNumber<V>(ids: readonly string[], map: ReadonlyMap<string, V>, out: { [i: number]: V }, missing: V): void {
  const n = ids.length;
  let i = 0;
  let agree = true;
  // forEach walks the entries without an iterator.
  map.forEach((value, id) => {
    if (agree && i < n && id === ids[i]) out[i++] = value;
    else agree = false;
  });
  for (; i < n; i++) out[i] = map.get(ids[i]) ?? missing;
}

// The numbering of the last map laid out, kept while its cards keep their ids (the canvas lays
// the same cards out again whenever a height or the preset changes): ids by number, number by
// id, and the numbers of the ids each card listed, as last found: list[from[i]] … its
// edges[i] graph children, then its steps[i] sequence entries (-1 for an id of no card). Each
// is checked against the ids before it is used; spare takes the next call's.
const numbered = {
  ids: [] as string[],
  number: new Map<string, number>(),
  from: new Int32Array(0),
  edges: new Int32Array(0),
  steps: new Int32Array(0),
  list: new Int32Array(0) as Int32Array,
  spare: new Int32Array(0) as Int32Array,
};

// Numbers the cards, afresh (forgetting the numbers found last) when their ids changed.
function numbering(cards: readonly Card[]): void {
  const n = cards.length;
  const last = numbered.ids;
  let same = last.length === n;
  for (let i = 0; same && i < n; i++) same = cards[i].id === last[i];
  if (same) return;
  const ids: string[] = new Array(n);
  const number = new Map<string, number>();
  for (let i = 0; i < n; i++) {
    ids[i] = cards[i].id;
    number.set(ids[i], i);
  }
  numbered.ids = ids;
  numbered.number = number;
  if (numbered.from.length < n) {
    numbered.from = new Int32Array(n);
    numbered.edges = new Int32Array(n);
    numbered.steps = new Int32Array(n);
  } else {
    numbered.edges.fill(0, 0, n);
    numbered.steps.fill(0, 0, n);
  }
}

// `a` with room for `size` numbers, its first `used` kept.
function roomy(a: Int32Array, used: number, size: number): Int32Array {
  if (size <= a.length) return a;
  const b = new Int32Array(Math.max(size, 2 * a.length));
  b.set(a.subarray(0, used));
  return b;
}

function buildForest(project: Project, graph: MapGraph, preset: number): Forest {
  const cards = project.cards;
  const n = cards.length;
  numbering(cards);
  const { ids, number, from: lastFrom, edges: lastEdges, steps: lastSteps, list: lastList } = numbered;
  const edgesOf: string[][] = new Array(n);
  byNumber(ids, graph.edges, edgesOf, NONE);
  // How many each card lists, read in card order (the order the graph's lists were made in),
  // so that the tree's order touches only the lists that hold something.
  const edgeCount = ints("edgeCount", n);
  for (let i = 0; i < n; i++) edgeCount[i] = edgesOf[i].length;
  let list = numbered.spare;
  let listed = 0;
  const rootAxis = preset === 4 || preset === 7 ? Y : X;
  const fixed = preset === 3 || preset === 4 || preset === 7 || preset === 10;
  const order = ints("order", n);
  const parent = ints("parent", n);
  const axis = bytes("axis", n);
  const parentAxis = bytes("parentAxis", n);
  const routeAxis = bytes("routeAxis", n);
  const continuation = bytes("continuation", n);
  const chain = bytes("chain", n);
  const kidStart = ints("kidStart", n);
  const chainCount = ints("chainCount", n);
  const branchCount = ints("branchCount", n);
  const sequenceCount = ints("sequenceCount", n);
  const claimed = bytes("claimed", n).fill(0, 0, n);
  // Stamps of the card being expanded: +stamp on its tree children, -stamp once one is taken
  // as a sequence child.
  const kidMark = ints("kidMark", n).fill(0, 0, n);
  let kids = ints("kids", n);
  let kidTotal = 0;
  const treeStarts: number[] = [];
  let count = 0;
  // Roots in the map graph's order, then every card still unclaimed in project order (cards
  // reachable only through a cycle).
  const roots = graph.roots;
  for (let next = 0; next < roots.length + n; next++) {
    let r: number | undefined;
    if (next < roots.length) r = number.get(roots[next]);
    else if (!claimed[next - roots.length]) r = number.get(ids[next - roots.length]);
    if (r === undefined || claimed[r]) continue;
    claimed[r] = 1;
    treeStarts.push(count);
    order[count++] = r;
    parent[r] = -1;
    axis[r] = rootAxis;
    parentAxis[r] = NO_AXIS;
    routeAxis[r] = NO_AXIS;
    continuation[r] = NO_AXIS;
    for (let head = count - 1; head < count; head++) {
      const node = order[head];
      const stamp = head + 1;
      const first = count;
      const listsCount = edgeCount[node];
      const edges = listsCount > 0 ? edgesOf[node] : NONE;
      // Every card is expanded once, so what it lists is numbered in tree order; a number found
      // last time stands while it names the same id.
      const was = lastFrom[node];
      const wasEdges = lastEdges[node];
      const wasSteps = lastSteps[node];
      lastFrom[node] = listed;
      lastEdges[node] = listsCount;
      list = roomy(list, listed, listed + listsCount);
      for (let e = 0; e < listsCount; e++) {
        let k = e < wasEdges ? lastList[was + e] : -1;
        if (k < 0 || ids[k] !== edges[e]) k = number.get(edges[e]) ?? -1;
        list[listed++] = k;
        if (k < 0 || claimed[k]) continue;
        claimed[k] = 1;
        parent[k] = node;
        kidMark[k] = stamp;
        order[count++] = k;
      }
      const kidCount = count - first;
      // Only sequence entries that are tree children count, so a card without any (most are)
      // need not read its sequence.
      const sequence = kidCount > 0 ? (cards[node].sequence ?? NONE) : NONE;
      const steps = sequence.length;
      const stepsAt = listed;
      lastSteps[node] = steps;
      list = roomy(list, listed, listed + steps);
      for (let j = 0; j < steps; j++) {
        let k = j < wasSteps ? lastList[was + wasEdges + j] : -1;
        if (k < 0 || ids[k] !== sequence[j]) k = number.get(sequence[j]) ?? -1;
        list[listed++] = k;
      }
      kids = roomy(kids, kidTotal, kidTotal + kidCount + steps);
      kidStart[node] = kidTotal;
      let sequenced = 0;
      if (kidCount === 1) {
        // Only whether (and how often) the sequence names the one child matters.
        for (let j = 0; j < steps; j++) if (list[stepsAt + j] === order[first]) sequenced++;
      } else
        for (let j = 0; j < steps; j++) {
          const k = list[stepsAt + j];
          if (k < 0 || (kidMark[k] !== stamp && kidMark[k] !== -stamp)) continue;
          kidMark[k] = -stamp;
          kids[kidTotal++] = k;
          sequenced++;
        }
      sequenceCount[node] = sequenced;
      if (kidCount === 1 && (sequenced > 0 || !isExplanation(cards[order[first]]))) {
        const k = order[first];
        chain[node] = 1;
        kids[kidTotal++] = k;
        chainCount[node] = 1;
        branchCount[node] = 0;
        if (continuation[node] === NO_AXIS)
          continuation[node] =
            routeAxis[node] !== NO_AXIS ? 1 - routeAxis[node] : preset === 7 ? Y : sequence.length > 0 ? axis[node] : 1 - axis[node];
        axis[k] = axis[node];
        parentAxis[k] = parentAxis[node];
        routeAxis[k] = NO_AXIS;
        continuation[k] = continuation[node];
        continue;
      }
      chain[node] = 0;
      chainCount[node] = sequenced;
      for (let j = first; j < count; j++) if (kidMark[order[j]] === stamp) kids[kidTotal++] = order[j];
      branchCount[node] = kidTotal - kidStart[node] - sequenced;
      if (sequenced === 0 && routeAxis[node] !== NO_AXIS) axis[node] = routeAxis[node];
      else if (sequenced === 0 && preset === 2 && parentAxis[node] !== NO_AXIS) axis[node] = parentAxis[node];
      // The sequence's tree children are those marked -stamp above.
      const marksSequence = sequence.length > 1;
      const kidAxis = fixed ? rootAxis : 1 - axis[node];
      for (let j = first; j < count; j++) {
        const k = order[j];
        axis[k] = kidAxis;
        parentAxis[k] = axis[node];
        routeAxis[k] = marksSequence && kidMark[k] === -stamp ? axis[node] : NO_AXIS;
        continuation[k] = NO_AXIS;
      }
    }
  }
  treeStarts.push(count);
  numbered.spare = lastList;
  numbered.list = list;
  // The children's array as grown, for the next layout.
  pools.ints.set("kids", kids);
  return { ids, order, treeStarts, parent, axis, parentAxis, routeAxis, continuation, chain, kids, kidTotal, kidStart, chainCount, branchCount, sequenceCount };
}

function heightsOf(forest: Forest, heights: Heights): Float64Array {
  const h = floats("heights", forest.ids.length);
  byNumber(forest.ids, heights, h, DEFAULT_HEIGHT);
  return h;
}

// The layout's connections and places are made by constructors rather than as object
// literals: the engine tracks every object a literal makes for its pretenuring decisions, and
// that costs a tenth of a large layout. A connection's optional fields follow in the order they
// are set, as a literal's would.
class Line implements LayoutConnection {
  declare reverse?: boolean;
  declare branchTurn?: number;
  declare exitOffset?: number;
  declare path?: LayoutConnection["path"];
  declare skipsRows?: boolean;
  declare source: string;
  declare target: string;
  declare axis: Axis;
  declare ordered: boolean;
  declare lane: number;
  constructor(source: string, target: string, axis: Axis, ordered: boolean, lane: number) {
    this.source = source;
    this.target = target;
    this.axis = axis;
    this.ordered = ordered;
    this.lane = lane;
  }
}

class Place implements Point {
  declare x: number;
  declare y: number;
  constructor(x: number, y: number) {
    this.x = x;
    this.y = y;
  }
}
// Each field is given a value of another kind once, so that the engine keeps whole numbers (most
// places and lanes) in them without a box of their own.
void new Place(null as never, null as never);
void new Line("", "", "x", false, null as never);

// ---- tree layout (every preset but the row layouts) ----

function treeLayout(forest: Forest, heights: Heights, preset: number): LayoutResult {
  const { ids, order, treeStarts, parent, axis, routeAxis, continuation, chain, kids, kidTotal, kidStart, chainCount, branchCount, sequenceCount } = forest;
  const n = ids.length;
  const g = preset === 5 ? COMPACT_GAP : GAP;
  const h = heightsOf(forest, heights);
  // Each card's box (the extent of it and everything placed under it, relative to its card)
  // and its offset from its parent, which the last pass turns into its position.
  const bx0 = floats("bx0", n);
  const by0 = floats("by0", n);
  const bx1 = floats("bx1", n);
  const by1 = floats("by1", n);
  const ox = floats("ox", n);
  const oy = floats("oy", n);
  // The connections made while a card was processed: connections[madeStart] … [madeEnd - 1],
  // with the card numbers of their ends.
  const madeStart = ints("madeStart", n);
  const madeEnd = ints("madeEnd", n);
  const ends = ints("ends", 2 * kidTotal + 2);
  const connections: LayoutConnection[] = [];
  // The places in the order of the cards in `order`.
  const points: Point[] = new Array(n);
  const alongs = floats("alongs", n);
  const stackCard = ints("stackCard", kidTotal + 1);
  const stackX = floats("stackX", kidTotal + 1);
  const stackY = floats("stackY", kidTotal + 1);
  // The points of one connector; the layout's own paths have at most two bends.
  const traced = floats("traced", 16);

  const size = (k: number, a: number) => (a === X ? CARD_WIDTH : h[k]);
  const start = (k: number, a: number) => (a === X ? bx0[k] : by0[k]);
  const end = (k: number, a: number) => (a === X ? bx1[k] : by1[k]);
  // A child's subtree at its offset, growing the box of card i.
  const setAt = (i: number, k: number, x: number, y: number) => {
    ox[k] = x;
    oy[k] = y;
    if (bx0[k] + x < bx0[i]) bx0[i] = bx0[k] + x;
    if (by0[k] + y < by0[i]) by0[i] = by0[k] + y;
    if (bx1[k] + x > bx1[i]) bx1[i] = bx1[k] + x;
    if (by1[k] + y > by1[i]) by1[i] = by1[k] + y;
  };
  const connect = (c: LayoutConnection, from: number, to: number) => {
    ends[2 * connections.length] = from;
    ends[2 * connections.length + 1] = to;
    connections.push(c);
  };

  // How far a finished subtree reaches along axis a (its smallest start, or with `upper` its
  // largest end) inside the open band lo..hi of the other axis, relative to its card and never
  // past 0 the other way: cards by their extent, connector segments by their points.
  const reach = (root: number, a: number, lo: number, hi: number, upper: boolean): number => {
    const b = 1 - a;
    let best = 0;
    let top = 0;
    stackCard[0] = root;
    stackX[0] = 0;
    stackY[0] = 0;
    top = 1;
    while (top > 0) {
      top--;
      const k = stackCard[top];
      const dx = stackX[top];
      const dy = stackY[top];
      const d = a === X ? dx : dy;
      const e = a === X ? dy : dx;
      if (!(start(k, b) + e < hi && lo < end(k, b) + e)) continue;
      if (upper ? end(k, a) + d <= best : start(k, a) + d >= best) continue;
      // Inside the open band; a segment along the band's axis has b0 === b1.
      const c0 = d;
      const c1 = d + size(k, a);
      if (e < hi && lo < e + size(k, b)) best = upper ? Math.max(best, c1) : Math.min(best, c0);
      for (let j = madeStart[k]; j < madeEnd[k]; j++) {
        const s = ends[2 * j];
        const t = ends[2 * j + 1];
        const sx = s === k ? dx : dx + ox[s];
        const sy = s === k ? dy : dy + oy[s];
        const count = tracePoints(connections[j], sx, sy, dx + ox[t], dy + oy[t], h[s], h[t], traced);
        for (let p = 1; p < count; p++) {
          const pa = traced[2 * p - 2 + a];
          const pb = traced[2 * p - 2 + b];
          const qa = traced[2 * p + a];
          const qb = traced[2 * p + b];
          const b0 = pb < qb ? pb : qb;
          const b1 = pb < qb ? qb : pb;
          if (b0 < hi && lo < b1) best = upper ? Math.max(best, pa > qa ? pa : qa) : Math.min(best, pa < qa ? pa : qa);
        }
      }
      const ks = kidStart[k];
      const ke = ks + chainCount[k] + branchCount[k];
      for (let j = ks; j < ke; j++) {
        const kid = kids[j];
        stackCard[top] = kid;
        stackX[top] = dx + ox[kid];
        stackY[top] = dy + oy[kid];
        top++;
      }
    }
    return best;
  };

  type Side = "right" | "left" | "below" | "above";
  // Presets 7 and 9: children on the sides of card i, each side's children one after another.
  const sideGroups = (i: number, groups: { side: Side; members: number[] }[], rootCentred: boolean, sectors = false) => {
    const id = ids[i];
    for (const { side, members } of groups) {
      if (members.length === 0) continue;
      const made: LayoutConnection[] = [];
      const A = side === "right" || side === "left" ? X : Y;
      const B = 1 - A;
      const positive = side === "right" || side === "below";
      const lane = positive ? end(i, A) + g / 2 : start(i, A) - g / 2;
      let along = 0;
      members.forEach((k, index) => {
        let offB: number;
        if (index === 0) offB = rootCentred ? size(i, B) / 2 - size(k, B) / 2 : size(i, B) + g - start(k, B);
        else offB = along - start(k, B);
        along = offB + end(k, B) + g;
        const offA = positive ? lane + g / 2 - start(k, A) : lane - g / 2 - end(k, A);
        const c = new Line(id, ids[k], AXES[A], false, lane);
        if (!positive) c.reverse = true;
        if (A === X) setAt(i, k, offA, offB);
        else setAt(i, k, offB, offA);
        // Sectors: a line to the left leaves the card's left side and comes down onto the
        // child's top from above its box.
        if (sectors && side === "left") {
          const bend = offB + by0[k] - g / 2;
          c.path = { exit: "left", bends: [{ x: lane, y: bend }] };
          if (bend < by0[i]) by0[i] = bend;
        }
        made.push(c);
        connect(c, i, k);
      });
      // Sectors: the lines to the cards above leave the card's top and go round the left of
      // the box, which grows to hold them.
      if (sectors && side === "above") {
        by0[i] -= g / 2;
        bx0[i] -= g / 2;
        for (const c of made) c.path = { exit: "top", bends: [{ x: bx0[i], y: c.lane }, { x: bx0[i], y: by0[i] }] };
      }
    }
  };

  // Presets 3 and 10: the branch children in a grid of columns under card i.
  const grid = (i: number, bs: number, bc: number) => {
    const id = ids[i];
    const columns = preset === 3 ? 1 : bc >= 6 ? 3 : 2;
    const colX: number[] = [];
    const colRight: number[] = [];
    for (let c = 0; c < columns; c++) {
      if (c >= bc) continue;
      let left = Infinity;
      let right = -Infinity;
      for (let j = c; j < bc; j += columns) {
        left = Math.min(left, bx0[kids[bs + j]]);
        right = Math.max(right, bx1[kids[bs + j]]);
      }
      colX.push(c === 0 ? -left : colX[c - 1] + colRight[c - 1] + g - left);
      colRight[c] = right;
    }
    let firstLane = 0;
    const rows = Math.ceil(bc / columns);
    const made: LayoutConnection[] = [];
    for (let r = 0; r < rows; r++) {
      const lane = by1[i] + g / 2;
      if (r === 0) firstLane = lane;
      const last = Math.min(bc, r * columns + columns);
      let lowest = 0;
      for (let j = r * columns; j < last; j++) lowest = Math.min(lowest, by0[kids[bs + j]]);
      const rowTop = lane + g / 2 - lowest;
      for (let j = r * columns; j < last; j++) {
        const k = kids[bs + j];
        made.push(new Line(id, ids[k], "y", false, lane));
        setAt(i, k, colX[j - r * columns], rowTop);
      }
    }
    if (rows > 1) bx0[i] -= g / 2;
    for (let j = 0; j < bc; j++) {
      const c = made[j];
      if (j >= columns) c.path = { exit: "bottom", bends: [{ x: bx0[i], y: firstLane }, { x: bx0[i], y: c.lane }] };
      connect(c, i, kids[bs + j]);
    }
  };

  // Every other preset: the branch children side by side along T, across C beyond the chain.
  const row = (i: number, T: number, C: number, bs: number, bc: number) => {
    const id = ids[i];
    const cs = kidStart[i];
    const cc = chainCount[i];
    const turn = routeAxis[i] !== NO_AXIS && routeAxis[i] !== T && cc > 0;
    const firstKid = kids[bs];
    let along: number;
    if (turn) along = size(i, T) + g - start(firstKid, T);
    else if (C === X || preset === 5) along = size(i, T) / 2 - size(firstKid, T) / 2;
    else {
      let total = g * (bc - 1);
      for (let j = 0; j < bc; j++) total += end(kids[bs + j], T) - start(kids[bs + j], T);
      along = size(i, T) / 2 - total / 2 - start(firstKid, T);
    }
    // Where each child's card stands along T.
    for (let j = 0; j < bc; j++) {
      alongs[j] = along;
      if (j + 1 < bc) along = along + end(kids[bs + j], T) + g - start(kids[bs + j + 1], T);
    }
    let laneFrom = end(i, C);
    // Branches right of a sequence going down need clear only the part of the sequence's
    // subtrees that lies level with them.
    if (preset === 4 && T === Y && cc > 0 && routeAxis[i] !== T) {
      let lo = 0;
      let hi = size(i, T) / 2;
      for (let j = 0; j < bc; j++) {
        const k = kids[bs + j];
        lo = Math.min(lo, alongs[j] + start(k, T));
        hi = Math.max(hi, alongs[j] + end(k, T));
      }
      lo -= g;
      hi += g;
      laneFrom = CARD_WIDTH;
      for (let j = cs; j < cs + cc; j++) {
        const ck = kids[j];
        laneFrom = Math.max(laneFrom, ox[ck] + reach(ck, X, lo - oy[ck], hi - oy[ck], true));
      }
    }
    const lane = laneFrom + g / 2;
    // Compaction: a child's subtree may reach back past its card on C where the band of the
    // children leaves room.
    const compacts = routeAxis[i] === NO_AXIS && cc === 0 && preset !== 9;
    const lo = Math.min(0, alongs[0]) - g / 2;
    const hi = Math.max(size(i, T), alongs[bc - 1] + size(kids[bs + bc - 1], T)) + g / 2;
    let nearest = Infinity;
    for (let j = 0; j < bc; j++) {
      const k = kids[bs + j];
      const from = start(k, C);
      nearest = Math.min(nearest, compacts && from < 0 ? reach(k, C, lo - alongs[j], hi - alongs[j], false) : from);
    }
    const across = lane + g / 2 - nearest;
    const branchTurn = turn ? size(i, T) + g / 2 : undefined;
    for (let j = 0; j < bc; j++) {
      const k = kids[bs + j];
      if (T === X) setAt(i, k, alongs[j], across);
      else setAt(i, k, across, alongs[j]);
      const c: LayoutConnection = new Line(id, ids[k], AXES[C], false, lane);
      if (branchTurn !== undefined) c.branchTurn = branchTurn;
      connect(c, i, k);
    }
  };

  let cursor = 0;
  let first = true;
  for (let t = 0; t + 1 < treeStarts.length; t++) {
    const from = treeStarts[t];
    const to = treeStarts[t + 1];
    for (let q = to - 1; q >= from; q--) {
      const i = order[q];
      const T = chain[i] ? continuation[i] : axis[i];
      const C = 1 - T;
      bx0[i] = 0;
      by0[i] = 0;
      bx1[i] = CARD_WIDTH;
      by1[i] = h[i];
      madeStart[i] = connections.length;
      // 1–2: the chain along T.
      const cs = kidStart[i];
      const cc = chainCount[i];
      const bs = cs + cc;
      const bc = branchCount[i];
      if (cc > 0) {
        const turned = routeAxis[i] === T;
        // Sectors: the sequence of a tree root runs below it, centred under the card.
        const below = preset === 9 && parent[i] === -1 && sequenceCount[i] > 0;
        let centre = size(i, C) / 2;
        if (turned || below) {
          let most = -Infinity;
          for (let j = cs; j < bs; j++) most = Math.max(most, size(kids[j], C) / 2 - start(kids[j], C));
          centre = size(i, C) + g + most;
        }
        let at = size(i, T) + g;
        if (below) {
          let total = g * (cc - 1);
          for (let j = cs; j < bs; j++) total += end(kids[j], T) - start(kids[j], T);
          at = size(i, T) / 2 - total / 2;
        }
        let prev = i;
        let prevEnd = size(i, T);
        let prevOffset = 0;
        const single = chain[i] === 1 && sequenceCount[i] === 0;
        for (let index = 0; index < cc; index++) {
          const k = kids[cs + index];
          const offC = centre - size(k, C) / 2;
          let lead = start(k, T);
          // Compaction: what the child's subtree holds beside the card may reach back past its
          // leading edge.
          if (index === 0 && lead < 0 && routeAxis[i] === NO_AXIS && bc === 0 && preset !== 9) {
            const lo = Math.min(0, offC) - g / 2;
            const hi = Math.max(size(i, C), offC + size(k, C)) + g / 2;
            lead = reach(k, T, lo - offC, hi - offC, false);
          }
          const offT = at - lead;
          if (T === X) setAt(i, k, offT, offC);
          else setAt(i, k, offC, offT);
          const c: LayoutConnection =
            index === 0 && below
              ? new Line(ids[prev], ids[k], "y", true, size(i, Y) + g / 2)
              : new Line(ids[prev], ids[k], AXES[T], !(index === 0 && single), (prevEnd + offT) / 2 - prevOffset);
          if (index === 0 && turned) c.branchTurn = size(i, C) + g / 2;
          connect(c, prev, k);
          prev = k;
          prevOffset = offT;
          prevEnd = offT + size(k, T);
          at = offT + end(k, T) + g;
        }
      }
      // 3–4: the branches.
      if (bc > 0) {
        if (preset === 7) {
          const right: number[] = [];
          const left: number[] = [];
          let rh = 0;
          let lh = 0;
          for (let j = bs; j < bs + bc; j++) {
            const k = kids[j];
            const kh = by1[k] - by0[k] + g;
            if (rh <= lh) (right.push(k), (rh += kh));
            else (left.push(k), (lh += kh));
          }
          sideGroups(
            i,
            [
              { side: "right", members: right },
              { side: "left", members: left },
            ],
            parent[i] === -1,
          );
        } else if (preset === 9 && parent[i] === -1) {
          const sides: Side[] = sequenceCount[i] > 0 ? ["right", "left", "above"] : ["right", "left", "below", "above"];
          const dealt = new Map<Side, number[]>(sides.map((s) => [s, []]));
          for (let j = 0; j < bc; j++) dealt.get(sides[j % sides.length])!.push(kids[bs + j]);
          const sideOrder = ["below", "above", "right", "left"] as const;
          sideGroups(i, sideOrder.map((side) => ({ side, members: dealt.get(side) ?? [] })), true, true);
        } else if (preset === 3 || preset === 10) grid(i, bs, bc);
        else row(i, T, C, bs, bc);
      }
      madeEnd[i] = connections.length;
    }
    const root = order[from];
    const rootX = first ? 0 : cursor + g - bx0[root];
    first = false;
    cursor = rootX + bx1[root];
    ox[root] = rootX;
    oy[root] = 0;
    points[from] = new Place(rootX, 0);
    // Breadth-first order: a parent is always placed before its children; ox, oy turn from the
    // offset into the position.
    for (let q = from + 1; q < to; q++) {
      const k = order[q];
      ox[k] += ox[parent[k]];
      oy[k] += oy[parent[k]];
      points[q] = new Place(ox[k], oy[k]);
    }
  }
  const keys = keyNumbering(order, ids);
  if (!keys) {
    // An id taken twice (its first card is left out of the trees).
    const positions = new Map<string, Point>();
    for (let q = 0; q < treeStarts[treeStarts.length - 1]; q++) positions.set(ids[order[q]], points[q]);
    return { positions, connections };
  }
  const hint = hintEnds(connections, "layout", connections.length);
  for (let j = 0; j < 2 * connections.length; j++) hint[j] = keys.cards!.index[ends[j]];
  return { positions: new Places(points, keys), connections };
}

// ---- row layouts (presets 6 and 8) ----

function rowLayout(forest: Forest, heights: Heights, preset: number): LayoutResult {
  const { ids, order, treeStarts, parent, chain, kids, kidStart, chainCount, branchCount, sequenceCount } = forest;
  const n = ids.length;
  const h = heightsOf(forest, heights);
  const positions = new Map<string, Point>();
  const connections: LayoutConnection[] = [];
  const step = CARD_WIDTH + GAP;
  const rowOf = ints("rowOf", n);
  // The cards in the order they are placed.
  const placedOrder = ints("placedOrder", n);
  let placedCount = 0;
  const xs = floats("xs", n);
  // A card's sequence children (a chain card's only child when it is in the sequence, as often
  // as the sequence names it) and its other tree children.
  const sequenceOf = (i: number): number[] => {
    if (chain[i]) return sequenceCount[i] === 0 ? [] : new Array<number>(sequenceCount[i]).fill(kids[kidStart[i]]);
    return Array.from(kids.subarray(kidStart[i], kidStart[i] + chainCount[i]));
  };
  const othersOf = (i: number): number[] => {
    if (chain[i]) return sequenceCount[i] === 0 ? [kids[kidStart[i]]] : [];
    const bs = kidStart[i] + chainCount[i];
    return Array.from(kids.subarray(bs, bs + branchCount[i]));
  };
  let cursor = 0;
  for (let t = 0; t + 1 < treeStarts.length; t++) {
    const root = order[treeStarts[t]];
    const limit = preset === 6 ? Infinity : Math.max(3, sequenceCount[root] + 1);
    const rows: number[][] = [preset === 8 ? [root, ...sequenceOf(root)] : [root]];
    let level = [...rows[0]];
    while (level.length > 0) {
      const next: number[] = [];
      let row: number[] = [];
      const add = (group: number[]) => {
        if (group.length === 0) return;
        if (row.length > 0 && row.length + group.length > limit) (rows.push(row), (row = []));
        row.push(...group);
        next.push(...group);
      };
      for (const i of level) {
        if (!(preset === 8 && i === root)) add(sequenceOf(i));
        for (const k of othersOf(i)) add([k]);
      }
      if (row.length > 0) rows.push(row);
      level = next;
    }
    rows.forEach((r, i) => r.forEach((k) => (rowOf[k] = i)));
    rows.forEach((r, i) => {
      const width = r.length * step - GAP;
      let left = -width / 2;
      if (preset === 8) {
        if (i === 0) left = 0;
        else {
          let sum = 0;
          for (const k of r) sum += xs[parent[k]] + CARD_WIDTH / 2;
          left = sum / r.length - width / 2;
        }
      }
      r.forEach((k, j) => (xs[k] = left + j * step));
    });
    // Connections first: the gaps below the rows depend on their tracks.
    const made: LayoutConnection[] = [];
    const madeFrom: number[] = [];
    const madeTo: number[] = [];
    const make = (from: number, to: number, axis: Axis, ordered: boolean) => {
      made.push(new Line(ids[from], ids[to], axis, ordered, 0));
      madeFrom.push(from);
      madeTo.push(to);
    };
    for (const r of rows)
      for (const i of r) {
        let prev = i;
        for (const m of sequenceOf(i)) {
          make(prev, m, rowOf[m] === rowOf[prev] ? "x" : "y", true);
          prev = m;
        }
        for (const k of othersOf(i)) make(i, k, "y", false);
      }
    const tracks = rows.map(() => [] as number[]);
    // The card whose children a connection belongs to.
    const owner = (j: number) => parent[madeTo[j]];
    made.forEach((c, j) => {
      if (c.axis === "x") return;
      const from = rowOf[madeFrom[j]];
      const to = rowOf[madeTo[j]];
      c.skipsRows = to - from > 1;
      if (preset !== 8) return;
      const above = to - 1;
      const o = owner(j);
      if (!tracks[above].includes(o)) tracks[above].push(o);
      if (c.skipsRows && !tracks[from].includes(o)) tracks[from].push(o);
    });
    const gapBelow = rows.map((_, i) => (preset === 8 ? Math.max(GAP, (tracks[i].length + 1) * TRACK) : GAP));
    const tops: number[] = [];
    const bottoms: number[] = [];
    let y = 0;
    rows.forEach((r, i) => {
      tops.push(y);
      let height = -Infinity;
      for (const k of r) height = Math.max(height, h[k]);
      bottoms.push(y + height);
      y += height + gapBelow[i];
    });
    let minX = Infinity;
    let maxX = -Infinity;
    for (const r of rows)
      for (const k of r) {
        minX = Math.min(minX, xs[k]);
        maxX = Math.max(maxX, xs[k] + CARD_WIDTH);
      }
    const shift = cursor - minX;
    for (const r of rows)
      for (const k of r) {
        positions.set(ids[k], new Place(xs[k] + shift, tops[rowOf[k]]));
        placedOrder[placedCount++] = k;
      }
    made.forEach((c, j) => {
      const s = positions.get(c.source)!;
      const t = positions.get(c.target)!;
      if (c.axis === "x") c.lane = (t.x - s.x + CARD_WIDTH) / 2;
      else {
        const above = rowOf[madeTo[j]] - 1;
        const track = preset === 8 ? tracks[above].indexOf(owner(j)) + 1 : 0;
        c.lane = preset === 8 ? bottoms[above] + (track * gapBelow[above]) / (tracks[above].length + 1) - s.y : bottoms[above] + 32 - s.y;
        if (preset === 8) {
          const firstNext = rows[above + 1]?.[0];
          if (firstNext !== undefined) {
            const base = positions.get(ids[firstNext])!.x;
            const slot = base + Math.round((s.x - base) / step) * step;
            if (Math.abs(s.x - slot) <= TRACK) c.exitOffset = s.x < slot ? -TRACK : TRACK;
          }
        }
      }
      connections.push(c);
    });
    cursor = maxX + shift + 128;
  }
  const keys = positions.size === n ? keyNumbering(placedOrder, ids) : undefined;
  if (keys) numberings.set(positions, keys);
  return { positions, connections };
}

export function layoutMap(project: Project, graph: MapGraph, heights: Heights, preset = 4): LayoutResult {
  const forest = buildForest(project, graph, preset);
  return preset === 6 || preset === 8 ? rowLayout(forest, heights, preset) : treeLayout(forest, heights, preset);
}

// ---- connector points ----

// The points of a connection as x, y pairs in `out` (repeated points dropped; room for
// 2 × (bends + 4) numbers), without allocating: the layout measures the connector segments of
// every subtree it compacts, and routing's connectionPoints draws through it. Returns the
// number of points; `startPort` replaces the start point, `endPort` the entry coordinate along
// the target's side.
export function tracePoints(
  c: LayoutConnection,
  sx: number,
  sy: number,
  tx: number,
  ty: number,
  sh: number,
  th: number,
  out: Float64Array,
  startPort?: Point,
  endPort?: Point,
): number {
  const W = CARD_WIDTH;
  traced = out;
  tracedCount = 0;
  let fx: number;
  let fy: number;
  if (c.path) {
    const bends = c.path.bends;
    if (startPort) (fx = startPort.x), (fy = startPort.y);
    else if (c.path.exit === "left") (fx = sx), (fy = sy + sh / 2);
    else if (c.path.exit === "top") (fx = sx + W / 2), (fy = sy);
    else (fx = sx + W / 2 + (c.exitOffset ?? 0)), (fy = sy + sh);
    add(fx, fy);
    let ly = fy;
    if (bends.length > 0) {
      if (c.path.exit === "left") add(sx + bends[0].x, fy);
      else add(fx, sy + bends[0].y);
      for (const b of bends) add(sx + b.x, sy + b.y);
      ly = sy + bends[bends.length - 1].y;
    }
    const ex = endPort?.x ?? tx + W / 2;
    add(ex, ly);
    add(ex, ty);
    return tracedCount;
  }
  if (c.axis === "x") {
    if (c.branchTurn !== undefined) {
      if (startPort) (fx = startPort.x), (fy = startPort.y);
      else (fx = sx + W / 2), (fy = sy + sh);
      add(fx, fy);
      fy = sy + c.branchTurn;
      add(fx, fy);
    } else {
      if (startPort) (fx = startPort.x), (fy = startPort.y);
      else if (c.reverse) (fx = sx), (fy = sy + sh / 2);
      else (fx = sx + W), (fy = sy + sh / 2);
      add(fx, fy);
    }
    const lane = sx + c.lane;
    const ey = endPort?.y ?? ty + th / 2;
    add(lane, fy);
    add(lane, ey);
    add(c.reverse ? tx + W : tx, ey);
  } else {
    if (c.branchTurn !== undefined) {
      if (startPort) (fx = startPort.x), (fy = startPort.y);
      else (fx = sx + W), (fy = sy + sh / 2);
      add(fx, fy);
      fx = sx + c.branchTurn;
      add(fx, fy);
    } else {
      if (startPort) (fx = startPort.x), (fy = startPort.y);
      else if (c.reverse) (fx = sx + W / 2), (fy = sy);
      else (fx = sx + W / 2 + (c.exitOffset ?? 0)), (fy = sy + sh);
      add(fx, fy);
    }
    const lane = sy + c.lane;
    const ex = endPort?.x ?? tx + W / 2;
    add(fx, lane);
    add(ex, lane);
    add(ex, c.reverse ? ty + th : ty);
  }
  return tracedCount;
}

let traced: Float64Array = new Float64Array(0);
let tracedCount = 0;
function add(x: number, y: number): void {
  const n = tracedCount;
  if (n > 0 && traced[2 * n - 2] === x && traced[2 * n - 1] === y) return;
  traced[2 * n] = x;
  traced[2 * n + 1] = y;
  tracedCount = n + 1;
}

// ---- position resolution ----

interface Rect {
  x0: number;
  y0: number;
  x1: number;
  y1: number;
}

// The numbering of a map of places by its keys: ids[i] is its i-th key, and indexOf finds each
// key's i. Kept for the maps of places that the layout makes and resolution reads and makes, so
// that resolving, re-linking and routing the same places number their cards once; a layout's
// also knows the project's cards in project order (cards.ids) with each one's number among the
// keys (cards.index), so that maps kept in project order (the heights) are read in order.
export interface Numbering {
  ids: readonly string[];
  indexOf(id: string): number | undefined;
  cards?: { ids: readonly string[]; index: Int32Array };
}
// Kept on the map itself, so that it goes when the map goes: a weak map would keep it (and what
// it holds) through the engine's young-generation collections, which then copy it along.
const NUMBERING = Symbol("numbering");
type Numbered = ReadonlyMap<string, Point> & { [NUMBERING]?: Numbering };
const numberings = {
  get: (places: Numbered): Numbering | undefined => places[NUMBERING],
  set: (places: Numbered, numbering: Numbering) => void ((places as { [NUMBERING]?: Numbering })[NUMBERING] = numbering),
};

// The keys of a map of places in order, their x and y into `x` and `y` by number: the keys of
// a numbered map are those of its numbering.
export function keysInOrder(places: ReadonlyMap<string, Point>, x: Float64Array, y: Float64Array): readonly string[] {
  const known = Places.held(places);
  const ids: string[] | undefined = known ? undefined : new Array(places.size);
  let k = 0;
  // forEach walks the entries without an iterator.
  places.forEach((p, id) => {
    if (ids) ids[k] = id;
    x[k] = p.x;
    y[k] = p.y;
    k++;
  });
  return known ? known.ids : ids!;
}

// The numbering kept for `places` if its keys are still `ids`, in that order.
export function numberingOf(places: ReadonlyMap<string, Point>, ids: readonly string[]): Numbering | undefined {
  const known = numberings.get(places);
  if (!known || known.ids.length !== ids.length) return undefined;
  if (known.ids === ids) return known;
  for (let i = 0; i < ids.length; i++) if (known.ids[i] !== ids[i]) return undefined;
  return known;
}

// The numbering of `places`, whose keys in order are `ids`: the one kept for it, else made
// (and kept).
export function numberingFor(places: ReadonlyMap<string, Point>, ids: readonly string[]): Numbering {
  const known = numberingOf(places, ids);
  if (known) return known;
  const number = new Map<string, number>();
  for (let i = 0; i < ids.length; i++) number.set(ids[i], i);
  const numbering: Numbering = { ids, indexOf: (id) => number.get(id) };
  numberings.set(places, numbering);
  return numbering;
}

// The numbering of a layout's places, whose keys are the cards cardIds[keyCards[i]] in order,
// when every card has a key of its own (no id taken twice): the layout's numbering of the cards
// finds them.
function keyNumbering(keyCards: Int32Array, cardIds: readonly string[]): Numbering | undefined {
  const n = cardIds.length;
  const number = numbered.number;
  if (number.size !== n || numbered.ids !== cardIds) return undefined;
  const ids: string[] = new Array(n);
  const index = new Int32Array(n);
  for (let i = 0; i < n; i++) {
    ids[i] = cardIds[keyCards[i]];
    index[keyCards[i]] = i;
  }
  return {
    ids,
    indexOf: (id) => {
      const k = number.get(id);
      return k === undefined ? undefined : index[k];
    },
    cards: { ids: cardIds, index },
  };
}

// Places keyed by card id, held as their points in key order and found through the numbering
// of the keys: a Map of thousands of entries costs more per entry the larger it grows, and the
// layout and the resolution each make one of every card. A change copies them into the Map
// itself, which serves from then on.
class Places extends Map<string, Point> {
  #points: readonly Point[] | null;
  #numbering: Numbering;

  constructor(points: readonly Point[], numbering: Numbering) {
    super();
    this.#points = points;
    this.#numbering = numbering;
    numberings.set(this, numbering);
  }

  // The keys and their points in order, of places held so.
  static held(places: ReadonlyMap<string, Point>): { ids: readonly string[]; points: readonly Point[] } | undefined {
    return places instanceof Places && places.#points ? { ids: places.#numbering.ids, points: places.#points } : undefined;
  }

  #own(): void {
    const points = this.#points;
    if (!points) return;
    this.#points = null;
    delete (this as { [NUMBERING]?: Numbering })[NUMBERING];
    const ids = this.#numbering.ids;
    for (let i = 0; i < points.length; i++) super.set(ids[i], points[i]);
  }

  override get size(): number {
    return this.#points ? this.#points.length : super.size;
  }
  override get(id: string): Point | undefined {
    if (!this.#points) return super.get(id);
    const i = this.#numbering.indexOf(id);
    return i === undefined ? undefined : this.#points[i];
  }
  override has(id: string): boolean {
    if (!this.#points) return super.has(id);
    return this.#numbering.indexOf(id) !== undefined;
  }
  override forEach(visit: (value: Point, key: string, map: Map<string, Point>) => void, self?: unknown): void {
    const points = this.#points;
    if (!points) return super.forEach(visit, self);
    const ids = this.#numbering.ids;
    for (let i = 0; i < points.length; i++) visit.call(self, points[i], ids[i], this);
  }
  override keys(): MapIterator<string> {
    return this.#points ? this.#numbering.ids.values() : super.keys();
  }
  override values(): MapIterator<Point> {
    return this.#points ? this.#points.values() : super.values();
  }
  override entries(): MapIterator<[string, Point]> {
    const points = this.#points;
    if (!points) return super.entries();
    const ids = this.#numbering.ids;
    return ids.map((id, i): [string, Point] => [id, points[i]]).values();
  }
  override [Symbol.iterator](): MapIterator<[string, Point]> {
    return this.entries();
  }
  override set(id: string, p: Point): this {
    this.#own();
    return super.set(id, p);
  }
  override delete(id: string): boolean {
    this.#own();
    return super.delete(id);
  }
  override clear(): void {
    this.#own();
    super.clear();
  }
}

// Where the ends of a list of lines stand among the keys of the places they were made for, as
// a hint that spares looking up their ids: the list carries a serial, and the ends of the last
// list given a name are in that name's working array (source, target, … by line). A hint names
// a key by its number, and is used only where that key is the line's id.
const HINT = Symbol("ends");
type Hinted = readonly LayoutConnection[] & { [HINT]?: { name: string; serial: number } };
const hintSerials = new Map<string, number>();
let hintSerial = 0;

// The working array for the ends of `lines` under `name`, room for `count` lines.
export function hintEnds(lines: readonly LayoutConnection[], name: string, count: number): Int32Array {
  const serial = ++hintSerial;
  hintSerials.set(name, serial);
  // Not enumerable, so that the list compares and copies as before.
  Object.defineProperty(lines, HINT, { value: { name, serial }, configurable: true });
  return ints(`hint.${name}`, 2 * count);
}

// The ends hinted for `lines`, if they are still those of the last list of their name.
export function hintedEnds(lines: readonly LayoutConnection[]): Int32Array | undefined {
  const tag = (lines as Hinted)[HINT];
  if (!tag || hintSerials.get(tag.name) !== tag.serial) return undefined;
  return ints(`hint.${tag.name}`, 0);
}

// Visits the entries of `map` whose keys the numbering knows, with their numbers. A map in key
// order or in project order is walked alongside the keys or the cards; only the rest is looked
// up.
export function eachNumbered<V>(map: ReadonlyMap<string, V>, numbering: Numbering, visit: (i: number, value: V) => void): void {
  const keys = numbering.ids;
  const cards = numbering.cards;
  let atKey = 0;
  let atCard = 0;
  // forEach walks the entries without an iterator.
  map.forEach((value, id) => {
    const byKey = atKey < keys.length && keys[atKey] === id;
    const byCard = cards !== undefined && atCard < cards.ids.length && cards.ids[atCard] === id;
    const i = byKey ? atKey : byCard ? cards.index[atCard] : numbering.indexOf(id);
    if (byKey) atKey++;
    if (byCard) atCard++;
    if (i !== undefined) visit(i, value);
  });
}

// Occupied rectangles, found through the 512-unit buckets they touch; kept as numbers in typed
// arrays (the buckets an open-addressed table of chains), so that occupying a place or looking
// for a free one allocates nothing.
export class Occupancy {
  #coords: Float64Array;
  #stamp: Int32Array;
  #count = 0;
  // Bucket table: key, or EMPTY, and the first entry of its chain; entries: rectangle and next.
  #keys: Int32Array;
  #heads: Int32Array;
  #used = 0;
  #entryRect: Int32Array;
  #entryNext: Int32Array;
  #entries = 0;
  #serial = 0;
  // What the last probe found: how many rectangles overlapped, and their largest right and
  // bottom edges.
  #found = 0;
  #right = -Infinity;
  #bottom = -Infinity;

  static readonly #EMPTY = -1;

  // `expected`: how many rectangles will be added (the arrays grow past it when needed);
  // `working`: the arrays are the working arrays (one such occupancy at a time).
  constructor(expected = 64, working = false) {
    const rects = Math.max(16, expected);
    let slots = 64;
    while (slots < 4 * rects) slots *= 2;
    const int = (name: string, size: number) => (working ? ints(name, size).subarray(0, size) : new Int32Array(size));
    this.#coords = working ? floats("occupancy.coords", 4 * rects).subarray(0, 4 * rects) : new Float64Array(4 * rects);
    this.#stamp = int("occupancy.stamp", rects).fill(0);
    this.#entryRect = int("occupancy.entryRect", 4 * rects);
    this.#entryNext = int("occupancy.entryNext", 4 * rects);
    this.#keys = int("occupancy.keys", slots).fill(Occupancy.#EMPTY);
    this.#heads = int("occupancy.heads", slots);
  }

  // A small integer for a bucket, so that the table holds plain numbers; buckets 32,768 apart
  // share a key, which only adds rectangles to compare.
  static #key(bx: number, by: number): number {
    return ((bx & 0x7fff) << 15) | (by & 0x7fff);
  }

  // The slot of a bucket key in the table: where it stands, or the empty slot where it would.
  #slot(key: number): number {
    const keys = this.#keys;
    const mask = keys.length - 1;
    let s = Math.imul(key, 0x9e3779b1) >>> 0;
    s = (s ^ (s >>> 15)) & mask;
    while (keys[s] !== key && keys[s] !== Occupancy.#EMPTY) s = (s + 1) & mask;
    return s;
  }

  #grow(): void {
    const keys = this.#keys;
    const heads = this.#heads;
    this.#keys = new Int32Array(2 * keys.length).fill(Occupancy.#EMPTY);
    this.#heads = new Int32Array(2 * keys.length);
    for (let s = 0; s < keys.length; s++) {
      if (keys[s] === Occupancy.#EMPTY) continue;
      const t = this.#slot(keys[s]);
      this.#keys[t] = keys[s];
      this.#heads[t] = heads[s];
    }
  }

  add(r: Rect): void {
    this.addRect(r.x0, r.y0, r.x1, r.y1);
  }

  addRect(x0: number, y0: number, x1: number, y1: number): void {
    const index = this.#count++;
    if (4 * this.#count > this.#coords.length) {
      const grown = new Float64Array(2 * this.#coords.length);
      grown.set(this.#coords);
      this.#coords = grown;
      const stamps = new Int32Array(2 * this.#stamp.length);
      stamps.set(this.#stamp);
      this.#stamp = stamps;
    }
    this.#coords[4 * index] = x0;
    this.#coords[4 * index + 1] = y0;
    this.#coords[4 * index + 2] = x1;
    this.#coords[4 * index + 3] = y1;
    for (let bx = Math.floor(x0 / BUCKET); bx <= Math.floor(x1 / BUCKET); bx++)
      for (let by = Math.floor(y0 / BUCKET); by <= Math.floor(y1 / BUCKET); by++) {
        const key = Occupancy.#key(bx, by);
        let s = this.#slot(key);
        if (this.#keys[s] === Occupancy.#EMPTY) {
          if (2 * (this.#used + 1) > this.#keys.length) {
            this.#grow();
            s = this.#slot(key);
          }
          this.#keys[s] = key;
          this.#heads[s] = -1;
          this.#used++;
        }
        const e = this.#entries++;
        if (e >= this.#entryRect.length) {
          const rects = new Int32Array(2 * this.#entryRect.length);
          rects.set(this.#entryRect);
          this.#entryRect = rects;
          const next = new Int32Array(2 * this.#entryNext.length);
          next.set(this.#entryNext);
          this.#entryNext = next;
        }
        this.#entryRect[e] = index;
        this.#entryNext[e] = this.#heads[s];
        this.#heads[s] = e;
      }
  }

  // The rectangles that overlap x0..x1 × y0..y1 (open intervals): whether any does, and their
  // largest right and bottom edges.
  #probe(x0: number, y0: number, x1: number, y1: number): boolean {
    const serial = ++this.#serial;
    const c = this.#coords;
    const stamp = this.#stamp;
    const keys = this.#keys;
    const entryRect = this.#entryRect;
    const entryNext = this.#entryNext;
    let found = 0;
    let right = -Infinity;
    let bottom = -Infinity;
    for (let bx = Math.floor(x0 / BUCKET); bx <= Math.floor(x1 / BUCKET); bx++)
      for (let by = Math.floor(y0 / BUCKET); by <= Math.floor(y1 / BUCKET); by++) {
        const s = this.#slot(Occupancy.#key(bx, by));
        if (keys[s] === Occupancy.#EMPTY) continue;
        for (let e = this.#heads[s]; e >= 0; e = entryNext[e]) {
          const i = entryRect[e];
          if (stamp[i] === serial) continue;
          stamp[i] = serial;
          if (c[4 * i] < x1 && x0 < c[4 * i + 2] && c[4 * i + 1] < y1 && y0 < c[4 * i + 3]) {
            found++;
            if (c[4 * i + 2] > right) right = c[4 * i + 2];
            if (c[4 * i + 3] > bottom) bottom = c[4 * i + 3];
          }
        }
      }
    this.#found = found;
    this.#right = right;
    this.#bottom = bottom;
    return found > 0;
  }

  #blocked(x: number, y: number, h: number): boolean {
    return this.#probe(x - MARGIN, y - MARGIN, x + CARD_WIDTH + MARGIN, y + h + MARGIN);
  }

  // The nearest free place of a card of height h at p: p itself when the card, grown by the
  // margin, overlaps nothing; else moved right or down past what it overlaps, whichever moves
  // it less, and on along that axis until it is free.
  nearestFree(p: Point, h: number): Point {
    if (!this.#blocked(p.x, p.y, h)) return p;
    const right = this.#right + MARGIN;
    const below = this.#bottom + MARGIN;
    const horizontal = Math.abs(right - p.x) <= Math.abs(below - p.y);
    let x = horizontal ? right : p.x;
    let y = horizontal ? p.y : below;
    while (this.#blocked(x, y, h)) {
      if (horizontal) x = this.#right + MARGIN;
      else y = this.#bottom + MARGIN;
    }
    return { x, y };
  }
}

export function resolvePositions(
  layout: ReadonlyMap<string, Point>,
  heights: Heights,
  confirmed: ReadonlyMap<string, Point>,
  questionParents: ReadonlyMap<string, string>,
  suggested: ReadonlyMap<string, Point>,
): Map<string, Point> {
  // The laid-out cards by number in layout order, with their heights; what is placed is kept
  // by number too.
  const n = layout.size;
  const h = floats("resolve.heights", n);
  const held = Places.held(layout);
  let ids: readonly string[];
  let at: readonly Point[];
  if (held) ({ ids, points: at } = held);
  else {
    const keys: string[] = (ids = new Array(n));
    const points: Point[] = (at = new Array(n));
    let k = 0;
    // forEach walks the entries without an iterator.
    layout.forEach((p, id) => {
      keys[k] = id;
      points[k] = p;
      k++;
    });
  }
  const numbering = numberingFor(layout, ids);
  h.fill(DEFAULT_HEIGHT, 0, n);
  eachNumbered(heights, numbering, (i, v) => (h[i] = v ?? DEFAULT_HEIGHT));
  const placed: (Point | undefined)[] = new Array(n).fill(undefined);
  const placementOrder = ints("resolve.order", n);
  let placedCount = 0;
  const occupied = new Occupancy(n, true);
  const put = (i: number, p: Point) => {
    placed[i] = p;
    placementOrder[placedCount++] = i;
    occupied.addRect(p.x, p.y, p.x + CARD_WIDTH, p.y + h[i]);
  };
  const free = (i: number, p: Point) => put(i, occupied.nearestFree(p, h[i]));
  // The laid-out parent each question card waits for, else -1: found from the question cards'
  // own entries, which are few, rather than by looking up every card.
  const parentNumber = ints("resolve.parent", n).fill(-1, 0, n);
  questionParents.forEach((parent, id) => {
    const i = numbering.indexOf(id);
    if (i !== undefined && parent !== id) parentNumber[i] = numbering.indexOf(parent) ?? -1;
  });
  const parentOf = (i: number): number => parentNumber[i];
  confirmed.forEach((p, id) => {
    const i = numbering.indexOf(id);
    if (i !== undefined) put(i, p);
  });
  // The question cards waiting for each parent, in layout order (first, next, last by number),
  // and the parents in the order they were first waited for.
  const firstWaiting = ints("resolve.firstWaiting", n).fill(-1, 0, n);
  const lastWaiting = ints("resolve.lastWaiting", n);
  const nextWaiting = ints("resolve.nextWaiting", n);
  const waitedFor = ints("resolve.waitedFor", n);
  let parents = 0;
  for (let i = 0; i < n; i++) {
    if (placed[i]) continue;
    const parent = parentOf(i);
    if (parent >= 0) {
      nextWaiting[i] = -1;
      if (firstWaiting[parent] < 0) {
        firstWaiting[parent] = i;
        waitedFor[parents++] = parent;
      } else nextWaiting[lastWaiting[parent]] = i;
      lastWaiting[parent] = i;
    } else if (suggested.size === 0 || !suggested.has(ids[i])) free(i, at[i]);
  }
  suggested.forEach((p, id) => {
    const i = numbering.indexOf(id);
    if (i !== undefined && !placed[i] && parentOf(i) < 0) free(i, p);
  });
  // The waiting question cards of every card placed from placementOrder[from] on, beside it;
  // a parent's list is taken once.
  const placeQuestions = (from: number) => {
    for (let j = from; j < placedCount; j++) {
      const parent = placementOrder[j];
      let q = firstWaiting[parent];
      if (q < 0) continue;
      firstWaiting[parent] = -1;
      const p = placed[parent]!;
      for (; q >= 0; q = nextWaiting[q]) if (!placed[q]) free(q, { x: p.x + CARD_WIDTH + QUESTION_OFFSET, y: p.y });
    }
  };
  placeQuestions(0);
  // Cards still waiting (their parent never placed, as in a cycle of questions): at their
  // layout place, each followed by its own waiting question cards.
  for (let w = 0; w < parents; w++)
    for (let q = firstWaiting[waitedFor[w]] < 0 ? -1 : firstWaiting[waitedFor[w]]; q >= 0; q = nextWaiting[q]) {
      if (placed[q]) continue;
      const from = placedCount;
      free(q, at[q]);
      placeQuestions(from);
    }
  if (placedCount === n) return new Places(placed as Point[], numbering);
  const out = new Map<string, Point>();
  for (let i = 0; i < n; i++) {
    const p = placed[i];
    if (p) out.set(ids[i], p);
  }
  return out;
}

// ---- connections after resolution ----

export function relinkMovedConnections(
  connections: readonly LayoutConnection[],
  layout: ReadonlyMap<string, Point>,
  final: ReadonlyMap<string, Point>,
  heights: Heights,
): LayoutConnection[] {
  const h = (id: string) => heights.get(id) ?? RELINK_HEIGHT;
  // The places of both maps by number, when they hold the same cards in the same order (as a
  // resolution that placed every card leaves them): then each line looks up its ends once.
  const n = final.size;
  const fx = floats("relink.fx", n);
  const fy = floats("relink.fy", n);
  const lx = floats("relink.lx", n);
  const ly = floats("relink.ly", n);
  const ids = keysInOrder(final, fx, fy);
  const numbering = layout.size === n ? numberingOf(final, ids) : undefined;
  let aligned = numbering !== undefined;
  let k = 0;
  if (aligned)
    layout.forEach((p, id) => {
      if (id !== ids[k]) aligned = false;
      lx[k] = p.x;
      ly[k] = p.y;
      k++;
    });
  if (aligned) {
    const out: LayoutConnection[] = new Array(connections.length);
    // Both maps number their keys alike, so the ends hinted for the layout's lines stand for
    // the final places too, and the ends found here for the lines kept.
    const hinted = hintedEnds(connections);
    const ends = hintEnds(out, "relinked", connections.length);
    let count = 0;
    for (let j = 0; j < connections.length; j++) {
      const c = connections[j];
      let s: number | undefined = hinted ? hinted[2 * j] : -1;
      let t: number | undefined = hinted ? hinted[2 * j + 1] : -1;
      if (!(s >= 0 && s < n && ids[s] === c.source)) s = numbering!.indexOf(c.source);
      if (!(t >= 0 && t < n && ids[t] === c.target)) t = numbering!.indexOf(c.target);
      if (s === undefined || t === undefined) continue;
      ends[2 * count] = s;
      ends[2 * count + 1] = t;
      out[count++] = lx[s] === fx[s] && ly[s] === fy[s] && lx[t] === fx[t] && ly[t] === fy[t] ? c : relinked(c, fx[s], fy[s], fx[t], fy[t], h);
    }
    out.length = count;
    return out;
  }
  const out: LayoutConnection[] = [];
  const same = (id: string) => {
    const a = layout.get(id);
    const b = final.get(id);
    return !!a && !!b && a.x === b.x && a.y === b.y;
  };
  for (const c of connections) {
    const s = final.get(c.source);
    const t = final.get(c.target);
    if (!s || !t) continue;
    if (same(c.source) && same(c.target)) out.push(c);
    else out.push(relinked(c, s.x, s.y, t.x, t.y, h));
  }
  return out;
}

// A plain line between the final places of a line's ends.
function relinked(c: LayoutConnection, sx: number, sy: number, tx: number, ty: number, h: (id: string) => number): LayoutConnection {
  const axis: Axis = Math.abs(tx - sx) >= CARD_WIDTH ? "x" : "y";
  const reverse = axis === "x" ? tx < sx : ty < sy;
  let lane: number;
  if (axis === "x") lane = ((sx <= tx ? sx : tx) + CARD_WIDTH + (sx <= tx ? tx : sx)) / 2 - sx;
  else lane = sy <= ty ? (sy + h(c.source) + ty) / 2 - sy : (ty + h(c.target) + sy) / 2 - sy;
  return { source: c.source, target: c.target, axis, lane, ordered: c.ordered, ...(reverse ? { reverse: true } : {}) };
}

// ---- branch layout ----

export function layoutBranch(
  project: Project,
  graph: MapGraph,
  current: ReadonlyMap<string, Point>,
  heights: Heights,
  root: string,
  ids: readonly string[],
  preset: number,
): Map<string, Point> | null {
  const at = current.get(root);
  const inBranch = new Set(ids);
  if (!at || inBranch.size < 2) return null;
  const sub: Project = { ...project, rootCardId: root, cards: project.cards.filter((c) => inBranch.has(c.id)) };
  const edges = new Map<string, string[]>();
  for (const id of inBranch) edges.set(id, (graph.edges.get(id) ?? []).filter((k) => inBranch.has(k) && k !== root));
  const subGraph: MapGraph = { edges, roots: [root], levels: new Map(), parents: new Map() };
  const laid = layoutMap(sub, subGraph, heights, preset).positions;
  const resolved = resolvePositions(laid, heights, new Map(), new Map(), new Map());
  const origin = resolved.get(root)!;
  const moved = new Map<string, Point>();
  for (const [id, p] of resolved) moved.set(id, { x: p.x - origin.x + at.x, y: p.y - origin.y + at.y });
  const h = (id: string) => heights.get(id) ?? DEFAULT_HEIGHT;
  const rects = [...moved].map(([id, p]) => ({ x0: p.x, y0: p.y, x1: p.x + CARD_WIDTH, y1: p.y + h(id) }));
  const bbox = boundsOf(rects);
  const obstacles: Rect[] = [];
  for (const [id, p] of current) if (!inBranch.has(id)) obstacles.push({ x0: p.x, y0: p.y, x1: p.x + CARD_WIDTH, y1: p.y + h(id) });
  const near = (a: Rect, b: Rect) => a.x0 < b.x1 + MARGIN && b.x0 < a.x1 + MARGIN && a.y0 < b.y1 + MARGIN && b.y0 < a.y1 + MARGIN;
  const colliding = (dx: number, dy: number) =>
    obstacles.filter((o) => {
      const shifted = { x0: o.x0 - dx, y0: o.y0 - dy, x1: o.x1 - dx, y1: o.y1 - dy };
      return near(shifted, bbox) && rects.some((r) => near(shifted, r));
    });
  const acceptable = (dx: number, dy: number) =>
    colliding(dx, dy).length === 0 &&
    [...moved.values()].every((p) => Math.abs(Math.round(p.x + dx)) <= POSITION_LIMIT && Math.abs(Math.round(p.y + dy)) <= POSITION_LIMIT);
  const result = (dx: number, dy: number) => {
    const out = new Map<string, Point>();
    for (const [id, p] of moved) out.set(id, { x: Math.round(p.x + dx), y: Math.round(p.y + dy) });
    return out;
  };
  const first = colliding(0, 0);
  if (first.length === 0) return acceptable(0, 0) ? result(0, 0) : null;
  const shiftsBeyond = (b: Rect) => [
    { dx: b.x1 + MARGIN - bbox.x0, dy: 0 },
    { dx: 0, dy: b.y1 + MARGIN - bbox.y0 },
    { dx: b.x0 - MARGIN - bbox.x1, dy: 0 },
    { dx: 0, dy: b.y0 - MARGIN - bbox.y1 },
  ];
  const candidates = [...shiftsBeyond(boundsOf(first)), ...shiftsBeyond(boundsOf(obstacles))]
    .map((s, i) => ({ ...s, i }))
    .sort((a, b) => Math.abs(a.dx) + Math.abs(a.dy) - (Math.abs(b.dx) + Math.abs(b.dy)) || a.i - b.i);
  for (const c of candidates) if (acceptable(c.dx, c.dy)) return result(c.dx, c.dy);
  return null;
}

function boundsOf(rects: readonly Rect[]): Rect {
  let x0 = Infinity;
  let y0 = Infinity;
  let x1 = -Infinity;
  let y1 = -Infinity;
  for (const r of rects) {
    x0 = Math.min(x0, r.x0);
    y0 = Math.min(y0, r.y0);
    x1 = Math.max(x1, r.x1);
    y1 = Math.max(y1, r.y1);
  }
  return { x0, y0, x1, y1 };
}
