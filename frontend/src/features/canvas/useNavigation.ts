// The handle the views around the canvas hold on it (the frame's card search, the selection
// panel, the map footer, the back and forward buttons), and where a new card's form opens.

import { useEffect, useLayoutEffect, useState, type MutableRefObject } from "react";
import { CARD_WIDTH, type Heights, type Point } from "../../state/layout/layout";
import { fitScale, type Camera, type ViewMetrics } from "./draw";
import type { Neighbours } from "./placement";
import type { Tool } from "./pickMode";

export interface CanvasNavigation {
  // New places for a branch laid out in a preset, from the current places and heights; null
  // when there is no room.
  layoutBranch: (root: string, ids: readonly string[], preset: number) => Map<string, Point> | null;
  // Shows exactly these cards (once the project in hand has them placed).
  fitBranch: (ids: readonly string[]) => void;
  addCard: () => void;
  showWhole: () => void;
  // The world point at the canvas centre and the scale of the current camera.
  view: () => { center: Point; scale: number };
  focusedCard: () => string | null;
  // Activates the focused card's previous ("back") or next neighbour along the lines; false
  // when there is no focused card or no such neighbour.
  stepCard: (direction: "back" | "forward") => boolean;
  // Focuses the card; while a link target is picked, brings it into view and chooses it.
  focusCard: (id: string) => void;
  // Where the card search may look: null while a card is edited or a tool other than picking a
  // link target is open; else the card to leave out (the link's source while picking).
  searchScope: () => { exclude: string | null } | null;
}

// Where a new card's form opens on the screen: on the row at 44% of the height, right of the
// cards already in that row when it fits there, else low on the left.
export function createPoint(size: { width: number; height: number }, camera: Camera, positions: ReadonlyMap<string, Point>, blank: boolean): Point {
  const y = 0.44 * size.height;
  let x = 0;
  if (!blank) {
    const worldY = (y - camera.y) / camera.scale;
    for (const [, p] of positions)
      if (Math.abs(p.y - worldY) <= 92) x = Math.max(x, camera.x + (p.x + CARD_WIDTH + 40) * camera.scale);
  }
  return x + CARD_WIDTH * camera.scale <= size.width ? { x: Math.max(0.16 * size.width, x), y } : { x: 0.16 * size.width, y: 0.72 * size.height };
}

export interface NavigationContext {
  navigationRef: MutableRefObject<CanvasNavigation | null> | undefined;
  host: { current: HTMLElement | null };
  size: { width: number; height: number };
  view: ViewMetrics;
  cameraRef: { current: Camera };
  positions: ReadonlyMap<string, Point>;
  fitBox: Heights;
  neighbours: ReadonlyMap<string, Neighbours>;
  focusedId: string | null;
  editingId: string | null | undefined;
  tool: Tool;
  layoutBranch: CanvasNavigation["layoutBranch"];
  openCreate: () => void;
  showWhole: () => void;
  unfocus: () => void;
  select: (id: string) => void;
  place: (next: Camera) => void;
  glide: (next: Camera) => void;
  screenRect: (id: string) => { x: number; y: number; width: number; height: number } | null;
  chooseTarget: (to: string, point: Point) => void;
}

export function useNavigation(ctx: NavigationContext) {
  const { size, view, positions, fitBox, glide, tool } = ctx;
  // A branch is fitted once the project in hand places its cards: after a layout edit the new
  // places arrive with the next project.
  const [fitRequest, setFitRequest] = useState<readonly string[] | null>(null);
  useEffect(() => {
    if (!fitRequest || size.width === 0) return;
    setFitRequest(null);
    const shown = new Map([...positions].filter(([id]) => fitRequest.includes(id)));
    if (shown.size) glide(fitScale(shown, fitBox, view));
  }, [fitRequest, positions, fitBox, size, view, glide]);

  const navigation: CanvasNavigation = {
    layoutBranch: ctx.layoutBranch,
    fitBranch: (ids) => {
      ctx.unfocus();
      setFitRequest([...ids]);
    },
    addCard: ctx.openCreate,
    showWhole: ctx.showWhole,
    view: () => {
      const c = ctx.cameraRef.current;
      return { center: { x: (size.width / 2 - c.x) / c.scale, y: (size.height / 2 - c.y) / c.scale }, scale: c.scale };
    },
    focusedCard: () => ctx.focusedId,
    stepCard: (direction) => {
      const n = ctx.focusedId ? ctx.neighbours.get(ctx.focusedId) : undefined;
      const to = direction === "back" ? n?.previous : n?.next;
      if (!to) return false;
      ctx.select(to);
      return true;
    },
    focusCard: (id) => {
      if (tool?.kind !== "pick") {
        ctx.host.current?.focus({ preventScroll: true });
        ctx.select(id);
        return;
      }
      // An off-screen target is panned into view at once, at the same scale, before the form
      // opens at the canvas centre.
      const r = ctx.screenRect(id);
      const p = positions.get(id);
      if (r && p && (r.x + r.width < 0 || r.x > size.width || r.y + r.height < 0 || r.y > size.height)) {
        const c = ctx.cameraRef.current;
        ctx.place({ scale: c.scale, x: size.width / 2 - (p.x + CARD_WIDTH / 2) * c.scale, y: Math.max(view.focusTop, 0.36 * size.height) - p.y * c.scale });
      }
      ctx.chooseTarget(id, { x: size.width / 2, y: size.height / 2 });
    },
    searchScope: () => (ctx.editingId || (tool && tool.kind !== "pick") ? null : { exclude: tool?.kind === "pick" ? tool.from : null }),
  };
  const navigationRef = ctx.navigationRef;
  useLayoutEffect(() => {
    if (navigationRef) navigationRef.current = navigation;
  });
  useEffect(
    () => () => {
      if (navigationRef) navigationRef.current = null;
    },
    [navigationRef],
  );
}
