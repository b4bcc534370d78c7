// Where the cards of a map stand: the ten layout presets for cards without a stored place, the
// resolution of stored, suggested and laid-out places into one placement without collisions,
// and the re-layout of one branch. Pure functions of the project, its graph and card heights.

import type { Card, Project } from "../../api";
import { stepLabel, type MapGraph } from "../mapGraph";
import { connectionPoints } from "./routing";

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

const other = (a: Axis): Axis => (a === "x" ? "y" : "x");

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
const NO_CONNECTIONS: LayoutConnection[] = [];
const isExplanation = (c: Card) => !!c.origin && c.origin.selection !== "";

// ---- tree building ----

interface TreeNode {
  id: string;
  axis: Axis;
  parentAxis?: Axis;
  routeAxis?: Axis;
  continuation?: Axis;
  chain: boolean;
  chainKids: string[];
  branchKids: string[];
  sequenceKids: string[];
  root: boolean;
  card: Card;
  parent: TreeNode | null;
  chainNodes: TreeNode[];
  branchNodes: TreeNode[];
  // Filled by the tree layout: the card's height, the box of its subtree, its offset from the
  // parent (then its position), the connections made while it was processed and their ends.
  h: number;
  box: Box;
  ox: number;
  oy: number;
  made: LayoutConnection[];
  madeEnds: TreeNode[];
}

interface Tree {
  root: string;
  list: TreeNode[]; // breadth-first
}

const NO_NODES: TreeNode[] = [];
const NO_BOX: Box = { x0: 0, y0: 0, x1: 0, y1: 0 };

function treeNode(id: string, card: Card, axis: Axis, parent: TreeNode | null, parentAxis?: Axis, routeAxis?: Axis, continuation?: Axis): TreeNode {
  return {
    id,
    axis,
    parentAxis,
    routeAxis,
    continuation,
    chain: false,
    chainKids: NONE,
    branchKids: NONE,
    sequenceKids: NONE,
    root: parent === null,
    card,
    parent,
    chainNodes: NO_NODES,
    branchNodes: NO_NODES,
    h: DEFAULT_HEIGHT,
    box: NO_BOX,
    ox: 0,
    oy: 0,
    made: NO_CONNECTIONS,
    madeEnds: NO_NODES,
  };
}

