// The lines between placed cards: orthogonal tree and sequence lines with lanes and spread
// ports, dashed related lines routed around cards, and curved relation lines.

import type { Card, Project, Relation } from "../../api";
import { bodyCardLinks, type MapGraph } from "../mapGraph";
import { CARD_WIDTH, DEFAULT_HEIGHT, tracePoints, type Axis, type Heights, type LayoutConnection, type Point } from "./layout";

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
  const count = tracePoints(c, s.x, s.y, t.x, t.y, sh, th, scratch, startPort, endPort);
  const pts: Point[] = [];
  for (let i = 0; i < count; i++) pts.push({ x: scratch[2 * i], y: scratch[2 * i + 1] });
  return pts;
}


interface Port {
  card: string;
  side: Side;
  other: string; // the card at the other end
  offset: number; // along the side, from its start
  key: number; // insertion order
}

const sideLength = (side: Side, h: number) => (side === "top" || side === "bottom" ? CARD_WIDTH : h);
const sidePoint = (p: Point, h: number, side: Side, offset: number): Point =>
  side === "top" ? { x: p.x + offset, y: p.y } : side === "bottom" ? { x: p.x + offset, y: p.y + h } : side === "left" ? { x: p.x, y: p.y + offset } : { x: p.x + CARD_WIDTH, y: p.y + offset };

function connectionSides(c: LayoutConnection): [Side, Side] {
  if (c.path) return [c.path.exit, "top"];
  if (c.axis === "x") return [c.branchTurn !== undefined ? "bottom" : c.reverse ? "left" : "right", c.reverse ? "right" : "left"];
  return [c.branchTurn !== undefined ? "right" : c.reverse ? "top" : "bottom", c.reverse ? "bottom" : "top"];
}

function defaultOffset(c: LayoutConnection | null, side: Side, h: number, start: boolean): number {
  if (side === "top" || side === "bottom") return CARD_WIDTH / 2 + (start && c?.exitOffset ? c.exitOffset : 0);
  return h / 2;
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
  const vh = (id: string) => visible.get(id) ?? DEFAULT_HEIGHT;
  const fh = (id: string) => full.get(id) ?? DEFAULT_HEIGHT;
  const groups = new Map<string, Port[]>();
  let serial = 0;
  const port = (card: string, side: Side, other: string, offset: number): Port => {
    const p = { card, side, other, offset, key: serial++ };
    const k = `${card}\u0000${side}`;
    (groups.get(k) ?? groups.set(k, []).get(k)!).push(p);
    return p;
  };
  const conns = connections.filter((c) => positions.has(c.source) && positions.has(c.target));
  const connPorts = conns.map((c) => {
    const [a, b] = connectionSides(c);
    return [port(c.source, a, c.target, defaultOffset(c, a, vh(c.source), true)), port(c.target, b, c.source, defaultOffset(c, b, vh(c.target), false))] as const;
  });
  const relatedPorts = related
    .filter(([a, b]) => positions.has(a) && positions.has(b))
    .map(([a, b]) => [port(a, "top", b, CARD_WIDTH / 2), port(b, "top", a, CARD_WIDTH / 2)] as const);
  const relations: { source: string; target: string; relation: Relation; axis: Axis; ports: readonly [Port, Port] }[] = [];
  for (const card of cards) {
    const s = positions.get(card.id);
    if (!s) continue;
    for (const r of card.relations ?? []) {
      const t = positions.get(r.target);
      if (!t || r.target === card.id) continue;
      const axis = relationAxis(s, vh(card.id), t, vh(r.target));
      const [a, b]: [Side, Side] = axis === "x" ? (t.x >= s.x ? ["right", "left"] : ["left", "right"]) : t.y >= s.y ? ["bottom", "top"] : ["top", "bottom"];
      relations.push({
        source: card.id,
        target: r.target,
        relation: r,
        axis,
        ports: [port(card.id, a, r.target, defaultOffset(null, a, vh(card.id), true)), port(r.target, b, card.id, defaultOffset(null, b, vh(r.target), false))],
      });
    }
  }
  // Spread every side's ports evenly, in the order of the cards at their other ends.
  for (const list of groups.values()) {
    if (list.length < 2) continue;
    const { side, card } = list[0];
    const horizontal = side === "top" || side === "bottom";
    const centre = (id: string) => {
      const p = positions.get(id)!;
      return horizontal ? p.x + CARD_WIDTH / 2 : p.y + vh(id) / 2;
    };
    list.sort((a, b) => centre(a.other) - centre(b.other) || a.offset - b.offset || a.key - b.key);
    const length = sideLength(side, vh(card));
    const margin = Math.min(20, 0.2 * length);
    const spacing = Math.min((length - 2 * margin) / (list.length - 1), PORT_SPACING);
    const first = length / 2 - (spacing * (list.length - 1)) / 2;
    list.forEach((p, i) => (p.offset = first + i * spacing));
  }
  // Align facing ports that almost meet, so a straight line joins them.
  const aligned = new Set<string>();
  const groupKey = (p: Port) => `${p.card}\u0000${p.side}`;
  conns.forEach((c, i) => {
    const [a, b] = connPorts[i];
    const facing = (a.side === "right" && b.side === "left") || (a.side === "left" && b.side === "right") || (a.side === "bottom" && b.side === "top") || (a.side === "top" && b.side === "bottom");
    if (!facing || aligned.has(groupKey(a)) || aligned.has(groupKey(b))) return;
    const s = positions.get(c.source)!;
    const t = positions.get(c.target)!;
    const horizontalSide = a.side === "top" || a.side === "bottom";
    const exitFaces = a.side === "right" ? t.x >= s.x + CARD_WIDTH : a.side === "left" ? t.x + CARD_WIDTH <= s.x : a.side === "bottom" ? t.y >= s.y + vh(c.source) : t.y + vh(c.target) <= s.y;
    if (!exitFaces) return;
    const pa = horizontalSide ? s.x + a.offset : s.y + a.offset;
    const pb = horizontalSide ? t.x + b.offset : t.y + b.offset;
    if (Math.abs(pa - pb) > ALIGN_WINDOW) return;
    const range = (p: Port, origin: number) => {
      const list = groups.get(groupKey(p))!;
      const length = sideLength(p.side, vh(p.card));
      const margin = Math.min(20, 0.2 * length);
      const lo = Math.min(...list.map((q) => q.offset));
      const hi = Math.max(...list.map((q) => q.offset));
      return [origin + p.offset - (lo - margin), origin + p.offset + (length - margin - hi)] as const;
    };
    const ra = range(a, horizontalSide ? s.x : s.y);
    const rb = range(b, horizontalSide ? t.x : t.y);
    const lo = Math.max(ra[0], rb[0]);
    const hi = Math.min(ra[1], rb[1]);
    if (lo > hi) return;
    const target = Math.max(lo, Math.min(hi, (pa + pb) / 2));
    for (const [p, at] of [
      [a, pa],
      [b, pb],
    ] as const) {
      const delta = target - at;
      for (const q of groups.get(groupKey(p))!) q.offset += delta;
      aligned.add(groupKey(p));
    }
  });
  const pointOf = (p: Port) => sidePoint(positions.get(p.card)!, vh(p.card), p.side, p.offset);
  const connectionPaths: ConnectionPath[] = conns.map((c, i) => {
    const [a, b] = connPorts[i];
    const points = connectionPoints(c, positions.get(c.source)!, positions.get(c.target)!, vh(c.source), vh(c.target), pointOf(a), pointOf(b));
    return { connection: c, points, bounds: boundsOfPoints(points) };
  });
  const rects = [...positions].map(([id, p]) => ({ x0: p.x, y0: p.y, x1: p.x + CARD_WIDTH, y1: p.y + fh(id) }));
  const relatedPaths = relatedPorts.map(([a, b]) => routeRelated(pointOf(a), pointOf(b), rects));
  const diagramPaths: DiagramPath[] = relations.map((r) => ({
    source: r.source,
    target: r.target,
    relation: r.relation,
    axis: r.axis,
    start: pointOf(r.ports[0]),
    end: pointOf(r.ports[1]),
  }));
  return { connectionPaths, relatedPaths, diagramPaths };
}

