// The lines between placed cards: orthogonal tree and sequence lines with lanes and spread
// ports, dashed related lines routed around cards, and curved relation lines.

import type { Card, Project, Relation } from "../../api";
import { bodyCardLinks, type MapGraph } from "../mapGraph";
import { CARD_WIDTH as WIDTH, DEFAULT_HEIGHT as HEIGHT, tracePoints, type Axis, type Heights, type LayoutConnection, type Point } from "./layout";

// The card sizes as constants of this module: the hot loops below then read no binding of
// another module (which a module loader may serve through an accessor).
const CARD_WIDTH: number = WIDTH;
const DEFAULT_HEIGHT: number = HEIGHT;
const trace = tracePoints;

export type Side = "top" | "bottom" | "left" | "right";

export interface Bounds {
  x0: number;
  y0: number;
  x1: number;
  y1: number;
}

export interface ConnectionPath {
  connection: LayoutConnection;
  points: Point[];
  bounds: Bounds;
}

export interface DiagramPath {
  source: string;
  target: string;
  relation: Relation;
  axis: Axis;
  start: Point;
  end: Point;
}

export interface MapPaths {
  connectionPaths: ConnectionPath[];
  relatedPaths: Point[][];
  diagramPaths: DiagramPath[];
}

const PORT_SPACING = 32;
const ALIGN_WINDOW = 48;
const RELATED_CLEARANCE = 12;
const RELATED_CANDIDATES = 40;

export function relatedPairs(project: Project, graph: MapGraph): [string, string][] {
  const ids = new Set(project.cards.map((c) => c.id));
  const listers = new Map<string, Set<string>>();
  for (const c of project.cards) for (const k of c.children ?? []) (listers.get(k) ?? listers.set(k, new Set()).get(k)!).add(c.id);
  const seen = new Set<string>();
  const out: [string, string][] = [];
  for (const c of project.cards) {
    if (!c.children) continue;
    const own = new Set(c.children);
    for (const link of bodyCardLinks(c.body)) {
      if (!ids.has(link) || link === c.id || own.has(link) || listers.get(c.id)?.has(link)) continue;
      const key = c.id < link ? `${c.id}\u0000${link}` : `${link}\u0000${c.id}`;
      if (seen.has(key)) continue;
      seen.add(key);
      out.push([c.id, link]);
    }
  }
  void graph;
  return out;
}

function dedupe(points: Point[]): Point[] {
  const out: Point[] = [];
  for (const p of points) {
    const last = out[out.length - 1];
    if (!last || last.x !== p.x || last.y !== p.y) out.push(p);
  }
  return out;
}

export function boundsOfPoints(points: readonly Point[]): Bounds {
  let x0 = Infinity;
  let y0 = Infinity;
  let x1 = -Infinity;
  let y1 = -Infinity;
  for (const p of points) {
    if (p.x < x0) x0 = p.x;
    if (p.y < y0) y0 = p.y;
    if (p.x > x1) x1 = p.x;
    if (p.y > y1) y1 = p.y;
  }
  return { x0, y0, x1, y1 };
}

// The world points of one connection; `startPort` replaces the start point, `endPort` the
// entry coordinate along the target's side.
let scratch: Float64Array = new Float64Array(16);
export function connectionPoints(c: LayoutConnection, s: Point, t: Point, sh: number, th: number, startPort?: Point, endPort?: Point): Point[] {
  const room = 2 * ((c.path?.bends.length ?? 0) + 4);
  if (scratch.length < room) scratch = new Float64Array(room);
  const count = trace(c, s.x, s.y, t.x, t.y, sh, th, scratch, startPort, endPort);
  const pts: Point[] = [];
  for (let i = 0; i < count; i++) pts.push({ x: scratch[2 * i], y: scratch[2 * i + 1] });
  return pts;
}


// Sides as numbers in the hot path, in this order.
const SIDES: readonly Side[] = ["top", "bottom", "left", "right"];
const TOP = 0;
const BOTTOM = 1;
const LEFT = 2;
const RIGHT = 3;


// The side a tree line leaves its source from; it enters the target from the facing side (the
// top for a fixed path).
function exitSide(c: LayoutConnection): number {
  if (c.path) return SIDES.indexOf(c.path.exit);
  if (c.axis === "x") return c.branchTurn !== undefined ? BOTTOM : c.reverse ? LEFT : RIGHT;
  return c.branchTurn !== undefined ? RIGHT : c.reverse ? TOP : BOTTOM;
}