function buildTrees(project: Project, graph: MapGraph, preset: number): Tree[] {
  // The cards no tree has claimed yet; claiming one removes it.
  const unclaimed = new Map<string, Card>();
  for (const c of project.cards) unclaimed.set(c.id, c);
  const rootAxis: Axis = preset === 4 || preset === 7 ? "y" : "x";
  const fixed = preset === 3 || preset === 4 || preset === 7 || preset === 10;
  const trees: Tree[] = [];
  // Roots in the map graph's order, then every card still unclaimed in project order (cards
  // reachable only through a cycle).
  const startTree = (rootId: string) => {
    const rootCard = unclaimed.get(rootId);
    if (!rootCard) return;
    unclaimed.delete(rootId);
    const tree: Tree = { root: rootId, list: [] };
    const queue: TreeNode[] = [treeNode(rootId, rootCard, rootAxis, null)];
    for (let head = 0; head < queue.length; head++) {
      const node = queue[head];
      const card = node.card;
      const kids: string[] = [];
      const kidCards: Card[] = [];
      for (const c of graph.edges.get(node.id) ?? NONE) {
        const kc = unclaimed.get(c);
        if (!kc) continue;
        unclaimed.delete(c);
        kids.push(c);
        kidCards.push(kc);
      }
      const sequence = card.sequence ?? NONE;
      let sequenceKids: string[] = NONE;
      let branchKids = kids;
      if (sequence.length > 0 && kids.length > 0) {
        const kidSet = new Set(kids);
        sequenceKids = sequence.filter((s) => kidSet.has(s));
        if (sequenceKids.length > 0) {
          const seqSet = new Set(sequenceKids);
          branchKids = kids.filter((k) => !seqSet.has(k));
        }
      }
      const only = kids.length === 1 ? kidCards[0] : null;
      const chain = !!only && (sequenceKids.length > 0 || !isExplanation(only));
      node.chain = chain;
      node.chainKids = chain ? kids : sequenceKids;
      node.branchKids = chain ? NONE : branchKids;
      node.sequenceKids = sequenceKids;
      tree.list.push(node);
      if (chain) {
        if (!node.continuation)
          node.continuation = node.routeAxis
            ? other(node.routeAxis)
            : preset === 7
              ? "y"
              : sequence.length > 0
                ? node.axis
                : other(node.axis);
        const kid = treeNode(kids[0], kidCards[0], node.axis, node, node.parentAxis, undefined, node.continuation);
        node.chainNodes = [kid];
        queue.push(kid);
        continue;
      }
      if (sequenceKids.length === 0) node.axis = node.routeAxis ?? (preset === 2 && node.parentAxis ? node.parentAxis : node.axis);
      const inSequence = sequence.length > 1 ? new Set(sequence) : null;
      const kidAxis = fixed ? rootAxis : other(node.axis);
      const kidNodes: TreeNode[] = [];
      for (let i = 0; i < kids.length; i++) {
        const kid = treeNode(kids[i], kidCards[i], kidAxis, node, node.axis, inSequence?.has(kids[i]) ? node.axis : undefined);
        kidNodes.push(kid);
        queue.push(kid);
      }
      if (sequenceKids.length === 0) node.branchNodes = kidNodes;
      else {
        const byKid = new Map(kidNodes.map((k) => [k.id, k]));
        node.chainNodes = sequenceKids.map((k) => byKid.get(k)!);
        node.branchNodes = branchKids.map((k) => byKid.get(k)!);
      }
    }
    trees.push(tree);
  };
  for (const r of graph.roots) startTree(r);
  for (const c of project.cards) startTree(c.id);
  return trees;
}

// ---- tree layout (every preset but the row layouts) ----

interface Box {
  x0: number;
  y0: number;
  x1: number;
  y1: number;
}
const start = (b: Box, a: Axis) => (a === "x" ? b.x0 : b.y0);
const end = (b: Box, a: Axis) => (a === "x" ? b.x1 : b.y1);
const grow = (b: Box, c: Box, dx: number, dy: number) => {
  b.x0 = Math.min(b.x0, c.x0 + dx);
  b.y0 = Math.min(b.y0, c.y0 + dy);
  b.x1 = Math.max(b.x1, c.x1 + dx);
  b.y1 = Math.max(b.y1, c.y1 + dy);
};

// A child's subtree at its offset, growing the parent's box.
function setAt(box: Box, kid: TreeNode, ox: number, oy: number): void {
  kid.ox = ox;
  kid.oy = oy;
  grow(box, kid.box, ox, oy);
}

