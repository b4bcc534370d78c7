// Where the camera goes by itself. The first view of a project, at once: the view it was left
// with; the whole map when the map has places and the active card is the root; else the active
// card near the top, focused unless it is the root. Every later reset shows the whole map. When
// the places change (cards measured, a layout edit) the camera follows the focused card, else the
// active one, so that it stays where it was on the screen; a canvas that grows or shrinks moves
// the camera by half the change, so that what was in the middle stays there.

import { useEffect, useLayoutEffect, useRef } from "react";
import type { Project } from "../../api";
import type { Point } from "../../state/layout/layout";
import type { Camera } from "./draw";
import { firstView } from "./placement";

export interface ViewFollowContext {
  project: Project;
  blank: boolean;
  activeId: string | null;
  focusedId: string | null;
  editingId: string | null | undefined;
  positions: ReadonlyMap<string, Point>;
  size: { width: number; height: number };
  reset: number;
  dragging: boolean;
  takeRestoredView: (() => { center: Point; scale: number } | null) | undefined;
  fitWhole: (now?: boolean) => void;
  place: (next: Camera) => void;
  shiftCamera: (by: (c: Camera) => Point) => void;
  setFocusedId: (id: string | null) => void;
  setFraming: (id: string | null) => void;
  unfocus: () => void;
}

export function useViewFollow(ctx: ViewFollowContext) {
  const { project, blank, activeId, focusedId, positions, size, reset, dragging, fitWhole, place, shiftCamera } = ctx;
  const fitted = useRef<number | null>(null);
  const opened = useRef<string | null>(null);
  useEffect(() => {
    if (size.width === 0) return;
    if (opened.current !== project.projectId) {
      opened.current = project.projectId;
      fitted.current = reset;
      const first = firstView({ project, blank, activeId, positions, width: size.width, height: size.height, restored: blank ? null : ctx.takeRestoredView?.() });
      ctx.setFraming(null);
      if (first.kind === "whole") {
        ctx.setFocusedId(null);
        fitWhole(true);
      } else {
        ctx.setFocusedId(first.focus);
        place(first.camera);
      }
      return;
    }
    if (fitted.current === reset) return;
    fitted.current = reset;
    if (ctx.editingId) return;
    ctx.unfocus();
    if (!blank) return fitWhole();
    const again = firstView({ project, blank, activeId, positions, width: size.width, height: size.height });
    if (again.kind === "card") place(again.camera);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [size, reset, project.projectId, fitWhole, place]);

  // Not across a drag, whose card follows the pointer.
  const anchor = useRef<{ project: string; id: string; at: Point; dragging: boolean } | null>(null);
  useLayoutEffect(() => {
    const id = focusedId ?? activeId;
    const at = id ? positions.get(id) : undefined;
    const was = anchor.current;
    anchor.current = id && at ? { project: project.projectId, id, at, dragging } : null;
    if (!was || !at || was.id !== id || was.project !== project.projectId || was.dragging || dragging || size.width === 0) return;
    const dx = at.x - was.at.x;
    const dy = at.y - was.at.y;
    if (dx !== 0 || dy !== 0) shiftCamera((c) => ({ x: -dx * c.scale, y: -dy * c.scale }));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [positions, focusedId, activeId, project.projectId, dragging]);

  // A framed card is framed again as well.
  const lastSize = useRef(size);
  useLayoutEffect(() => {
    const was = lastSize.current;
    lastSize.current = size;
    if (was.width === 0 || was.height === 0 || dragging) return;
    const dx = (size.width - was.width) / 2;
    const dy = (size.height - was.height) / 2;
    if (dx !== 0 || dy !== 0) shiftCamera(() => ({ x: dx, y: dy }));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [size]);
}
