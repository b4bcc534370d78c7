// The gestures of the canvas: the wheel (pan, or zoom with Ctrl), a press that pans after 4 px,
// a second touch point that pinches, Shift-drag that selects an area, dragging a card by its
// grip, and far out a click beside a card that activates it. The handlers are made afresh with
// every render from what the canvas hands in.

import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent, type RefObject } from "react";
import type { DiagramEdit } from "../../api";
import { failureText } from "../../i18n";
import { clampCoordinate, type Point } from "../../state/layout/layout";
import type { Camera } from "./draw";
import { movedEnough, nearestCard, wheelAction } from "./gestures";
import { usePinch } from "./usePinch";
import type { Tool } from "./pickMode";
import { EMPTY_SELECTION, areaSelection, type Branches, type Selection } from "./selection";
import { VISUAL } from "./visual";

export interface Area {
  pointer: number;
  start: Point;
  end: Point;
  base: Selection;
}

interface Drag {
  id: string;
  pointer: number;
  start: Point;
  before: Point;
  moved: boolean;
  position?: Point;
}

type ScreenRect = { id: string; x: number; y: number; width: number; height: number };

export interface GestureContext {
  host: RefObject<HTMLDivElement | null>;
  size: { width: number; height: number };
  cameraRef: { current: Camera };
  place: (next: Camera, explicit?: Point) => void;
  clampScale: (scale: number) => number;
  zoomAbout: (factor: number, at: Point) => void;
  unfocus: () => void;
  activate: (id: string) => void;
  editingId: string | null | undefined;
  editable: boolean;
  selecting: boolean;
  selection: (Selection & { change: (next: Selection) => void }) | undefined;
  changeSelection: (next: Selection | null) => void;
  graph: Branches;
  positions: ReadonlyMap<string, Point>;
  screenRect: (id: string) => ScreenRect | null;
  localPoint: (e: { clientX: number; clientY: number }) => Point;
  capture: (pointer: number) => void;
  tool: Tool;
  setTool: (tool: Tool) => void;
  pickPointer: (e: ReactPointerEvent) => void;
  setError: (error: string | null) => void;
  setDragPosition: (drag: { id: string; position: Point } | null) => void;
  onDiagramEdit: ((edit: DiagramEdit) => Promise<void>) | undefined;
  // When the last pan or area selection ended: a click that follows within 180 ms is ignored.
  lastPan: { current: number };
}

