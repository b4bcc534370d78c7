// What the interface computes about cards from the project alone: the name a card is shown
// under, its children, the map graph's roots, levels and parents, the sequence next of each
// card, the explanations asked about a card, the threads of follow-up questions and whether a
// card is a flat route step.

import type { Card, Project } from "../api";

const EXPLANATION_LAYERS = new Set(["Пояснение", "Explanation"]);

export function stepLabel(card: Card): string {
  if (card.origin && EXPLANATION_LAYERS.has(card.layerTitle ?? "")) return card.title;
  const layer = (card.layerTitle ?? "").trim();
  return layer !== "" ? layer : card.title;
}

export const isQuestionCard = (card: Card): boolean => !!card.origin;
export const isExplanationCard = (card: Card): boolean => !!card.origin && card.origin.selection !== "";
export const isFollowUpCard = (card: Card): boolean => !!card.origin && card.origin.selection === "";

// Inline links `[x](card:id)` and reference definitions `[x]: card:id`; links inside images
// (`![…](card:…)`) do not count.
const CARD_LINK = /(!?)\[(?:[^\]\\]|\\.)*\]\(\s*<?card:([A-Za-z0-9_.-]+)>?(?:\s+"[^"]*")?\s*\)|^\s{0,3}\[[^\]]+\]:\s*<?card:([A-Za-z0-9_.-]+)>?/gm;

export function bodyCardLinks(body: string): string[] {
  const out: string[] = [];
  for (const m of body.matchAll(CARD_LINK)) {
    if (m[1] === "!") continue;
    const id = m[2] ?? m[3];
    if (id && !out.includes(id)) out.push(id);
  }
  return out;
}

export interface MapGraph {
  edges: Map<string, string[]>;
  roots: string[];
  levels: Map<string, number>;
  parents: Map<string, string>;
}

export function mapGraph(project: Project, withQuestions = true): MapGraph {
  const cards = withQuestions ? project.cards : project.cards.filter((c) => !c.origin);
  const ids = new Set(cards.map((c) => c.id));
  const edges = new Map<string, string[]>();
  for (const card of cards) {
    const own = card.children ?? bodyCardLinks(card.body);
    edges.set(card.id, own.filter((id) => ids.has(id)));
  }
  if (withQuestions) {
    const sequenced = new Set(project.cards.flatMap((c) => c.sequence ?? []));
    for (const card of cards) {
      const parent = card.origin?.parentId;
      if (!parent || sequenced.has(card.id)) continue;
      const list = edges.get(parent);
      if (list && !list.includes(card.id)) list.push(card.id);
    }
  }
  const listed = new Set([...edges.values()].flat());
  const roots: string[] = [];
  if (ids.has(project.rootCardId)) roots.push(project.rootCardId);
  for (const card of cards) if (!listed.has(card.id) && !roots.includes(card.id)) roots.push(card.id);
  const levels = new Map<string, number>();
  const parents = new Map<string, string>();
  for (const root of roots) {
    if (levels.has(root)) continue;
    levels.set(root, 0);
    const queue = [root];
    while (queue.length > 0) {
      const id = queue.shift()!;
      const level = levels.get(id)!;
      for (const child of edges.get(id) ?? []) {
        if (levels.has(child)) continue;
        levels.set(child, level + 1);
        parents.set(child, id);
        queue.push(child);
      }
    }
  }
  return { edges, roots, levels, parents };
}

// The card and everything below it, each with its distance; only steps to deeper levels.
export function branch(graph: MapGraph, id: string, limit?: number): Map<string, number> {
  const out = new Map<string, number>([[id, 0]]);
  const queue = [id];
  while (queue.length > 0) {
    const at = queue.shift()!;
    const distance = out.get(at)!;
    if (limit !== undefined && distance >= limit) continue;
    const level = graph.levels.get(at) ?? 0;
    for (const child of graph.edges.get(at) ?? []) {
      if (out.has(child) || (graph.levels.get(child) ?? 0) <= level) continue;
      out.set(child, distance + 1);
      queue.push(child);
    }
  }
  return out;
}

// A level-1 card whose parent has a flat branch (nothing below level 1) that the parent's
// sequence walks exactly, in more than one step: only such a card can be widened.
export function isFlatRouteStep(project: Project, cardId: string): boolean {
  const graph = mapGraph(project, false);
  const parent = graph.parents.get(cardId);
  if (graph.levels.get(cardId) !== 1 || parent === undefined) return false;
  const below = branch(graph, parent);
  if ([...below.values()].some((distance) => distance > 1)) return false;
  const steps = new Set([...below].filter(([, distance]) => distance === 1).map(([id]) => id));
  const sequence = project.cards.find((c) => c.id === parent)?.sequence ?? [];
  return sequence.length > 1 && new Set(sequence).size === steps.size && sequence.every((id) => steps.has(id));
}

export function hasBranch(graph: MapGraph, id: string): boolean {
  return (graph.edges.get(id)?.length ?? 0) > 0;
}

export function sequenceNext(project: Project): Map<string, string> {
  const next = new Map<string, string>();
  for (const card of project.cards) {
    const sequence = card.sequence ?? [];
    if (sequence.length > 0 && !next.has(card.id)) next.set(card.id, sequence[0]);
    for (let i = 0; i + 1 < sequence.length; i++) if (!next.has(sequence[i])) next.set(sequence[i], sequence[i + 1]);
  }
  return next;
}

export interface CardExplanation {
  id: string;
  text: string;
  occurrence: number;
}

export function explanationsOf(project: Project, cardId: string): CardExplanation[] {
  return project.cards
    .filter((c) => isExplanationCard(c) && c.origin!.parentId === cardId)
    .map((c) => ({ id: c.id, text: c.origin!.selection, occurrence: c.origin!.selectionOccurrence ?? 0 }));
}

// Each card's thread: the card followed by its chain of follow-up cards along the sequence next.
export function threads(project: Project): Map<string, string[]> {
  const byId = new Map(project.cards.map((c) => [c.id, c]));
  const next = sequenceNext(project);
  const of = new Map<string, string[]>();
  for (const card of project.cards) {
    if (of.has(card.id) || isFollowUpCard(card)) continue;
    const thread = [card.id];
    of.set(card.id, thread);
    let at = next.get(card.id);
    while (at && !of.has(at)) {
      const c = byId.get(at);
      if (!c || !isFollowUpCard(c)) break;
      thread.push(at);
      of.set(at, thread);
      at = next.get(at);
    }
  }
  for (const card of project.cards) if (!of.has(card.id)) of.set(card.id, [card.id]);
  return of;
}
