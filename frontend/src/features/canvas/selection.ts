// The rules of the canvas selection and of the diagram edits built from it: branches of the map
// graph, toggling, area selection, the relation shown for a pair of cards and the edit of a
// branch layout. Pure functions; the canvas and the selection panel call them.

import type { Card, Project, Relation, RelationDirection, RelationKind } from "../../api";
import type { Point } from "../../state/layout/layout";
import type { MapGraph } from "../../state/mapGraph";

export interface Selection {
  ids: string[];
  branchRoots: string[];
}

export const EMPTY_SELECTION: Selection = { ids: [], branchRoots: [] };

// The map graph as far as branches need it: the children and each card's depth.
export type Branches = Pick<MapGraph, "edges" | "levels">;

export const NO_BRANCHES: Branches = { edges: new Map(), levels: new Map() };

// The card and every card below it in the map graph, in walking order: a link back up to an
// ancestor or across to a card of the same depth is not followed.
export function branchOf(graph: Branches, root: string): string[] {
  const out: string[] = [];
  const seen = new Set<string>();
  const stack = [root];
  const depth = (id: string) => graph.levels.get(id) ?? 0;
  while (stack.length) {
    const id = stack.pop()!;
    if (seen.has(id)) continue;
    seen.add(id);
    out.push(id);
    const kids = graph.edges.get(id) ?? [];
    const level = depth(id);
    for (let i = kids.length - 1; i >= 0; i--) if (depth(kids[i]) > level) stack.push(kids[i]);
  }
  return out;
}

// Only the roots whose whole branch is still selected stay roots.
export function keepWholeBranches(ids: readonly string[], roots: readonly string[], graph: Branches): Selection {
  const chosen = new Set(ids);
  const kept = roots.filter((r, i) => roots.indexOf(r) === i && branchOf(graph, r).every((id) => chosen.has(id)));
  return { ids: [...ids], branchRoots: kept };
}

// The selection limited to existing cards, with duplicates dropped.
export function existingSelection(selection: Selection, isCard: (id: string) => boolean, graph: Branches): Selection {
  const ids = selection.ids.filter((id, i) => isCard(id) && selection.ids.indexOf(id) === i);
  return keepWholeBranches(ids, selection.branchRoots.filter(isCard), graph);
}

export function toggleCard(selection: Selection, id: string, graph: Branches): Selection {
  const ids = selection.ids.includes(id) ? selection.ids.filter((x) => x !== id) : [...selection.ids, id];
  return keepWholeBranches(ids, selection.branchRoots, graph);
}

// Selecting a branch replaces the selection (`add` false) or adds to it; a branch of fewer than
// two cards, or one already inside a selected branch when adding, changes nothing (null).
export function selectBranch(selection: Selection, graph: Branches, root: string, add: boolean): Selection | null {
  const branch = branchOf(graph, root);
  if (branch.length < 2) return null;
  if (!add) return { ids: branch, branchRoots: [root] };
  if (selection.branchRoots.some((r) => branchOf(graph, r).includes(root))) return null;
  const inside = new Set(branch);
  const ids = [...selection.ids, ...branch.filter((id) => !selection.ids.includes(id))];
  return keepWholeBranches(ids, [...selection.branchRoots.filter((r) => !inside.has(r)), root], graph);
}

export interface ScreenRect {
  id: string;
  x: number;
  y: number;
  width: number;
  height: number;
}

// The cards caught by a selection rectangle join the base selection, ordered by row and then by
// x; null when no card was added.
export function areaSelection(base: Selection, rects: readonly ScreenRect[], a: Point, b: Point, worldY: (id: string) => number, worldX: (id: string) => number, graph: Branches): Selection | null {
  const x0 = Math.min(a.x, b.x);
  const x1 = Math.max(a.x, b.x);
  const y0 = Math.min(a.y, b.y);
  const y1 = Math.max(a.y, b.y);
  const have = new Set(base.ids);
  const caught = rects
    .filter((r) => !have.has(r.id) && r.x <= x1 && r.x + r.width >= x0 && r.y <= y1 && r.y + r.height >= y0)
    .map((r) => r.id)
    .sort((p, q) => Math.round(worldY(p) / 70) - Math.round(worldY(q) / 70) || worldX(p) - worldX(q));
  if (caught.length === 0) return null;
  return keepWholeBranches([...base.ids, ...caught], base.branchRoots, graph);
}

export interface PairRelation {
  kind: RelationKind;
  direction: RelationDirection;
  label: string;
}

const FLIPPED: Record<RelationDirection, RelationDirection> = { forward: "reverse", reverse: "forward", both: "both", none: "none" };

// The relation of a pair as seen from `from`: its own relation to `to`, else the other card's
// relation back, with its direction turned round.
export function pairRelation(cards: readonly Card[], from: string, to: string): PairRelation | null {
  const own = (id: string, target: string): Relation | undefined => cards.find((c) => c.id === id)?.relations?.find((r) => r.target === target);
  const mine = own(from, to);
  if (mine) return { kind: mine.kind, direction: mine.direction, label: mine.label ?? "" };
  const theirs = own(to, from);
  if (theirs) return { kind: theirs.kind, direction: FLIPPED[theirs.direction], label: theirs.label ?? "" };
  return null;
}

// The edit of a branch layout: the cards whose stored place is suggested or differs from the
// new one, with the stored places the edit expects; null when no card moves.
export function branchLayoutEdit(project: Project, laid: ReadonlyMap<string, Point>) {
  const positions: Record<string, Point> = {};
  const expectedPositions: Record<string, { x: number; y: number; suggested?: boolean } | null> = {};
  let any = false;
  for (const [id, p] of laid) {
    const card = project.cards.find((c) => c.id === id);
    if (!card) continue;
    const stored = card.position ?? null;
    if (stored && !stored.suggested && stored.x === p.x && stored.y === p.y) continue;
    positions[id] = { x: p.x, y: p.y };
    expectedPositions[id] = stored;
    any = true;
  }
  return any ? { positions, expectedPositions } : null;
}