export function relationAxis(s: Point, sh: number, t: Point, th: number): Axis {
  return Math.abs(t.x - s.x) >= CARD_WIDTH || Math.abs(t.y + th / 2 - (s.y + sh / 2)) < (sh + th) / 2 ? "x" : "y";
}

export function mapPaths(
  cards: readonly Card[],
  connections: readonly LayoutConnection[],
  related: readonly [string, string][],
  positions: ReadonlyMap<string, Point>,
  visible: Heights,
  full: Heights,
): MapPaths {
  // The placed cards by number, with their places and heights: the ports below are numbers
  // in arrays, so that routing a large map allocates little and looks nothing up twice.
  const index = new Map<string, number>();
  const px: number[] = [];
  const py: number[] = [];
  const vh: number[] = [];
  for (const [id, p] of positions) {
    index.set(id, px.length);
    px.push(p.x);
    py.push(p.y);
    vh.push(visible.get(id) ?? DEFAULT_HEIGHT);
  }
  const n = px.length;
  // Ports: the card, the side, the card at the other end and the offset along the side; a
  // port's number is its insertion order.
  const portCard: number[] = [];
  const portSide: number[] = [];
  const portOther: number[] = [];
  const portOffset: number[] = [];
  const port = (card: number, side: number, other: number, offset: number): number => {
    portCard.push(card);
    portSide.push(side);
    portOther.push(other);
    portOffset.push(offset);
    return portCard.length - 1;
  };
  const offsetOf = (c: LayoutConnection | null, side: number, h: number, start: boolean) =>
    side === TOP || side === BOTTOM ? CARD_WIDTH / 2 + (start && c?.exitOffset ? c.exitOffset : 0) : h / 2;
  const conns: LayoutConnection[] = [];
  const connStart: number[] = [];
  for (const c of connections) {
    const s = index.get(c.source);
    const t = index.get(c.target);
    if (s === undefined || t === undefined) continue;
    const sa = exitSide(c);
    const sb = c.path ? TOP : c.axis === "x" ? (c.reverse ? RIGHT : LEFT) : c.reverse ? BOTTOM : TOP;
    conns.push(c);
    connStart.push(port(s, sa, t, offsetOf(c, sa, vh[s], true)));
    port(t, sb, s, offsetOf(c, sb, vh[t], false));
  }
  const relatedStart: number[] = [];
  for (const [a, b] of related) {
    const s = index.get(a);
    const t = index.get(b);
    if (s === undefined || t === undefined) continue;
    relatedStart.push(port(s, TOP, t, CARD_WIDTH / 2));
    port(t, TOP, s, CARD_WIDTH / 2);
  }
  const relations: { source: string; target: string; relation: Relation; axis: Axis; start: number }[] = [];
  for (const card of cards) {
    const s = index.get(card.id);
    if (s === undefined || !card.relations) continue;
    for (const r of card.relations) {
      const t = index.get(r.target);
      if (t === undefined || r.target === card.id) continue;
      const axis = relationAxis({ x: px[s], y: py[s] }, vh[s], { x: px[t], y: py[t] }, vh[t]);
      const [a, b] = axis === "x" ? (px[t] >= px[s] ? [RIGHT, LEFT] : [LEFT, RIGHT]) : py[t] >= py[s] ? [BOTTOM, TOP] : [TOP, BOTTOM];
      const start = port(s, a, t, offsetOf(null, a, vh[s], true));
      port(t, b, s, offsetOf(null, b, vh[t], false));
      relations.push({ source: card.id, target: r.target, relation: r, axis, start });
    }
  }
  // The ports of each side of each card (group card × 4 + side), in insertion order.
  const ports = portCard.length;
  const groupOf = (q: number) => 4 * portCard[q] + portSide[q];
  const groupStart = new Int32Array(4 * n + 1);
  for (let q = 0; q < ports; q++) groupStart[groupOf(q) + 1]++;
  for (let g = 0; g < 4 * n; g++) groupStart[g + 1] += groupStart[g];
  const members = new Int32Array(ports);
  const fill = groupStart.slice(0, 4 * n);
  for (let q = 0; q < ports; q++) members[fill[groupOf(q)]++] = q;
  const length = (card: number, side: number) => (side === TOP || side === BOTTOM ? CARD_WIDTH : vh[card]);
  // Spread every side's ports evenly, in the order of the cards at their other ends; note the
  // spread of each side before any alignment.
  const lowest = new Float64Array(4 * n);
  const highest = new Float64Array(4 * n);
  for (let g = 0; g < 4 * n; g++) {
    const from = groupStart[g];
    const to = groupStart[g + 1];
    if (to - from === 0) continue;
    if (to - from >= 2) {
      const card = g >> 2;
      const side = g & 3;
      const horizontal = side === TOP || side === BOTTOM;
      const centre = (o: number) => (horizontal ? px[o] + CARD_WIDTH / 2 : py[o] + vh[o] / 2);
      const list = Array.from(members.subarray(from, to));
      list.sort((a, b) => centre(portOther[a]) - centre(portOther[b]) || portOffset[a] - portOffset[b] || a - b);
      const side_ = length(card, side);
      const margin = Math.min(20, 0.2 * side_);
      const spacing = Math.min((side_ - 2 * margin) / (list.length - 1), PORT_SPACING);
      const first = side_ / 2 - (spacing * (list.length - 1)) / 2;
      list.forEach((q, i) => (portOffset[q] = first + i * spacing));
    }
    let lo = Infinity;
    let hi = -Infinity;
    for (let m = from; m < to; m++) {
      const o = portOffset[members[m]];
      if (o < lo) lo = o;
      if (o > hi) hi = o;
    }
    lowest[g] = lo;
    highest[g] = hi;
  }
  // Align facing ports that almost meet, so a straight line joins them.
  const aligned = new Uint8Array(4 * n);
  conns.forEach((c, i) => {
    const a = connStart[i];
    const b = a + 1;
    const as = portSide[a];
    const bs = portSide[b];
    const facing = (as === RIGHT && bs === LEFT) || (as === LEFT && bs === RIGHT) || (as === BOTTOM && bs === TOP) || (as === TOP && bs === BOTTOM);
    const ga = groupOf(a);
    const gb = groupOf(b);
    if (!facing || aligned[ga] || aligned[gb]) return;
    const s = portCard[a];
    const t = portCard[b];
    const horizontalSide = as === TOP || as === BOTTOM;
    const exitFaces =
      as === RIGHT ? px[t] >= px[s] + CARD_WIDTH : as === LEFT ? px[t] + CARD_WIDTH <= px[s] : as === BOTTOM ? py[t] >= py[s] + vh[s] : py[t] + vh[t] <= py[s];
    if (!exitFaces) return;
    const pa = (horizontalSide ? px[s] : py[s]) + portOffset[a];
    const pb = (horizontalSide ? px[t] : py[t]) + portOffset[b];
    if (Math.abs(pa - pb) > ALIGN_WINDOW) return;
    const range = (q: number, at: number, g: number) => {
      const side = length(portCard[q], portSide[q]);
      const margin = Math.min(20, 0.2 * side);
      return [at - (lowest[g] - margin), at + (side - margin - highest[g])] as const;
    };
    const ra = range(a, pa, ga);
    const rb = range(b, pb, gb);
    const lo = Math.max(ra[0], rb[0]);
    const hi = Math.min(ra[1], rb[1]);
    if (lo > hi) return;
    const target = Math.max(lo, Math.min(hi, (pa + pb) / 2));
    for (const [g, at] of [
      [ga, pa],
      [gb, pb],
    ] as const) {
      const delta = target - at;
      for (let m = groupStart[g]; m < groupStart[g + 1]; m++) portOffset[members[m]] += delta;
      aligned[g] = 1;
    }
  });
  // The two ports of each line, written into two points the tracing reads at once.
  const from: Point = { x: 0, y: 0 };
  const to: Point = { x: 0, y: 0 };
  const portPoint = (q: number, out: Point) => {
    const k = portCard[q];
    const side = portSide[q];
    const o = portOffset[q];
    out.x = side === LEFT ? px[k] : side === RIGHT ? px[k] + CARD_WIDTH : px[k] + o;
    out.y = side === TOP ? py[k] : side === BOTTOM ? py[k] + vh[k] : py[k] + o;
    return out;
  };
  const connectionPaths: ConnectionPath[] = conns.map((c, i) => {
    const s = portCard[connStart[i]];
    const t = portCard[connStart[i] + 1];
    const points = connectionPoints(c, positions.get(c.source)!, positions.get(c.target)!, vh[s], vh[t], portPoint(connStart[i], from), portPoint(connStart[i] + 1, to));
    return { connection: c, points, bounds: boundsOfPoints(points) };
  });
  let relatedPaths: Point[][] = [];
  if (relatedStart.length > 0) {
    // Around every placed card at its full height.
    const x0 = Float64Array.from(px);
    const y0 = Float64Array.from(py);
    const x1 = new Float64Array(n);
    const y1 = new Float64Array(n);
    let k = 0;
    for (const id of positions.keys()) {
      x1[k] = px[k] + CARD_WIDTH;
      y1[k] = py[k] + (full.get(id) ?? DEFAULT_HEIGHT);
      k++;
    }
    const route = routerOf(x0, y0, x1, y1);
    relatedPaths = relatedStart.map((q) => route(portPoint(q, { x: 0, y: 0 }), portPoint(q + 1, { x: 0, y: 0 })));
  }
  const diagramPaths: DiagramPath[] = relations.map((r) => ({
    source: r.source,
    target: r.target,
    relation: r.relation,
    axis: r.axis,
    start: portPoint(r.start, { x: 0, y: 0 }),
    end: portPoint(r.start + 1, { x: 0, y: 0 }),
  }));
  return { connectionPaths, relatedPaths, diagramPaths };
}


