// Where the cards of the canvas stand: the layout of the map at the cards' full heights, with the
// stored places confirmed, and the first view of a project opened on the canvas.

import type { Card, Project } from "../../api";
import { CARD_WIDTH, estimateCardSize, resolvePositions, type LayoutConnection, type LayoutResult, type Point } from "../../state/layout/layout";
import { isExplanationCard } from "../../state/mapGraph";
import type { Camera } from "./draw";

export interface CardSize {
  heading: number;
  height: number;
}

// A card's full height: as it measured itself once drawn, else its estimate.
export function fullHeights(cards: readonly Card[], measured: ReadonlyMap<string, CardSize>): Map<string, number> {
  return new Map(cards.map((c) => [c.id, measured.get(c.id)?.height ?? estimateCardSize(c).height]));
}

// The places of the cards: the layout's, except that a stored place not marked suggested is
// confirmed and stays, as does a card being dragged at its temporary place.
export function resolveCards(project: Project, layout: LayoutResult, full: ReadonlyMap<string, number>, dragged: { id: string; position: Point } | null): Map<string, Point> {
  const confirmed = new Map<string, Point>();
  const suggested = new Map<string, Point>();
  const parents = new Map<string, string>();
  for (const c of project.cards) {
    if (c.position && !c.position.suggested) confirmed.set(c.id, { x: c.position.x, y: c.position.y });
    if (c.position?.suggested) suggested.set(c.id, { x: c.position.x, y: c.position.y });
    if (c.origin) parents.set(c.id, c.origin.parentId);
  }
  if (dragged) confirmed.set(dragged.id, dragged.position);
  return resolvePositions(layout.positions, full, confirmed, parents, suggested);
}

export interface Neighbours {
  previous: string | null;
  next: string | null;
}

// Each card's steps along the drawn lines, for its previous and next buttons and the mouse's
// back and forward: previous is where the line ending at it starts; next is where its ordered
// line leads, else its only line (none with several). A card whose only line leads to one of its
// own explanations has no next: an explanation is a side note, not the way on.
export function layoutNeighbours(cards: readonly Card[], connections: readonly LayoutConnection[]): Map<string, Neighbours> {
  const explains = new Map<string, string>();
  for (const c of cards) if (isExplanationCard(c)) explains.set(c.id, c.origin!.parentId);
  const out = new Map<string, Neighbours>();
  const of = (id: string) => {
    let n = out.get(id);
    if (!n) out.set(id, (n = { previous: null, next: null }));
    return n;
  };
  const outgoing = new Map<string, LayoutConnection[]>();
  for (const c of connections) {
    const target = of(c.target);
    if (target.previous === null) target.previous = c.source;
    const list = outgoing.get(c.source);
    if (list) list.push(c);
    else outgoing.set(c.source, [c]);
  }
  for (const [source, list] of outgoing) {
    const ordered = list.find((c) => c.ordered);
    const only = list.length === 1 ? list[0].target : null;
    of(source).next = ordered ? ordered.target : only !== null && explains.get(only) === source ? null : only;
  }
  return out;
}

// The scale a single card is first shown at: at most 0.7, and narrow views keep a margin of
// 30 % of the card's width.
export const openingScale = (width: number) => Math.min(0.7, width / (CARD_WIDTH * 1.3));

export type FirstView =
  // The camera applied at once, and the card focused with it (none for the root).
  | { kind: "card"; camera: Camera; focus: string | null }
  // The whole map fitted at once.
  | { kind: "whole" };

export interface FirstViewInput {
  project: Project;
  blank: boolean;
  activeId: string | null;
  positions: ReadonlyMap<string, Point>;
  width: number;
  height: number;
  // The view the project was left with: its centre lands at the canvas centre.
  restored?: { center: Point; scale: number } | null;
}

export function firstView({ project, blank, activeId, positions, width, height, restored }: FirstViewInput): FirstView {
  if (restored && !blank) return { kind: "card", camera: { scale: restored.scale, x: width / 2 - restored.center.x * restored.scale, y: height / 2 - restored.center.y * restored.scale }, focus: null };
  const root = project.rootCardId;
  if (project.cards.length > 1 && project.cards.some((c) => c.position) && activeId === root) return { kind: "whole" };
  const at = (activeId && positions.get(activeId)) || { x: 0, y: 0 };
  const scale = openingScale(width);
  const camera = { scale, x: width / 2 - (at.x + CARD_WIDTH / 2) * scale, y: 0.23 * height - at.y * scale };
  const focus = !blank && activeId && activeId !== root && positions.has(activeId) ? activeId : null;
  return { kind: "card", camera, focus };
}