function treeLayout(trees: Tree[], heights: Heights, preset: number): LayoutResult {
  const g = preset === 5 ? COMPACT_GAP : GAP;
  const size = (n: TreeNode, a: Axis) => (a === "x" ? CARD_WIDTH : n.h);
  const connections: LayoutConnection[] = [];
  const positions = new Map<string, Point>();
  // How far a finished subtree reaches along `axis` (its smallest start, or with `upper` its
  // largest end) inside the open band lo..hi of the other axis, relative to its card and never
  // past 0 the other way: cards by their extent, connector segments by their points.
  const reach = (root: TreeNode, axis: Axis, lo: number, hi: number, upper: boolean): number => {
    const B = other(axis);
    let best = 0;
    const stack: [TreeNode, number, number][] = [[root, 0, 0]];
    // Inside the open band; a segment along the band's axis has b0 === b1.
    const consider = (a0: number, a1: number, b0: number, b1: number) => {
      if (b0 < hi && lo < b1) best = upper ? Math.max(best, a1) : Math.min(best, a0);
    };
    while (stack.length > 0) {
      const [k, dx, dy] = stack.pop()!;
      const b = k.box;
      const d = axis === "x" ? dx : dy;
      const e = axis === "x" ? dy : dx;
      if (!(start(b, B) + e < hi && lo < end(b, B) + e)) continue;
      if (upper ? end(b, axis) + d <= best : start(b, axis) + d >= best) continue;
      consider(d, d + size(k, axis), e, e + size(k, B));
      for (let j = 0; j < k.made.length; j++) {
        const c = k.made[j];
        const s = k.madeEnds[2 * j];
        const t = k.madeEnds[2 * j + 1];
        const sx = s === k ? dx : dx + s.ox;
        const sy = s === k ? dy : dy + s.oy;
        const pts = connectionPoints(c, { x: sx, y: sy }, { x: dx + t.ox, y: dy + t.oy }, s.h, t.h);
        for (let i = 1; i < pts.length; i++) {
          const p = pts[i - 1];
          const q = pts[i];
          if (axis === "x") consider(Math.min(p.x, q.x), Math.max(p.x, q.x), Math.min(p.y, q.y), Math.max(p.y, q.y));
          else consider(Math.min(p.y, q.y), Math.max(p.y, q.y), Math.min(p.x, q.x), Math.max(p.x, q.x));
        }
      }
      for (const kid of k.chainNodes) stack.push([kid, dx + kid.ox, dy + kid.oy]);
      for (const kid of k.branchNodes) stack.push([kid, dx + kid.ox, dy + kid.oy]);
    }
    return best;
  };
  let cursor = 0;
  let first = true;
  for (const tree of trees) {
    for (let i = tree.list.length - 1; i >= 0; i--) {
      const n = tree.list[i];
      const id = n.id;
      n.h = heights.get(id) ?? DEFAULT_HEIGHT;
      const T: Axis = n.chain ? n.continuation! : n.axis;
      const C = other(T);
      const box: Box = { x0: 0, y0: 0, x1: CARD_WIDTH, y1: n.h };
      const mine: LayoutConnection[] = [];
      const ends: TreeNode[] = [];
      const connect = (c: LayoutConnection, from: TreeNode, to: TreeNode) => {
        mine.push(c);
        ends.push(from, to);
      };
      const place = (kid: TreeNode, along: number, across: number) =>
        T === "x" ? setAt(box, kid, along, across) : setAt(box, kid, across, along);
      // 1–2: the chain along T.
      const chainKids = n.chainNodes;
      if (chainKids.length > 0) {
        const turned = n.routeAxis === T;
        let centre = size(n, C) / 2;
        if (turned) {
          let most = -Infinity;
          for (const k of chainKids) most = Math.max(most, size(k, C) / 2 - start(k.box, C));
          centre = size(n, C) + g + most;
        }
        let at = size(n, T) + g;
        let prev = n;
        let prevEnd = size(n, T);
        let prevOffset = 0;
        const single = n.chain && n.sequenceKids.length === 0;
        for (let index = 0; index < chainKids.length; index++) {
          const k = chainKids[index];
          const kb = k.box;
          const offC = centre - size(k, C) / 2;
          let from = start(kb, T);
          // Compaction: what the child's subtree holds beside the card may reach back past its
          // leading edge.
          if (index === 0 && from < 0 && n.routeAxis === undefined && n.branchNodes.length === 0) {
            const lo = Math.min(0, offC) - g / 2;
            const hi = Math.max(size(n, C), offC + size(k, C)) + g / 2;
            from = reach(k, T, lo - offC, hi - offC, false);
          }
          const offT = at - from;
          place(k, offT, offC);
          const c: LayoutConnection = { source: prev.id, target: k.id, axis: T, ordered: !(index === 0 && single), lane: (prevEnd + offT) / 2 - prevOffset };
          if (index === 0 && turned) c.branchTurn = size(n, C) + g / 2;
          connect(c, prev, k);
          prev = k;
          prevOffset = offT;
          prevEnd = offT + size(k, T);
          at = offT + end(kb, T) + g;
        }
      }
      // 3–4: the branches.
      const kids = n.branchNodes;
      if (kids.length > 0) {
        const sideGroups = (groups: { side: "right" | "left" | "below" | "above"; ids: TreeNode[] }[], rootCentred: boolean) => {
          for (const { side, ids } of groups) {
            if (ids.length === 0) continue;
            const A: Axis = side === "right" || side === "left" ? "x" : "y";
            const B = other(A);
            const positive = side === "right" || side === "below";
            const lane = positive ? end(box, A) + g / 2 : start(box, A) - g / 2;
            let along = 0;
            ids.forEach((k, index) => {
              const kb = k.box;
              let offB: number;
              if (index === 0) offB = rootCentred ? size(n, B) / 2 - size(k, B) / 2 : size(n, B) + g - start(kb, B);
              else offB = along - start(kb, B);
              along = offB + end(kb, B) + g;
              const offA = positive ? lane + g / 2 - start(kb, A) : lane - g / 2 - end(kb, A);
              connect({ source: id, target: k.id, axis: A, ordered: false, lane, ...(positive ? {} : { reverse: true }) }, n, k);
              if (A === "x") setAt(box, k, offA, offB);
              else setAt(box, k, offB, offA);
            });
          }
        };
        if (preset === 7) {
          const right: TreeNode[] = [];
          const left: TreeNode[] = [];
          let rh = 0;
          let lh = 0;
          for (const k of kids) {
            const kh = k.box.y1 - k.box.y0 + g;
            if (rh <= lh) (right.push(k), (rh += kh));
            else (left.push(k), (lh += kh));
          }
          sideGroups([{ side: "right", ids: right }, { side: "left", ids: left }], n.root);
        } else if (preset === 9 && n.root) {
          const sides = (n.sequenceKids.length > 0 ? ["right", "left", "above"] : ["right", "left", "below", "above"]) as (
            | "right"
            | "left"
            | "below"
            | "above"
          )[];
          const dealt = new Map(sides.map((s) => [s, [] as TreeNode[]]));
          kids.forEach((k, i) => dealt.get(sides[i % sides.length])!.push(k));
          const order = ["below", "above", "right", "left"] as const;
          sideGroups(order.map((side) => ({ side, ids: dealt.get(side) ?? [] })), true);
        } else if (preset === 3 || preset === 10) {
          const columns = preset === 3 ? 1 : kids.length >= 6 ? 3 : 2;
          const colX: number[] = [];
          const colRight: number[] = [];
          for (let c = 0; c < columns; c++) {
            const members = kids.filter((_, i) => i % columns === c);
            if (members.length === 0) continue;
            const left = Math.min(...members.map((k) => k.box.x0));
            const right = Math.max(...members.map((k) => k.box.x1));
            colX.push(c === 0 ? -left : colX[c - 1] + colRight[c - 1] + g - left);
            colRight[c] = right;
          }
          let firstLane = 0;
          const rows = Math.ceil(kids.length / columns);
          const rowConnections: [LayoutConnection, TreeNode][][] = [];
          for (let r = 0; r < rows; r++) {
            const row = kids.slice(r * columns, r * columns + columns);
            const lane = box.y1 + g / 2;
            if (r === 0) firstLane = lane;
            const top = lane + g / 2 - Math.min(0, ...row.map((k) => k.box.y0));
            const made: [LayoutConnection, TreeNode][] = [];
            row.forEach((k, c) => {
              made.push([{ source: id, target: k.id, axis: "y", ordered: false, lane }, k]);
              setAt(box, k, colX[c], top);
            });
            rowConnections.push(made);
          }
          if (rows > 1) box.x0 -= g / 2;
          rowConnections.forEach((made, r) => {
            for (const [c, k] of made) {
              if (r > 0) c.path = { exit: "bottom", bends: [{ x: box.x0, y: firstLane }, { x: box.x0, y: c.lane }] };
              connect(c, n, k);
            }
          });
        } else {
          const turn = n.routeAxis !== undefined && n.routeAxis !== T && chainKids.length > 0;
          // Where each child's card stands along T.
          const alongs: number[] = [];
          let along: number;
          const firstBox = kids[0].box;
          if (turn) along = size(n, T) + g - start(firstBox, T);
          else if (C === "x" || preset === 5) along = size(n, T) / 2 - size(kids[0], T) / 2;
          else {
            let total = g * (kids.length - 1);
            for (const k of kids) total += end(k.box, T) - start(k.box, T);
            along = size(n, T) / 2 - total / 2 - start(firstBox, T);
          }
          for (let index = 0; index < kids.length; index++) {
            alongs.push(along);
            const next = kids[index + 1];
            if (next) along = along + end(kids[index].box, T) + g - start(next.box, T);
          }
          let laneFrom = end(box, C);
          // Branches right of a sequence going down need clear only the part of the sequence's
          // subtrees that lies level with them.
          if (preset === 4 && T === "y" && chainKids.length > 0 && n.routeAxis !== T) {
            let lo = 0;
            let hi = size(n, T) / 2;
            kids.forEach((k, i) => {
              lo = Math.min(lo, alongs[i] + start(k.box, T));
              hi = Math.max(hi, alongs[i] + end(k.box, T));
            });
            lo -= g;
            hi += g;
            laneFrom = CARD_WIDTH;
            for (const ck of chainKids) laneFrom = Math.max(laneFrom, ck.ox + reach(ck, "x", lo - ck.oy, hi - ck.oy, true));
          }
          const lane = laneFrom + g / 2;
          // Compaction: a child's subtree may reach back past its card on C where the band of
          // the children leaves room.
          const compacts = n.routeAxis === undefined && chainKids.length === 0;
          const lo = Math.min(0, alongs[0]) - g / 2;
          const hi = Math.max(size(n, T), alongs[kids.length - 1] + size(kids[kids.length - 1], T)) + g / 2;
          let nearest = Infinity;
          kids.forEach((k, i) => {
            const from = start(k.box, C);
            nearest = Math.min(nearest, compacts && from < 0 ? reach(k, C, lo - alongs[i], hi - alongs[i], false) : from);
          });
          const across = lane + g / 2 - nearest;
          const branchTurn = turn ? size(n, T) + g / 2 : undefined;
          kids.forEach((k, index) => {
            place(k, alongs[index], across);
            const c: LayoutConnection = { source: id, target: k.id, axis: C, ordered: false, lane };
            if (branchTurn !== undefined) c.branchTurn = branchTurn;
            connect(c, n, k);
          });
        }
      }
      for (const c of mine) connections.push(c);
      n.made = mine;
      n.madeEnds = ends;
      n.box = box;
    }
    const rootNode = tree.list[0];
    const rootBox = rootNode.box;
    const rootX = first ? 0 : cursor + g - rootBox.x0;
    first = false;
    cursor = rootX + rootBox.x1;
    rootNode.ox = rootX;
    rootNode.oy = 0;
    positions.set(tree.root, { x: rootX, y: 0 });
    // Breadth-first order: a parent is always placed before its children; ox, oy turn from the
    // offset into the position.
    for (let i = 1; i < tree.list.length; i++) {
      const n = tree.list[i];
      n.ox += n.parent!.ox;
      n.oy += n.parent!.oy;
      positions.set(n.id, { x: n.ox, y: n.oy });
    }
  }
  return { positions, connections };
}