const STRIP = 512;

// The rectangles of one strip of the plane (numbers into the rectangle list), sorted by their
// start along the strip, with the longest extent among them: the ones a segment along the strip
// may cross start within that extent before the segment's end.
interface Strip {
  starts: number[];
  members: number[];
  longest: number;
}

// Strips of rows (horizontal) or of columns, each rectangle in every strip it touches.
function strips(lo: Float64Array, hi: Float64Array, along0: Float64Array, along1: Float64Array): Map<number, Strip> {
  const n = lo.length;
  const order: number[] = [];
  for (let i = 0; i < n; i++) order.push(i);
  order.sort((a, b) => along0[a] - along0[b] || a - b);
  const out = new Map<number, Strip>();
  for (let o = 0; o < n; o++) {
    const i = order[o];
    for (let k = Math.floor(lo[i] / STRIP); k <= Math.floor(hi[i] / STRIP); k++) {
      let strip = out.get(k);
      if (!strip) out.set(k, (strip = { starts: [], members: [], longest: 0 }));
      strip.starts.push(along0[i]);
      strip.members.push(i);
      if (along1[i] - along0[i] > strip.longest) strip.longest = along1[i] - along0[i];
    }
  }
  return out;
}

// The first index whose value is at least `v` (`strict`: greater than `v`).
function bound(sorted: ArrayLike<number>, v: number, strict = false): number {
  let lo = 0;
  let hi = sorted.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (strict ? sorted[mid] <= v : sorted[mid] < v) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The distinct values, in increasing order.
function uniqueSorted(values: Float64Array): Float64Array {
  values.sort();
  let kept = 0;
  for (let i = 0; i < values.length; i++) if (i === 0 || values[i] !== values[kept - 1]) values[kept++] = values[i];
  return values.subarray(0, kept);
}

// The cheapest `count` channel coordinates on one axis for a pair of raised ports at `a` and
// `b` on it, by cost and then by coordinate: every channel between them costs the same (the
// least), one outside costs twice its distance from the nearer port more. The channels are
// those of the sorted list, the ports and their mean.
function channelsByCost(sorted: Float64Array, a: number, b: number, count: number): number[] {
  const lo = Math.min(a, b);
  const hi = Math.max(a, b);
  // Between the ports, in increasing order, with the ports and their mean among them.
  const between = [lo, (a + b) / 2, hi];
  for (let i = bound(sorted, lo); i < sorted.length && sorted[i] <= hi && between.length < count + 3; i++) between.push(sorted[i]);
  between.sort((p, q) => p - q);
  const out: number[] = [];
  for (const v of between) if (out.length === 0 || v !== out[out.length - 1]) out.push(v);
  if (out.length > count) out.length = count;
  // Then outwards on both sides, the nearer first (the lower one on a tie).
  let below = bound(sorted, lo) - 1;
  let above = bound(sorted, hi, true);
  while (out.length < count && (below >= 0 || above < sorted.length)) {
    const down = below >= 0 ? lo - sorted[below] : Infinity;
    const up = above < sorted.length ? sorted[above] - hi : Infinity;
    out.push(down <= up ? sorted[below--] : sorted[above++]);
  }
  return out;
}

// The router of related lines around a set of card rectangles, indexed once for every line.
export function relatedRouter(rects: readonly Bounds[]): (a: Point, b: Point) => Point[] {
  const n = rects.length;
  const x0 = new Float64Array(n);
  const y0 = new Float64Array(n);
  const x1 = new Float64Array(n);
  const y1 = new Float64Array(n);
  rects.forEach((r, i) => {
    x0[i] = r.x0;
    y0[i] = r.y0;
    x1[i] = r.x1;
    y1[i] = r.y1;
  });
  return routerOf(x0, y0, x1, y1);
}

// The router over rectangles given as four arrays of their edges.
function routerOf(x0: Float64Array, y0: Float64Array, x1: Float64Array, y1: Float64Array): (a: Point, b: Point) => Point[] {
  const n = x0.length;
  const ys = new Float64Array(2 * n);
  const xs = new Float64Array(2 * n);
  for (let i = 0; i < n; i++) {
    ys[2 * i] = y0[i] - RELATED_CLEARANCE;
    ys[2 * i + 1] = y1[i] + RELATED_CLEARANCE;
    xs[2 * i] = x0[i] - RELATED_CLEARANCE;
    xs[2 * i + 1] = x1[i] + RELATED_CLEARANCE;
  }
  const channelYs = uniqueSorted(ys);
  const channelXs = uniqueSorted(xs);
  const rows = strips(y0, y1, x0, x1);
  const columns = strips(x0, x1, y0, y1);
  // Whether an axis-parallel segment crosses any rectangle: only those of its strip that start
  // close enough are tried.
  const blocked = (a: Point, b: Point): boolean => {
    const horizontal = a.y === b.y;
    const strip = (horizontal ? rows : columns).get(Math.floor((horizontal ? a.y : a.x) / STRIP));
    if (!strip) return false;
    const from = horizontal ? Math.min(a.x, b.x) : Math.min(a.y, b.y);
    const to = horizontal ? Math.max(a.x, b.x) : Math.max(a.y, b.y);
    for (let i = bound(strip.starts, from - strip.longest); i < strip.starts.length && strip.starts[i] < to; i++) {
      const r = strip.members[i];
      // Through the inside of the rectangle (open intervals), as the segment's ends lie.
      if (horizontal ? y0[r] < a.y && a.y < y1[r] && from < x1[r] && x0[r] < to : x0[r] < a.x && a.x < x1[r] && from < y1[r] && y0[r] < to) return true;
    }
    return false;
  };
  return (a, b) => {
    const ra = { x: a.x, y: a.y - RELATED_CLEARANCE };
    const rb = { x: b.x, y: b.y - RELATED_CLEARANCE };
    // Horizontal channels (ys) and vertical ones (xs), each list by cost and coordinate, merged
    // by cost with the horizontal first on equal cost.
    const hCost = (y: number) => Math.abs(ra.y - y) + Math.abs(ra.x - rb.x) + Math.abs(rb.y - y);
    const vCost = (x: number) => Math.abs(ra.x - x) + Math.abs(ra.y - rb.y) + Math.abs(rb.x - x);
    const h = channelsByCost(channelYs, ra.y, rb.y, RELATED_CANDIDATES);
    const v = channelsByCost(channelXs, ra.x, rb.x, RELATED_CANDIDATES);
    for (let tried = 0, i = 0, j = 0; tried < RELATED_CANDIDATES && (i < h.length || j < v.length); tried++) {
      const horizontal = j >= v.length || (i < h.length && hCost(h[i]) <= vCost(v[j]));
      const at = horizontal ? h[i++] : v[j++];
      const segs = horizontal ? [ra, { x: ra.x, y: at }, { x: rb.x, y: at }, rb] : [ra, { x: at, y: ra.y }, { x: at, y: rb.y }, rb];
      let clear = true;
      for (let k = 0; k + 1 < segs.length && clear; k++) if (blocked(segs[k], segs[k + 1])) clear = false;
      if (clear) return dedupe([a, ...segs, b]);
    }
    return [a, ra, rb, b];
  };
}

// A related line: up from both ports, then through one horizontal or vertical channel that
// crosses no card; the straight line when no cheap channel is free.
export function routeRelated(a: Point, b: Point, rects: readonly Bounds[]): Point[] {
  return relatedRouter(rects)(a, b);
}

// The two control points of a relation's cubic curve.
export function relationCurve(start: Point, end: Point, axis: Axis): [Point, Point] {
  if (axis === "x") {
    const mx = (start.x + end.x) / 2;
    return [
      { x: mx, y: start.y },
      { x: mx, y: end.y },
    ];
  }
  const my = (start.y + end.y) / 2;
  return [
    { x: start.x, y: my },
    { x: end.x, y: my },
  ];
}