export function useGestures(ctx: GestureContext) {
  const { host, size, cameraRef, place, clampScale, zoomAbout, unfocus, activate, editable, selecting, selection, changeSelection, graph, positions, screenRect, localPoint, capture, tool, setTool, pickPointer, setError, setDragPosition, onDiagramEdit, lastPan } = ctx;
  const editingId = ctx.editingId;
  // The cards' rectangles on the screen, at their visible heights.
  const rects = () => [...positions.keys()].map(screenRect).filter((r): r is ScreenRect => !!r);
  const drag = useRef<Drag | null>(null);
  const pan = useRef<{ pointer: number; start: Point; camera: Camera; moved: boolean; onCard: boolean; touch: boolean } | null>(null);
  const [area, setArea] = useState<Area | null>(null);
  const areaRef = useRef<Area | null>(null);

  const onWheel = (e: WheelEvent) => {
    if ((e.target as HTMLElement).closest(".canvas-panel")) return;
    e.preventDefault();
    const action = wheelAction(e, { size, areaSelecting: !!areaRef.current, touchPanMoved: !!(pan.current?.touch && pan.current.moved), pinching: pinching(), editing: !!editingId });
    if (action.kind === "zoom") zoomAbout(action.factor, localPoint(e));
    else if (action.kind === "pan") {
      const c = cameraRef.current;
      unfocus();
      place({ ...c, x: c.x + action.dx, y: c.y + action.dy });
    }
  };
  const wheelRef = useRef(onWheel);
  wheelRef.current = onWheel;
  useEffect(() => {
    const el = host.current;
    if (!el) return;
    const listener = (e: WheelEvent) => wheelRef.current(e);
    el.addEventListener("wheel", listener, { passive: false });
    return () => el.removeEventListener("wheel", listener);
  }, []);

  const { touchDown, touchMove, touchUp, pinching } = usePinch({ cameraRef, place, clampScale, unfocus, localPoint, capture, editingId, lastPan });

  const pointerDown = (e: ReactPointerEvent) => {
    const target = e.target as HTMLElement;
    // The text of an unfolded card and its action row stay selectable and clickable; the heading
    // of a card is its collapsed part and pans like the empty canvas.
    if (target.closest(".canvas-panel, input, select, textarea, a, [data-relation], .canvas-card-tools, .map-card-body, .map-card-actions, .canvas-pick-banner, .canvas-create-blank, .canvas-error")) return;
    if (target.closest("button") && !target.closest(".map-card-focus")) return;
    if (touchDown(e)) {
      pan.current = null;
      return;
    }
    if (e.button !== 0 && e.button !== 1) return;
    if (e.button === 0 && tool && tool.kind !== "pick" && tool.kind !== "delete") setTool(null);
    if (e.button === 1) e.preventDefault();
    if (e.button === 0 && e.shiftKey) {
      // Shift-drag on empty canvas selects an area; starting on a card does nothing.
      if (target.closest(".canvas-card") || !selecting || !selection) return;
      const start = localPoint(e);
      const begun = { pointer: e.pointerId, start, end: start, base: { ids: selection.ids, branchRoots: selection.branchRoots } };
      areaRef.current = begun;
      setArea(begun);
      capture(e.pointerId);
      return;
    }
    // Captured only once it moves: a click on a card's heading must still reach the heading.
    pan.current = { pointer: e.pointerId, start: { x: e.clientX, y: e.clientY }, camera: cameraRef.current, moved: false, onCard: !!target.closest(".canvas-card"), touch: e.pointerType === "touch" };
    if (e.button === 1) capture(e.pointerId);
  };
  const pointerMove = (e: ReactPointerEvent) => {
    if (touchMove(e)) return;
    if (tool?.kind === "pick") pickPointer(e);
    const a = areaRef.current;
    if (a && a.pointer === e.pointerId) {
      const end = localPoint(e);
      const next = { ...a, end: { x: Math.max(0, Math.min(size.width, end.x)), y: Math.max(0, Math.min(size.height, end.y)) } };
      areaRef.current = next;
      setArea(next);
      return;
    }
    const d = drag.current;
    if (d && d.pointer === e.pointerId) {
      const dx = e.clientX - d.start.x;
      const dy = e.clientY - d.start.y;
      // A press that has not moved 4 px yet changes nothing, not even the focus.
      if (!movedEnough(d.moved, dx, dy)) return;
      if (!d.moved) {
        d.moved = true;
        setTool(null);
        setError(null);
        unfocus();
      }
      const scale = cameraRef.current.scale;
      d.position = { x: clampCoordinate(d.before.x + dx / scale), y: clampCoordinate(d.before.y + dy / scale) };
      setDragPosition({ id: d.id, position: d.position });
      return;
    }
    const p = pan.current;
    if (!p || p.pointer !== e.pointerId) return;
    const dx = e.clientX - p.start.x;
    const dy = e.clientY - p.start.y;
    if (!movedEnough(p.moved, dx, dy)) return;
    if (!p.moved) {
      if (editingId) {
        pan.current = null;
        return;
      }
      p.moved = true;
      capture(e.pointerId);
      unfocus();
    }
    const c = cameraRef.current;
    place({ ...c, x: p.camera.x + dx, y: p.camera.y + dy });
  };
  const endArea = (e: ReactPointerEvent) => {
    const a = areaRef.current;
    if (!a || a.pointer !== e.pointerId) return false;
    areaRef.current = null;
    setArea(null);
    const end = a.end;
    if (!movedEnough(false, end.x - a.start.x, end.y - a.start.y)) {
      // A Shift-click without movement clears the selection.
      if (a.base.ids.length) changeSelection(EMPTY_SELECTION);
      return true;
    }
    lastPan.current = performance.now();
    changeSelection(
      areaSelection(a.base, rects(), a.start, end, (id) => positions.get(id)?.y ?? 0, (id) => positions.get(id)?.x ?? 0, graph),
    );
    return true;
  };
  const pointerUp = (e: ReactPointerEvent) => {
    if (touchUp(e) || endArea(e)) return;
    const d = drag.current;
    if (d && d.pointer === e.pointerId) {
      drag.current = null;
      const moved = d.moved;
      const position = d.position ?? null;
      if (!moved || !position || !onDiagramEdit) {
        setDragPosition(null);
        return;
      }
      onDiagramEdit({ cards: [{ id: d.id, position }] })
        .catch((failure) => setError(failureText(failure)))
        .finally(() => setDragPosition(null));
      return;
    }
    const p = pan.current;
    if (p && p.pointer === e.pointerId) {
      pan.current = null;
      if (p.moved) lastPan.current = performance.now();
      else if (!p.onCard && e.button === 0) {
        // A plain click on empty canvas clears the selection; far out, it activates the card it
        // lands next to.
        if (selecting && selection && selection.ids.length) changeSelection(EMPTY_SELECTION);
        if (cameraRef.current.scale < VISUAL.nearCardZoom && !tool) {
          const near = nearestCard(rects(), localPoint(e));
          if (near) activate(near);
        }
      }
    }
  };

  const pointerCancel = (e: ReactPointerEvent) => {
    touchUp(e);
    if (areaRef.current?.pointer === e.pointerId) {
      areaRef.current = null;
      setArea(null);
    }
    if (drag.current?.pointer === e.pointerId) {
      drag.current = null;
      setDragPosition(null);
    }
    if (pan.current?.pointer === e.pointerId) pan.current = null;
  };

  const gripDown = (e: ReactPointerEvent, id: string) => {
    if (e.button !== 0 || !editable) return;
    e.stopPropagation();
    e.preventDefault();
    const at = positions.get(id);
    if (!at) return;
    drag.current = { id, pointer: e.pointerId, start: { x: e.clientX, y: e.clientY }, before: at, moved: false };
    capture(e.pointerId);
  };

  // Ends an area selection without choosing (Escape).
  const cancelArea = () => {
    areaRef.current = null;
    setArea(null);
  };
  return { area, areaRef, cancelArea, pointerDown, pointerMove, pointerUp, pointerCancel, gripDown };
}