// ---- row layouts (presets 6 and 8) ----

function rowLayout(trees: Tree[], heights: Heights, preset: number): LayoutResult {
  const h = (id: string) => heights.get(id) ?? DEFAULT_HEIGHT;
  const positions = new Map<string, Point>();
  const connections: LayoutConnection[] = [];
  const step = CARD_WIDTH + GAP;
  let cursor = 0;
  for (const tree of trees) {
    const nodes = new Map(tree.list.map((n) => [n.id, n]));
    const root = nodes.get(tree.root)!;
    const parentOf = new Map<string, string>();
    for (const n of tree.list) for (const k of [...n.chainKids, ...n.branchKids]) parentOf.set(k, n.id);
    const seqOf = (n: TreeNode) => (n.chain && n.sequenceKids.length === 0 ? [] : n.sequenceKids);
    const otherOf = (n: TreeNode) => [...n.chainKids, ...n.branchKids].filter((k) => !seqOf(n).includes(k));
    const limit = preset === 6 ? Infinity : Math.max(3, root.sequenceKids.length + 1);
    const rows: string[][] = [preset === 8 ? [tree.root, ...root.sequenceKids] : [tree.root]];
    let level = [...rows[0]];
    while (level.length > 0) {
      const next: string[] = [];
      let row: string[] = [];
      const add = (group: string[]) => {
        if (group.length === 0) return;
        if (row.length > 0 && row.length + group.length > limit) (rows.push(row), (row = []));
        row.push(...group);
        next.push(...group);
      };
      for (const id of level) {
        const n = nodes.get(id)!;
        const isRoot8 = preset === 8 && id === tree.root;
        if (!isRoot8) add(seqOf(n));
        for (const k of otherOf(n)) if (!(preset === 8 && root.sequenceKids.includes(k) && id === tree.root)) add([k]);
      }
      if (row.length > 0) rows.push(row);
      level = next;
    }
    const rowOf = new Map<string, number>();
    rows.forEach((r, i) => r.forEach((id) => rowOf.set(id, i)));
    const xs = new Map<string, number>();
    rows.forEach((r, i) => {
      const width = r.length * step - GAP;
      let left = -width / 2;
      if (preset === 8) {
        if (i === 0) left = 0;
        else {
          const centres = r.map((id) => xs.get(parentOf.get(id)!)! + CARD_WIDTH / 2);
          left = centres.reduce((a, b) => a + b, 0) / centres.length - width / 2;
        }
      }
      r.forEach((id, j) => xs.set(id, left + j * step));
    });
    // Connections first: the gaps below the rows depend on their tracks.
    const made: LayoutConnection[] = [];
    for (const r of rows)
      for (const id of r) {
        const n = nodes.get(id)!;
        let prev = id;
        for (const m of seqOf(n)) {
          made.push({ source: prev, target: m, axis: rowOf.get(m) === rowOf.get(prev) ? "x" : "y", ordered: true, lane: 0 });
          prev = m;
        }
        for (const k of otherOf(n)) made.push({ source: id, target: k, axis: "y", ordered: false, lane: 0 });
      }
    const tracks = rows.map(() => [] as string[]);
    const owner = (c: LayoutConnection) => parentOf.get(c.target) ?? c.source;
    for (const c of made) {
      if (c.axis === "x") continue;
      c.skipsRows = rowOf.get(c.target)! - rowOf.get(c.source)! > 1;
      if (preset !== 8) continue;
      const above = rowOf.get(c.target)! - 1;
      const o = owner(c);
      if (!tracks[above].includes(o)) tracks[above].push(o);
      if (c.skipsRows && !tracks[rowOf.get(c.source)!].includes(o)) tracks[rowOf.get(c.source)!].push(o);
    }
    const gapBelow = rows.map((_, i) => (preset === 8 ? Math.max(GAP, (tracks[i].length + 1) * TRACK) : GAP));
    const tops: number[] = [];
    const bottoms: number[] = [];
    let y = 0;
    rows.forEach((r, i) => {
      tops.push(y);
      const height = Math.max(...r.map(h));
      bottoms.push(y + height);
      y += height + gapBelow[i];
    });
    const minX = Math.min(...[...xs.values()]);
    const maxX = Math.max(...[...xs.values()]) + CARD_WIDTH;
    const shift = cursor - minX;
    for (const r of rows) for (const id of r) positions.set(id, { x: xs.get(id)! + shift, y: tops[rowOf.get(id)!] });
    for (const c of made) {
      const s = positions.get(c.source)!;
      const t = positions.get(c.target)!;
      if (c.axis === "x") c.lane = (t.x - s.x + CARD_WIDTH) / 2;
      else {
        const above = rowOf.get(c.target)! - 1;
        const track = preset === 8 ? tracks[above].indexOf(owner(c)) + 1 : 0;
        c.lane = preset === 8 ? bottoms[above] + (track * gapBelow[above]) / (tracks[above].length + 1) - s.y : bottoms[above] + 32 - s.y;
        if (preset === 8) {
          const firstNext = rows[above + 1]?.[0];
          if (firstNext) {
            const base = positions.get(firstNext)!.x;
            const slot = base + Math.round((s.x - base) / step) * step;
            if (Math.abs(s.x - slot) <= TRACK) c.exitOffset = s.x < slot ? -TRACK : TRACK;
          }
        }
      }
      connections.push(c);
    }
    cursor = maxX + shift + 128;
  }
  return { positions, connections };
}

