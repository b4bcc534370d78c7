// What of the map is drawn: the cards near the view (in the compact overview of a large map far
// out only how they unfold changes), the focused card unfolding with the shade under it, the
// heights the lines are routed with, and the lines on the drawing surface.

import { useEffect, useMemo, useState, type RefObject } from "react";
import type { Card, Project } from "../../api";
import type { MapGraph } from "../../state/mapGraph";
import { mapPaths, relatedPairs } from "../../state/layout/routing";
import { CARD_WIDTH, DEFAULT_HEIGHT, type LayoutConnection, type Point } from "../../state/layout/layout";
import { drawLines, type Camera } from "./draw";
import { shadeStrength, useReveal } from "./reveal";
import { stacking, unfoldedCards, visibleHeights } from "./unfold";
import { VISUAL } from "./visual";

export interface SceneContext {
  surface: RefObject<HTMLCanvasElement | null>;
  project: Project;
  graph: MapGraph;
  byId: ReadonlyMap<string, Card>;
  positions: ReadonlyMap<string, Point>;
  connections: readonly LayoutConnection[];
  headings: ReadonlyMap<string, number>;
  full: ReadonlyMap<string, number>;
  camera: Camera;
  size: { width: number; height: number };
  blank: boolean;
  expandAll: boolean;
  focusedId: string | null;
  editingId: string | null;
  draggedId: string | null;
}

export function useScene(ctx: SceneContext) {
  const { surface, project, graph, byId, positions, connections, headings, full, camera, size, blank, expandAll, focusedId, editingId } = ctx;
  // The compact overview of a large map, far out: only how the cards unfold changes there.
  const compact = project.cards.length >= 180 && camera.scale < 0.4;
  // The cards whose rectangle at their heading's height lies within the visibility margin.
  const near = useMemo(() => {
    const out: string[] = [];
    if (size.width === 0 || blank) return out;
    const m = VISUAL.visibilityMargin;
    for (const [id, p] of positions) {
      const h = headings.get(id) ?? DEFAULT_HEIGHT;
      const sx = camera.x + p.x * camera.scale;
      const sy = camera.y + p.y * camera.scale;
      const away = sx > size.width + m || sy > size.height + m || sx + CARD_WIDTH * camera.scale < -m || sy + h * camera.scale < -m;
      if (!away) out.push(id);
    }
    return out;
  }, [positions, headings, camera, size, blank]);
  // The focused card unfolds and the rest of the canvas is shaded under it once it is nearly
  // unfolded and in view; with all cards unfolding every card near the view is whole.
  const reveal = useReveal(focusedId, VISUAL.revealMs, VISUAL.foldMs, VISUAL.frameCapMs);
  const focusedReveal = focusedId ? { id: focusedId, value: reveal.id === focusedId ? reveal.value : 0 } : null;
  const reveals = unfoldedCards({ expandAll, compact, near, focused: focusedReveal, fold: reveal.fold, editingId });
  const allUnfold = expandAll && !compact;
  // Only the reveals of the cards that open and close move the visible heights; kept as one key
  // so that panning does not recompute the lines.
  const revealKey = allUnfold ? "all" : [...reveals].map(([id, r]) => `${id}:${r}`).join();
  const visibleH = useMemo(
    () => visibleHeights(positions.keys(), headings, full, allUnfold, reveals),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [positions, headings, full, allUnfold, revealKey],
  );
  // The lines follow the cards' heights once these rest: routing a large map takes longer than a
  // frame, and cards measuring themselves while the view pans, or a card opening, would pay it on
  // every frame.
  const [lineHeights, setLineHeights] = useState({ visible: visibleH, full });
  useEffect(() => {
    const timer = setTimeout(() => setLineHeights({ visible: visibleH, full }), VISUAL.lineSettleMs);
    return () => clearTimeout(timer);
  }, [visibleH, full]);
  const paths = useMemo(
    () => mapPaths(project.cards, connections, relatedPairs(project, graph), positions, lineHeights.visible, lineHeights.full),
    [connections, positions, lineHeights, project, graph],
  );
  // Card elements: every card near the view and the unfolded cards.
  const elements = useMemo(() => {
    const out: { card: Card; at: Point; h: number }[] = [];
    if (size.width === 0 || blank) return out;
    const ids = new Set(near);
    for (const id of reveals.keys()) ids.add(id);
    for (const id of ids) {
      const at = positions.get(id);
      const card = byId.get(id);
      if (at && card) out.push({ card, at, h: headings.get(id) ?? DEFAULT_HEIGHT });
    }
    return out;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [near, revealKey, focusedId, editingId, positions, headings, byId, size.width, blank]);
  const focusedRect = focusedId ? positions.get(focusedId) : undefined;
  const focusedInView =
    !!focusedRect &&
    camera.x + (focusedRect.x + CARD_WIDTH) * camera.scale > 0 &&
    camera.x + focusedRect.x * camera.scale < size.width &&
    camera.y + (focusedRect.y + (visibleH.get(focusedId!) ?? DEFAULT_HEIGHT)) * camera.scale > 0 &&
    camera.y + focusedRect.y * camera.scale < size.height;
  const shade = focusedId && reveal.id === focusedId && focusedInView ? shadeStrength(reveal.value) : 0;
  // The card shows its actions only while it is the focused card with the shade showing.
  const inFocus = shade > 0.02;
  const stack = stacking(reveals, focusedId, shade > 0, ctx.draggedId);

  // Lines are redrawn whenever the camera or the paths change, at most once a frame.
  useEffect(() => {
    const canvas = surface.current;
    if (!canvas || size.width === 0) return;
    const frame = requestAnimationFrame(() => drawLines(canvas, size.width, size.height, camera, paths, blank));
    return () => cancelAnimationFrame(frame);
  }, [camera, paths, size, blank]);
  return { compact, reveals, visibleH, paths, elements, shade, inFocus, stack };
}
