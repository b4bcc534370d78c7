// The decisions of the canvas's gestures, apart from the events that carry them: when a press
// has moved far enough to pan or drag, what a wheel turn does, how a pinch scales and moves the
// camera, and which card a click far out lands next to.

import type { Point } from "../../state/layout/layout";
import type { Camera } from "./draw";
import { VISUAL } from "./visual";

// A press that has not moved 4 px yet is still a click; once moved it stays moved.
export const movedEnough = (moved: boolean, dx: number, dy: number) => moved || Math.hypot(dx, dy) >= VISUAL.pointerThreshold;

export interface WheelInput {
  deltaX: number;
  deltaY: number;
  // 0 pixels, 1 lines, 2 pages.
  deltaMode: number;
  ctrlKey: boolean;
}

export interface WheelState {
  size: { width: number; height: number };
  areaSelecting: boolean;
  touchPanMoved: boolean;
  pinching: boolean;
  editing: boolean;
}

export type WheelAction = { kind: "ignore" } | { kind: "zoom"; factor: number } | { kind: "pan"; dx: number; dy: number };

// Ctrl zooms (at most by e^0.25 a turn), else the wheel pans, not while a card is edited. An
// area being selected, a touch pan under way or a pinch keeps the camera to itself.
export function wheelAction(e: WheelInput, s: WheelState): WheelAction {
  if (s.areaSelecting || s.touchPanMoved || s.pinching) return { kind: "ignore" };
  // Lines count 16 px; pages the canvas's width across and its height down.
  const unitX = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? s.size.width : 1;
  const unitY = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? s.size.height : 1;
  if (e.ctrlKey) return { kind: "zoom", factor: Math.exp(Math.max(-0.25, Math.min(0.25, (-e.deltaY * unitY) / 100))) };
  if (s.editing) return { kind: "ignore" };
  return { kind: "pan", dx: -e.deltaX * unitX, dy: -e.deltaY * unitY };
}

export interface Pinch {
  distance: number;
  centre: Point;
  camera: Camera;
}

// A pinch begins with the camera and the two touch points of the moment.
export function pinchStart(a: Point, b: Point, camera: Camera): Pinch {
  return { distance: Math.max(1, Math.hypot(b.x - a.x, b.y - a.y)), centre: { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 }, camera };
}

// The camera for two touch points: scaled by how far they have spread (within the limits),
// the world point first under their centre kept under their centre now.
export function pinchCamera(p: Pinch, a: Point, b: Point, clampScale: (scale: number) => number): { camera: Camera; centre: Point } {
  const scale = clampScale((p.camera.scale * Math.hypot(b.x - a.x, b.y - a.y)) / p.distance);
  const centre = { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 };
  return {
    camera: { scale, x: centre.x - ((p.centre.x - p.camera.x) * scale) / p.camera.scale, y: centre.y - ((p.centre.y - p.camera.y) * scale) / p.camera.scale },
    centre,
  };
}

// The card whose rectangle lies within 8 px of a screen point, the nearest of them.
export function nearestCard(rects: Iterable<{ id: string; x: number; y: number; width: number; height: number }>, at: Point): string | null {
  let best: string | null = null;
  let bestDistance: number = VISUAL.nearCardPx;
  for (const r of rects) {
    const d = Math.hypot(Math.max(r.x - at.x, 0, at.x - r.x - r.width), Math.max(r.y - at.y, 0, at.y - r.y - r.height));
    if (d <= bestDistance) {
      best = r.id;
      bestDistance = d;
    }
  }
  return best;
}