export function layoutMap(project: Project, graph: MapGraph, heights: Heights, preset = 4): LayoutResult {
  const trees = buildTrees(project, graph, preset);
  return preset === 6 || preset === 8 ? rowLayout(trees, heights, preset) : treeLayout(trees, heights, preset);
}

// ---- position resolution ----

interface Rect {
  x0: number;
  y0: number;
  x1: number;
  y1: number;
}

// Occupied rectangles, found through the 512-unit buckets they touch.
export class Occupancy {
  readonly rects: Rect[] = [];
  readonly #buckets = new Map<number, number[]>();
  #stamp: number[] = [];
  #serial = 0;

  static #key(bx: number, by: number): number {
    return (bx + 1_000_000) * 2_000_003 + (by + 1_000_000);
  }

  add(r: Rect): void {
    const index = this.rects.push(r) - 1;
    this.#stamp.push(0);
    for (let bx = Math.floor(r.x0 / BUCKET); bx <= Math.floor(r.x1 / BUCKET); bx++)
      for (let by = Math.floor(r.y0 / BUCKET); by <= Math.floor(r.y1 / BUCKET); by++) {
        const key = Occupancy.#key(bx, by);
        const list = this.#buckets.get(key);
        if (list) list.push(index);
        else this.#buckets.set(key, [index]);
      }
  }

  // Rectangles that overlap r, open intervals.
  hits(r: Rect): Rect[] {
    const serial = ++this.#serial;
    const out: Rect[] = [];
    for (let bx = Math.floor(r.x0 / BUCKET); bx <= Math.floor(r.x1 / BUCKET); bx++)
      for (let by = Math.floor(r.y0 / BUCKET); by <= Math.floor(r.y1 / BUCKET); by++)
        for (const i of this.#buckets.get(Occupancy.#key(bx, by)) ?? []) {
          if (this.#stamp[i] === serial) continue;
          this.#stamp[i] = serial;
          const o = this.rects[i];
          if (o.x0 < r.x1 && r.x0 < o.x1 && o.y0 < r.y1 && r.y0 < o.y1) out.push(o);
        }
    return out;
  }

  nearestFree(p: Point, h: number): Point {
    const around = (q: Point): Rect => ({ x0: q.x - MARGIN, y0: q.y - MARGIN, x1: q.x + CARD_WIDTH + MARGIN, y1: q.y + h + MARGIN });
    let hits = this.hits(around(p));
    if (hits.length === 0) return p;
    const right = Math.max(...hits.map((r) => r.x1)) + MARGIN;
    const below = Math.max(...hits.map((r) => r.y1)) + MARGIN;
    const horizontal = Math.abs(right - p.x) <= Math.abs(below - p.y);
    let q = horizontal ? { x: right, y: p.y } : { x: p.x, y: below };
    for (;;) {
      hits = this.hits(around(q));
      if (hits.length === 0) return q;
      q = horizontal ? { x: Math.max(...hits.map((r) => r.x1)) + MARGIN, y: q.y } : { x: q.x, y: Math.max(...hits.map((r) => r.y1)) + MARGIN };
    }
  }
}

