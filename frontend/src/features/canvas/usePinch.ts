// Touch points on the canvas; a second one turns the gesture into a pinch about the first
// centre, which follows the centre as it moves. Each handler says whether it took the event.

import { useRef, type PointerEvent as ReactPointerEvent } from "react";
import type { Point } from "../../state/layout/layout";
import type { Camera } from "./draw";
import { pinchCamera, pinchStart, type Pinch } from "./gestures";

export interface PinchContext {
  cameraRef: { current: Camera };
  place: (next: Camera, explicit?: Point) => void;
  clampScale: (scale: number) => number;
  unfocus: () => void;
  localPoint: (e: { clientX: number; clientY: number }) => Point;
  capture: (pointer: number) => void;
  editingId: string | null | undefined;
  // When the last pan, area selection or pinch ended.
  lastPan: { current: number };
}

export function usePinch({ cameraRef, place, clampScale, unfocus, localPoint, capture, editingId, lastPan }: PinchContext) {
  const touches = useRef(new Map<number, Point>());
  const pinch = useRef<(Pinch & { a: number; b: number; last?: Point }) | null>(null);
  const touchDown = (e: ReactPointerEvent) => {
    if (e.pointerType !== "touch") return false;
    touches.current.set(e.pointerId, localPoint(e));
    if (touches.current.size !== 2 || editingId) return false;
    const [[a, pa], [b, pb]] = [...touches.current];
    pinch.current = { a, b, ...pinchStart(pa, pb, cameraRef.current) };
    capture(e.pointerId);
    return true;
  };
  const touchMove = (e: ReactPointerEvent) => {
    if (e.pointerType !== "touch" || !touches.current.has(e.pointerId)) return false;
    touches.current.set(e.pointerId, localPoint(e));
    const p = pinch.current;
    if (!p) return false;
    const pa = touches.current.get(p.a);
    const pb = touches.current.get(p.b);
    if (!pa || !pb) return true;
    const { camera: next, centre } = pinchCamera(p, pa, pb, clampScale);
    unfocus();
    const c = cameraRef.current;
    const was = p.last ?? p.centre;
    p.last = centre;
    place(next, c.scale === next.scale ? undefined : { x: (centre.x - was.x) / 2, y: (centre.y - was.y) / 2 });
    return true;
  };
  const touchUp = (e: ReactPointerEvent) => {
    if (!touches.current.delete(e.pointerId) || !pinch.current) return false;
    pinch.current = null;
    lastPan.current = performance.now();
    return true;
  };
  const pinching = () => !!pinch.current;
  return { touchDown, touchMove, touchUp, pinching };
}
