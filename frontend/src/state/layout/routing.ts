// The lines between placed cards: orthogonal tree and sequence lines with lanes and spread
// ports, dashed related lines routed around cards, and curved relation lines.

import type { Card, Project, Relation } from "../../api";
import { bodyCardLinks, type MapGraph } from "../mapGraph";
import { CARD_WIDTH as WIDTH, DEFAULT_HEIGHT as HEIGHT, bytes, eachNumbered, floats, hintedEnds, ints, keysInOrder, numberingFor, tracePoints, type Axis, type Heights, type LayoutConnection, type Point } from "./layout";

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
  // in working arrays, so that routing a large map allocates little beyond its paths and looks
  // nothing up twice.
  const n = positions.size;
  const px = floats("paths.x", n);
  const py = floats("paths.y", n);
  const vh = floats("paths.visible", n);
  const ids = keysInOrder(positions, px, py);
  // The numbers of a layout's or a resolution's places are known already.
  const numbering = numberingFor(positions, ids);
  vh.fill(DEFAULT_HEIGHT, 0, n);
  eachNumbered(visible, numbering, (i, h) => (vh[i] = h ?? DEFAULT_HEIGHT));
  // Ports: the card, the side, the card at the other end and the offset along the side; a
  // port's number is its insertion order, the two ports of a line one after the other.
  let most = 2 * (connections.length + related.length);
  for (const card of cards) if (card.relations) most += 2 * card.relations.length;
  const portCard = ints("paths.portCard", most);
  const portSide = bytes("paths.portSide", most);
  const portOther = ints("paths.portOther", most);
  const portOffset = floats("paths.portOffset", most);
  let ports = 0;
  const port = (card: number, side: number, other: number, offset: number): number => {
    portCard[ports] = card;
    portSide[ports] = side;
    portOther[ports] = other;
    portOffset[ports] = offset;
    return ports++;
  };
  const offsetOf = (c: LayoutConnection | null, side: number, h: number, start: boolean) =>
    side === TOP || side === BOTTOM ? CARD_WIDTH / 2 + (start && c?.exitOffset ? c.exitOffset : 0) : h / 2;
  const conns: LayoutConnection[] = new Array(connections.length);
  let connCount = 0;
  const connStart = ints("paths.connStart", connections.length);
  // Where the lines' ends stand, as hinted by the layout or the re-linking when these are
  // its lines and places.
  const hinted = hintedEnds(connections);
  for (let j = 0; j < connections.length; j++) {
    const c = connections[j];
    let s: number | undefined = hinted ? hinted[2 * j] : -1;
    let t: number | undefined = hinted ? hinted[2 * j + 1] : -1;
    if (!(s >= 0 && s < n && ids[s] === c.source)) s = numbering.indexOf(c.source);
    if (!(t >= 0 && t < n && ids[t] === c.target)) t = numbering.indexOf(c.target);
    if (s === undefined || t === undefined) continue;
    const sa = exitSide(c);
    const sb = c.path ? TOP : c.axis === "x" ? (c.reverse ? RIGHT : LEFT) : c.reverse ? BOTTOM : TOP;
    connStart[connCount] = port(s, sa, t, offsetOf(c, sa, vh[s], true));
    conns[connCount++] = c;
    port(t, sb, s, offsetOf(c, sb, vh[t], false));
  }
  conns.length = connCount;
  const relatedStart: number[] = [];
  for (const [a, b] of related) {
    const s = numbering.indexOf(a);
    const t = numbering.indexOf(b);
    if (s === undefined || t === undefined) continue;
    relatedStart.push(port(s, TOP, t, CARD_WIDTH / 2));
    port(t, TOP, s, CARD_WIDTH / 2);
  }
  const relations: { source: string; target: string; relation: Relation; axis: Axis; start: number }[] = [];
  for (const card of cards) {
    // Most cards have no relations: those are not looked up.
    if (!card.relations) continue;
    const s = numbering.indexOf(card.id);
    if (s === undefined) continue;
    for (const r of card.relations) {
      const t = numbering.indexOf(r.target);
      if (t === undefined || r.target === card.id) continue;
      const axis = relationAxis({ x: px[s], y: py[s] }, vh[s], { x: px[t], y: py[t] }, vh[t]);
      const [a, b] = axis === "x" ? (px[t] >= px[s] ? [RIGHT, LEFT] : [LEFT, RIGHT]) : py[t] >= py[s] ? [BOTTOM, TOP] : [TOP, BOTTOM];
      const start = port(s, a, t, offsetOf(null, a, vh[s], true));
      port(t, b, s, offsetOf(null, b, vh[t], false));
      relations.push({ source: card.id, target: r.target, relation: r, axis, start });
    }
  }
  // The ports of each side of each card (group card × 4 + side), in insertion order.
  const groups = 4 * n;
  const groupOf = (q: number) => 4 * portCard[q] + portSide[q];
  const groupStart = ints("paths.groupStart", groups + 1).fill(0, 0, groups + 1);
  for (let q = 0; q < ports; q++) groupStart[groupOf(q) + 1]++;
  for (let g = 0; g < groups; g++) groupStart[g + 1] += groupStart[g];
  const members = ints("paths.members", ports);
  const fill = ints("paths.fill", groups);
  fill.set(groupStart.subarray(0, groups));
  for (let q = 0; q < ports; q++) members[fill[groupOf(q)]++] = q;
  const length = (card: number, side: number) => (side === TOP || side === BOTTOM ? CARD_WIDTH : vh[card]);
  // Spread every side's ports evenly, in the order of the cards at their other ends (then by
  // offset, then by insertion); note the spread of each side before any alignment.
  const centre = floats("paths.centre", ports);
  const lowest = floats("paths.lowest", groups);
  const highest = floats("paths.highest", groups);
  for (let g = 0; g < groups; g++) {
    const from = groupStart[g];
    const to = groupStart[g + 1];
    if (to - from === 0) continue;
    if (to - from >= 2) {
      const card = g >> 2;
      const side = g & 3;
      const horizontal = side === TOP || side === BOTTOM;
      for (let m = from; m < to; m++) {
        const o = portOther[members[m]];
        centre[members[m]] = horizontal ? px[o] + CARD_WIDTH / 2 : py[o] + vh[o] / 2;
      }
      sortPorts(members, from, to, centre, portOffset);
      const side_ = length(card, side);
      const margin = Math.min(20, 0.2 * side_);
      const spacing = Math.min((side_ - 2 * margin) / (to - from - 1), PORT_SPACING);
      const first = side_ / 2 - (spacing * (to - from - 1)) / 2;
      for (let m = from; m < to; m++) portOffset[members[m]] = first + (m - from) * spacing;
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
  const aligned = bytes("paths.aligned", groups).fill(0, 0, groups);
  const shift = (g: number, delta: number) => {
    for (let m = groupStart[g]; m < groupStart[g + 1]; m++) portOffset[members[m]] += delta;
    aligned[g] = 1;
  };
  for (let i = 0; i < conns.length; i++) {
    const a = connStart[i];
    const b = a + 1;
    const as = portSide[a];
    const bs = portSide[b];
    const facing = (as === RIGHT && bs === LEFT) || (as === LEFT && bs === RIGHT) || (as === BOTTOM && bs === TOP) || (as === TOP && bs === BOTTOM);
    const ga = groupOf(a);
    const gb = groupOf(b);
    if (!facing || aligned[ga] || aligned[gb]) continue;
    const s = portCard[a];
    const t = portCard[b];
    const horizontalSide = as === TOP || as === BOTTOM;
    const exitFaces =
      as === RIGHT ? px[t] >= px[s] + CARD_WIDTH : as === LEFT ? px[t] + CARD_WIDTH <= px[s] : as === BOTTOM ? py[t] >= py[s] + vh[s] : py[t] + vh[t] <= py[s];
    if (!exitFaces) continue;
    const pa = (horizontalSide ? px[s] : py[s]) + portOffset[a];
    const pb = (horizontalSide ? px[t] : py[t]) + portOffset[b];
    if (Math.abs(pa - pb) > ALIGN_WINDOW) continue;
    // How far each side's ports may move, within its margins.
    const sideA = length(s, as);
    const sideB = length(t, bs);
    const marginA = Math.min(20, 0.2 * sideA);
    const marginB = Math.min(20, 0.2 * sideB);
    const lo = Math.max(pa - (lowest[ga] - marginA), pb - (lowest[gb] - marginB));
    const hi = Math.min(pa + (sideA - marginA - highest[ga]), pb + (sideB - marginB - highest[gb]));
    if (lo > hi) continue;
    const target = Math.max(lo, Math.min(hi, (pa + pb) / 2));
    shift(ga, target - pa);
    shift(gb, target - pb);
  }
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
  // Every line's points go into one array (x, y by point), so that routing a large map makes
  // few objects per line; a line's points are made when first read (drawing reads the bounds of
  // every line, the points of those in view).
  let room = 0;
  for (let i = 0; i < conns.length; i++) room += 2 * ((conns[i].path?.bends.length ?? 0) + 4);
  const sheet = new Sheet(new Float64Array(room), new Int32Array(conns.length + 1));
  const { coords, starts } = sheet;
  let at = 0;
  const connectionPaths: ConnectionPath[] = new Array(conns.length);
  for (let i = 0; i < conns.length; i++) {
    const c = conns[i];
    const s = portCard[connStart[i]];
    const t = portCard[connStart[i] + 1];
    const room = 2 * ((c.path?.bends.length ?? 0) + 4);
    if (scratch.length < room) scratch = new Float64Array(room);
    const count = trace(c, px[s], py[s], px[t], py[t], vh[s], vh[t], scratch, portPoint(connStart[i], from), portPoint(connStart[i] + 1, to));
    let x0 = Infinity;
    let y0 = Infinity;
    let x1 = -Infinity;
    let y1 = -Infinity;
    starts[i] = at;
    for (let j = 0; j < count; j++) {
      const x = scratch[2 * j];
      const y = scratch[2 * j + 1];
      coords[2 * at] = x;
      coords[2 * at + 1] = y;
      at++;
      if (x < x0) x0 = x;
      if (y < y0) y0 = y;
      if (x > x1) x1 = x;
      if (y > y1) y1 = y;
    }
    connectionPaths[i] = new PathOf(c, new Box(whole(x0), whole(y0), whole(x1), whole(y1)), sheet, i);
  }
  starts[conns.length] = at;
  let relatedPaths: Point[][] = [];
  if (relatedStart.length > 0) {
    // Around every placed card at its full height.
    const x0 = floats("paths.x0", n);
    const y0 = floats("paths.y0", n);
    const x1 = floats("paths.x1", n);
    const y1 = floats("paths.y1", n);
    const fh = floats("paths.full", n);
    // The same map for both is read once.
    if (full === visible) fh.set(vh.subarray(0, n));
    else {
      fh.fill(DEFAULT_HEIGHT, 0, n);
      eachNumbered(full, numbering, (i, h) => (fh[i] = h ?? DEFAULT_HEIGHT));
    }
    for (let k = 0; k < n; k++) {
      x0[k] = px[k];
      y0[k] = py[k];
      x1[k] = px[k] + CARD_WIDTH;
      y1[k] = py[k] + fh[k];
    }
    const route = routerOf(x0, y0, x1, y1, n, true);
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

// The points and boxes of the paths. Their fields are given a value of another kind once, so
// that the engine keeps whole numbers (most coordinates) in them without a box of their own.
class PathPoint implements Point {
  declare x: number;
  declare y: number;
  constructor(x: number, y: number) {
    this.x = x;
    this.y = y;
  }
}
class Box implements Bounds {
  declare x0: number;
  declare y0: number;
  declare x1: number;
  declare y1: number;
  constructor(x0: number, y0: number, x1: number, y1: number) {
    this.x0 = x0;
    this.y0 = y0;
    this.x1 = x1;
    this.y1 = y1;
  }
}
// The points of a routing's lines: line i's are coords[2 × starts[i]] … before
// coords[2 × starts[i + 1]], as x, y.
class Sheet {
  constructor(
    readonly coords: Float64Array,
    readonly starts: Int32Array,
  ) {}
}
// A connection's path, by a constructor rather than a literal (the engine tracks every object a
// literal makes for its pretenuring decisions, and these are many). Its points are made from
// its sheet when first read, and then kept; it is written out (as JSON) as a plain object with
// all three fields would be.
class PathOf implements ConnectionPath {
  declare connection: LayoutConnection;
  declare bounds: Bounds;
  #sheet: Sheet;
  #line: number;
  #points: Point[] | undefined = undefined;
  constructor(connection: LayoutConnection, bounds: Bounds, sheet: Sheet, line: number) {
    this.connection = connection;
    this.bounds = bounds;
    this.#sheet = sheet;
    this.#line = line;
  }
  get points(): Point[] {
    if (this.#points) return this.#points;
    const { coords, starts } = this.#sheet;
    const from = starts[this.#line];
    const points: Point[] = new Array(starts[this.#line + 1] - from);
    for (let j = 0; j < points.length; j++) points[j] = new PathPoint(whole(coords[2 * (from + j)]), whole(coords[2 * (from + j) + 1]));
    return (this.#points = points);
  }
  set points(points: Point[]) {
    this.#points = points;
  }
  toJSON(): ConnectionPath {
    return { connection: this.connection, points: this.points, bounds: this.bounds };
  }
}
void new PathPoint(null as never, null as never);
// A whole number as a small integer, which such a field holds as it is (−0 stays as it is).
const whole = (v: number): number => {
  const i = v | 0;
  return i === v && (i !== 0 || 1 / v > 0) ? i : v;
};
void new Box(null as never, null as never, null as never, null as never);

// Sorts members[from..to) by the centre of the card at each port's other end, then by offset,
// then by port number: insertion in place for the short groups most sides hold.
function sortPorts(members: Int32Array, from: number, to: number, centre: Float64Array, offset: Float64Array): void {
  const before = (p: number, q: number) => centre[p] < centre[q] || (centre[p] === centre[q] && (offset[p] < offset[q] || (offset[p] === offset[q] && p < q)));
  if (to - from > 48) {
    const list = Array.from(members.subarray(from, to));
    list.sort((p, q) => (p === q ? 0 : before(p, q) ? -1 : 1));
    members.set(list, from);
    return;
  }
  for (let m = from + 1; m < to; m++) {
    const q = members[m];
    let j = m - 1;
    while (j >= from && before(q, members[j])) {
      members[j + 1] = members[j];
      j--;
    }
    members[j + 1] = q;
  }
}


const STRIP = 512;

// The rectangles of the strips of the plane (rows or columns), each rectangle in every strip it
// touches: strip d holds members[begin[d]] … members[begin[d + 1] - 1], sorted by their start
// along the strip (starts), and longest[d] is the longest extent among them, so the ones a
// segment along the strip may cross start within that extent before the segment's end.
interface Strips {
  dense: Map<number, number>;
  begin: Int32Array;
  starts: Float64Array;
  members: Int32Array;
  longest: Float64Array;
}

type Alloc = { ints: (name: string, size: number) => Int32Array; floats: (name: string, size: number) => Float64Array };
const POOLED: Alloc = { ints, floats };
const FRESH: Alloc = { ints: (_name, size) => new Int32Array(size), floats: (_name, size) => new Float64Array(size) };

// Sorting numbers by their bits: a double's 64 bits, turned so that their unsigned order is the
// numbers' order, sorted in six stable passes of 11 bits. No comparison is called, and nothing
// is allocated.
const bits = new Float64Array(1);
const words = new Uint32Array(bits.buffer);
const HIGH = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1 ? 1 : 0;
const DIGIT_BITS = 11;
const DIGITS = 1 << DIGIT_BITS;

// The numbers 0 … n - 1 in `out`, ordered by their keys (−0 equal to 0) and then by number.
function orderBy(keys: ArrayLike<number>, n: number, out: Int32Array): void {
  const high = ints("radix.high", n);
  const low = ints("radix.low", n);
  for (let i = 0; i < n; i++) {
    const v = keys[i];
    bits[0] = v === 0 ? 0 : v;
    const h = words[HIGH];
    const l = words[1 - HIGH];
    // Negative numbers: every bit flipped; others: the sign bit set.
    high[i] = h & 0x80000000 ? ~h : h | 0x80000000;
    low[i] = h & 0x80000000 ? ~l : l;
  }
  const count = ints("radix.count", DIGITS);
  let from = ints("radix.from", n);
  let to = ints("radix.to", n);
  for (let i = 0; i < n; i++) from[i] = i;
  for (let pass = 0; pass < 6; pass++) {
    const word = pass < 3 ? low : high;
    const shift = (pass % 3) * DIGIT_BITS;
    count.fill(0);
    for (let i = 0; i < n; i++) count[(word[i] >>> shift) & (DIGITS - 1)]++;
    // A pass in which every key has the same digit changes nothing.
    if (count[(word[0] >>> shift) & (DIGITS - 1)] === n) continue;
    for (let d = 0, at = 0; d < DIGITS; d++) {
      const c = count[d];
      count[d] = at;
      at += c;
    }
    for (let m = 0; m < n; m++) {
      const e = from[m];
      to[count[(word[e] >>> shift) & (DIGITS - 1)]++] = e;
    }
    const swap = from;
    from = to;
    to = swap;
  }
  out.set(from.subarray(0, n));
}

// Strips of rows (lo, hi on y, along x) or of columns, over rectangles 0 … n - 1; `order`
// numbers them by along0 (then by number).
function strips(name: string, lo: Float64Array, hi: Float64Array, along0: Float64Array, along1: Float64Array, n: number, order: Int32Array, alloc: Alloc): Strips {
  let entries = 0;
  for (let i = 0; i < n; i++) entries += Math.floor(hi[i] / STRIP) - Math.floor(lo[i] / STRIP) + 1;
  // Strips are numbered densely as first met; each counts its members, then takes them in order.
  const dense = new Map<number, number>();
  const begin = alloc.ints(`${name}.begin`, entries + 1).fill(0, 0, entries + 1);
  const longest = alloc.floats(`${name}.longest`, entries).fill(0, 0, entries);
  for (let o = 0; o < n; o++) {
    const i = order[o];
    for (let k = Math.floor(lo[i] / STRIP); k <= Math.floor(hi[i] / STRIP); k++) {
      let d = dense.get(k);
      if (d === undefined) dense.set(k, (d = dense.size));
      begin[d + 1]++;
      if (along1[i] - along0[i] > longest[d]) longest[d] = along1[i] - along0[i];
    }
  }
  for (let d = 0; d < dense.size; d++) begin[d + 1] += begin[d];
  const fill = ints("strips.fill", dense.size);
  fill.set(begin.subarray(0, dense.size));
  const starts = alloc.floats(`${name}.starts`, entries);
  const members = alloc.ints(`${name}.members`, entries);
  for (let o = 0; o < n; o++) {
    const i = order[o];
    for (let k = Math.floor(lo[i] / STRIP); k <= Math.floor(hi[i] / STRIP); k++) {
      const at = fill[dense.get(k)!]++;
      starts[at] = along0[i];
      members[at] = i;
    }
  }
  return { dense, begin, starts, members, longest };
}

// The first index of from … to - 1 whose value is at least `v` (`strict`: greater than `v`),
// else `to`.
function bound(sorted: ArrayLike<number>, v: number, strict = false, from = 0, to = sorted.length): number {
  let lo = from;
  let hi = to;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (strict ? sorted[mid] <= v : sorted[mid] < v) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// Whether the values in `order` do not decrease.
function ascending(values: Float64Array, order: Int32Array, n: number): boolean {
  for (let i = 1; i < n; i++) if (values[order[i]] < values[order[i - 1]]) return false;
  return true;
}

// The channels along one axis: the distinct values of every rectangle's start − clearance and
// end + clearance, in increasing order, into `out`; `byStart` and `byEnd` number the rectangles
// by their starts and by their ends.
function channels(start: Float64Array, byStart: Int32Array, end: Float64Array, byEnd: Int32Array, n: number, out: Float64Array): Float64Array {
  let kept = 0;
  for (let i = 0, j = 0; i < n || j < n; ) {
    const a = i < n ? start[byStart[i]] - RELATED_CLEARANCE : Infinity;
    const b = j < n ? end[byEnd[j]] + RELATED_CLEARANCE : Infinity;
    const v = a <= b ? a : b;
    if (a <= b) i++;
    else j++;
    if (kept === 0 || v !== out[kept - 1]) out[kept++] = v;
  }
  return out.subarray(0, kept);
}

// The cheapest `count` channel coordinates on one axis for a pair of raised ports at `a` and
// `b` on it, by cost and then by coordinate, into `out` (their number returned): every channel
// between them costs the same (the least), one outside costs twice its distance from the nearer
// port more. The channels are those of the sorted list, the ports and their mean.
function channelsByCost(sorted: Float64Array, a: number, b: number, count: number, out: Float64Array): number {
  const lo = Math.min(a, b);
  const hi = Math.max(a, b);
  const mid = (a + b) / 2;
  // Between the ports, in increasing order, with the ports and their mean among them: the
  // first `count` channels from lo on that are not past hi, merged with the three (which come
  // first among equals, lo, mid, hi in turn), and the equal ones dropped.
  const first = bound(sorted, lo);
  let last = first;
  while (last < sorted.length && sorted[last] <= hi && last - first < count) last++;
  let kept = 0;
  const keep = (v: number) => {
    if (kept < count && (kept === 0 || v !== out[kept - 1])) out[kept++] = v;
  };
  keep(lo);
  let i = first;
  for (; i < last && sorted[i] < mid; i++) keep(sorted[i]);
  keep(mid);
  for (; i < last && sorted[i] < hi; i++) keep(sorted[i]);
  keep(hi);
  for (; i < last; i++) keep(sorted[i]);
  // Then outwards on both sides, the nearer first (the lower one on a tie).
  let below = first - 1;
  let above = bound(sorted, hi, true);
  while (kept < count && (below >= 0 || above < sorted.length)) {
    const down = below >= 0 ? lo - sorted[below] : Infinity;
    const up = above < sorted.length ? sorted[above] - hi : Infinity;
    out[kept++] = down <= up ? sorted[below--] : sorted[above++];
  }
  return kept;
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
  return routerOf(x0, y0, x1, y1, n, false);
}

// The router over rectangles 0 … n - 1 given as four arrays of their edges. `pooled`: its
// index lives in working arrays, and so serves only until the next routing.
function routerOf(x0: Float64Array, y0: Float64Array, x1: Float64Array, y1: Float64Array, n: number, pooled: boolean): (a: Point, b: Point) => Point[] {
  const alloc = pooled ? POOLED : FRESH;
  // The rectangles by their starts and by their ends on each axis (cards, all as wide, end in
  // the order they start).
  const byX0 = ints("router.byX0", n);
  const byY0 = ints("router.byY0", n);
  orderBy(x0, n, byX0);
  orderBy(y0, n, byY0);
  let byX1 = byX0;
  let byY1 = byY0;
  if (!ascending(x1, byX0, n)) orderBy(x1, n, (byX1 = ints("router.byX1", n)));
  if (!ascending(y1, byY0, n)) orderBy(y1, n, (byY1 = ints("router.byY1", n)));
  const channelYs = channels(y0, byY0, y1, byY1, n, alloc.floats("router.channelYs", 2 * n));
  const channelXs = channels(x0, byX0, x1, byX1, n, alloc.floats("router.channelXs", 2 * n));
  const h = floats("router.h", RELATED_CANDIDATES);
  const v = floats("router.v", RELATED_CANDIDATES);
  const rows = strips("router.rows", y0, y1, x0, x1, n, byX0, alloc);
  const columns = strips("router.columns", x0, x1, y0, y1, n, byY0, alloc);
  // Whether the axis-parallel segment a–b crosses any rectangle: only those of its strip that
  // start close enough are tried.
  const blocked = (ax: number, ay: number, bx: number, by: number): boolean => {
    const horizontal = ay === by;
    const of = horizontal ? rows : columns;
    const d = of.dense.get(Math.floor((horizontal ? ay : ax) / STRIP));
    if (d === undefined) return false;
    const from = horizontal ? Math.min(ax, bx) : Math.min(ay, by);
    const to = horizontal ? Math.max(ax, bx) : Math.max(ay, by);
    const starts = of.starts;
    const last = of.begin[d + 1];
    for (let i = bound(starts, from - of.longest[d], false, of.begin[d], last); i < last && starts[i] < to; i++) {
      const r = of.members[i];
      // Through the inside of the rectangle (open intervals), as the segment's ends lie.
      if (horizontal ? y0[r] < ay && ay < y1[r] && from < x1[r] && x0[r] < to : x0[r] < ax && ax < x1[r] && from < y1[r] && y0[r] < to) return true;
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
    const hs = channelsByCost(channelYs, ra.y, rb.y, RELATED_CANDIDATES, h);
    const vs = channelsByCost(channelXs, ra.x, rb.x, RELATED_CANDIDATES, v);
    for (let tried = 0, i = 0, j = 0; tried < RELATED_CANDIDATES && (i < hs || j < vs); tried++) {
      const horizontal = j >= vs || (i < hs && hCost(h[i]) <= vCost(v[j]));
      const at = horizontal ? h[i++] : v[j++];
      // Up from a, along the channel, down to b.
      const cx = horizontal ? ra.x : at;
      const cy = horizontal ? at : ra.y;
      const dx = horizontal ? rb.x : at;
      const dy = horizontal ? at : rb.y;
      if (blocked(ra.x, ra.y, cx, cy) || blocked(cx, cy, dx, dy) || blocked(dx, dy, rb.x, rb.y)) continue;
      return dedupe([a, ra, { x: cx, y: cy }, { x: dx, y: dy }, rb, b]);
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