// Whether an axis-parallel segment passes through the inside of a rectangle.
function crosses(a: Point, b: Point, r: Bounds): boolean {
  if (a.y === b.y) return r.y0 < a.y && a.y < r.y1 && Math.min(a.x, b.x) < r.x1 && r.x0 < Math.max(a.x, b.x);
  return r.x0 < a.x && a.x < r.x1 && Math.min(a.y, b.y) < r.y1 && r.y0 < Math.max(a.y, b.y);
}

// A related line: up from both ports, then through one horizontal or vertical channel that
// crosses no card; the straight line when no cheap channel is free.
export function routeRelated(a: Point, b: Point, rects: readonly Bounds[]): Point[] {
  const ra = { x: a.x, y: a.y - RELATED_CLEARANCE };
  const rb = { x: b.x, y: b.y - RELATED_CLEARANCE };
  type Candidate = { cost: number; horizontal: boolean; points: Point[] };
  const candidates: Candidate[] = [];
  const ys = new Set([ra.y, rb.y, (ra.y + rb.y) / 2]);
  const xs = new Set([ra.x, rb.x, (ra.x + rb.x) / 2]);
  for (const r of rects) {
    ys.add(r.y0 - RELATED_CLEARANCE);
    ys.add(r.y1 + RELATED_CLEARANCE);
    xs.add(r.x0 - RELATED_CLEARANCE);
    xs.add(r.x1 + RELATED_CLEARANCE);
  }
  for (const y of ys)
    candidates.push({ cost: Math.abs(ra.y - y) + Math.abs(ra.x - rb.x) + Math.abs(rb.y - y), horizontal: true, points: [ra, { x: ra.x, y }, { x: rb.x, y }, rb] });
  for (const x of xs)
    candidates.push({ cost: Math.abs(ra.x - x) + Math.abs(ra.y - rb.y) + Math.abs(rb.x - x), horizontal: false, points: [ra, { x, y: ra.y }, { x, y: rb.y }, rb] });
  candidates.sort((p, q) => p.cost - q.cost || Number(q.horizontal) - Number(p.horizontal));
  for (const c of candidates.slice(0, RELATED_CANDIDATES)) {
    const segs = c.points;
    let clear = true;
    for (let i = 0; i + 1 < segs.length && clear; i++) for (const r of rects) if (crosses(segs[i], segs[i + 1], r)) (clear = false);
    if (clear) return dedupe([a, ...segs, b]);
  }
  return [a, ra, rb, b];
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
