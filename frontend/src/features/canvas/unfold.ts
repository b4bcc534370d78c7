// Which cards of the canvas are shown unfolded and how far, their visible heights, the heights
// the whole map is fitted with, and the stacking of the unfolded cards under and over the shade.

import type { Heights } from "../../state/layout/layout";

export interface UnfoldInput {
  // All cards unfold (the map footer's toggle).
  expandAll: boolean;
  // The compact overview of a large map, far out: only the focused card unfolds there.
  compact: boolean;
  // The cards within the visibility margin.
  near: Iterable<string>;
  // The focused card and its reveal.
  focused: { id: string; value: number } | null;
  // The card folding back after the focus left it.
  fold: { id: string; value: number } | null;
  editingId: string | null;
}

// Card id → reveal (0–1) of every card shown unfolded; the others show their heading only.
export function unfoldedCards({ expandAll, compact, near, focused, fold, editingId }: UnfoldInput): Map<string, number> {
  const out = new Map<string, number>();
  if (expandAll && !compact) {
    for (const id of near) out.set(id, 1);
    if (focused) out.set(focused.id, 1);
    if (editingId) out.set(editingId, 1);
    return out;
  }
  if (fold && !compact) out.set(fold.id, fold.value);
  if (editingId) out.set(editingId, 0);
  if (focused) out.set(focused.id, focused.value);
  return out;
}

// The visible height of a card: its heading, opened by its reveal towards its full height.
export const visibleHeight = (heading: number, full: number, reveal: number) => heading + Math.max(0, full - heading) * reveal;

// The visible heights of every card: full while all cards unfold (outside the compact overview),
// else the heading opened by the reveal of the cards that unfold.
export function visibleHeights(ids: Iterable<string>, headings: Heights, full: Heights, allUnfold: boolean, reveals: ReadonlyMap<string, number>): Map<string, number> {
  const out = new Map<string, number>();
  for (const id of ids) {
    const heading = headings.get(id);
    const height = full.get(id);
    if (heading === undefined || height === undefined) continue;
    out.set(id, visibleHeight(heading, height, allUnfold ? 1 : (reveals.get(id) ?? 0)));
  }
  return out;
}

// The heights the whole map is fitted with: every card whole while all cards unfold, else none,
// so that each card counts as 110 high.
export const fitHeights = (expandAll: boolean, full: Heights): Heights => (expandAll ? full : new Map());

// z-index of the unfolded cards by increasing reveal (3, 5, 7, …) and of the shade above them;
// the focused card goes above the shade once it shows, a dragged card above everything.
export function stacking(reveals: ReadonlyMap<string, number>, focusedId: string | null, shading: boolean, draggedId: string | null) {
  const order = [...reveals].sort((a, b) => a[1] - b[1]);
  const z = new Map<string, number>(order.map(([id], i) => [id, 3 + 2 * i]));
  const shade = 2 + 2 * order.length;
  if (focusedId && shading) z.set(focusedId, shade + 1);
  if (draggedId) z.set(draggedId, shade + 3);
  return { z, shade };
}
