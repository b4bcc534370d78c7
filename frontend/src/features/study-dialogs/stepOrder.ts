// The step order of a card's sub-steps: which cards may take part, how the list is shown and
// how the checkboxes and move buttons change the sequence.

import type { Project } from "../../api";
import { branch, isQuestionCard, mapGraph } from "../../state/mapGraph";

// The card's explicit children when it has them, otherwise the cards one step below it; a card
// that hangs under another parent stays out unless it is already in this card's sequence.
export function stepCandidates(project: Project, cardId: string): string[] {
  const byId = new Map(project.cards.map((c) => [c.id, c]));
  const card = byId.get(cardId);
  if (!card) return [];
  const graph = mapGraph(project);
  const explicit = (card.children?.length ?? 0) > 0;
  const listed = explicit
    ? card.children!
    : [...branch(graph, cardId, 1)].filter(([, distance]) => distance === 1).map(([id]) => id);
  const sequence = new Set(card.sequence ?? []);
  return [...new Set(listed)].filter((id) => {
    const candidate = byId.get(id);
    if (!candidate) return false;
    const parent = graph.parents.get(id);
    const placed = sequence.has(id) || parent === undefined || parent === cardId;
    return placed && (explicit || !isQuestionCard(candidate));
  });
}

// The sequenced candidates in sequence order, then the others in candidate order.
export function displayedSteps(candidates: readonly string[], sequence: readonly string[]): string[] {
  const known = new Set(candidates);
  const inSequence = sequence.filter((id) => known.has(id));
  const placed = new Set(inSequence);
  return [...inSequence, ...candidates.filter((id) => !placed.has(id))];
}

export function toggleStep(sequence: readonly string[], id: string, checked: boolean): string[] {
  const without = sequence.filter((x) => x !== id);
  return checked ? [...without, id] : without;
}

// Swaps the card with its neighbour in the sequence; nothing moves past either end.
export function moveStep(sequence: readonly string[], id: string, by: -1 | 1): string[] {
  const at = sequence.indexOf(id);
  const to = at + by;
  if (at < 0 || to < 0 || to >= sequence.length) return [...sequence];
  const next = [...sequence];
  [next[at], next[to]] = [next[to], next[at]];
  return next;
}