export function resolvePositions(
  layout: ReadonlyMap<string, Point>,
  heights: Heights,
  confirmed: ReadonlyMap<string, Point>,
  questionParents: ReadonlyMap<string, string>,
  suggested: ReadonlyMap<string, Point>,
): Map<string, Point> {
  const h = (id: string) => heights.get(id) ?? DEFAULT_HEIGHT;
  const occupied = new Occupancy();
  const placed = new Map<string, Point>();
  const placementOrder: string[] = [];
  const put = (id: string, p: Point) => {
    placed.set(id, p);
    placementOrder.push(id);
    occupied.add({ x0: p.x, y0: p.y, x1: p.x + CARD_WIDTH, y1: p.y + h(id) });
  };
  const free = (id: string, p: Point) => put(id, occupied.nearestFree(p, h(id)));
  const waitsForParent = (id: string) => {
    const parent = questionParents.get(id);
    return parent !== undefined && layout.has(parent) && parent !== id;
  };
  for (const [id, p] of confirmed) if (layout.has(id)) put(id, p);
  const waiting = new Map<string, string[]>();
  for (const id of layout.keys()) {
    if (placed.has(id)) continue;
    if (waitsForParent(id)) {
      const parent = questionParents.get(id)!;
      const list = waiting.get(parent);
      if (list) list.push(id);
      else waiting.set(parent, [id]);
    } else if (!suggested.has(id)) free(id, layout.get(id)!);
  }
  for (const [id, p] of suggested) if (layout.has(id) && !placed.has(id) && !waitsForParent(id)) free(id, p);
  const placeQuestions = (from: number) => {
    for (let i = from; i < placementOrder.length; i++) {
      const parent = placementOrder[i];
      const list = waiting.get(parent);
      if (!list) continue;
      waiting.delete(parent);
      const p = placed.get(parent)!;
      for (const q of list) if (!placed.has(q)) free(q, { x: p.x + CARD_WIDTH + QUESTION_OFFSET, y: p.y });
    }
  };
  placeQuestions(0);
  for (const list of [...waiting.values()])
    for (const id of list) {
      if (placed.has(id)) continue;
      const from = placementOrder.length;
      free(id, layout.get(id)!);
      placeQuestions(from);
    }
  const out = new Map<string, Point>();
  for (const id of layout.keys()) {
    const p = placed.get(id);
    if (p) out.set(id, p);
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
  const same = (id: string) => {
    const a = layout.get(id);
    const b = final.get(id);
    return !!a && !!b && a.x === b.x && a.y === b.y;
  };
  const out: LayoutConnection[] = [];
  for (const c of connections) {
    const s = final.get(c.source);
    const t = final.get(c.target);
    if (!s || !t) continue;
    if (same(c.source) && same(c.target)) {
      out.push(c);
      continue;
    }
    const axis: Axis = Math.abs(t.x - s.x) >= CARD_WIDTH ? "x" : "y";
    const reverse = axis === "x" ? t.x < s.x : t.y < s.y;
    let lane: number;
    if (axis === "x") {
      const [l, r] = s.x <= t.x ? [s, t] : [t, s];
      lane = (l.x + CARD_WIDTH + r.x) / 2 - s.x;
    } else {
      const [u, d, uid] = s.y <= t.y ? [s, t, c.source] : [t, s, c.target];
      lane = (u.y + h(uid) + d.y) / 2 - s.y;
    }
    out.push({ source: c.source, target: c.target, axis, lane, ordered: c.ordered, ...(reverse ? { reverse: true } : {}) });
  }
  return out;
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
