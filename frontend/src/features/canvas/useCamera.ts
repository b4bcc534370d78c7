// The camera of the canvas: a new target is either placed at once (panning, pinching, the first
// view) or glided to (zooming, framing, fitting, the arrow keys), every frame closing the
// fraction 1 − e^(−Δt ÷ 86 ms) of the distance; the background grid follows a share of every
// movement (its parallax).

import { useCallback, useEffect, useRef, useState } from "react";
import type { Point } from "../../state/layout/layout";
import { gridShift, type Camera } from "./draw";
import { VISUAL } from "./visual";

export interface CameraStep {
  camera: Camera;
  grid: Point;
  // The target is reached: the camera and the grid stand at it.
  done: boolean;
}

// One frame of a glide from (camera, grid) towards (to, gridTo), `dt` milliseconds after the
// last one (capped at the frame cap).
export function cameraStep(c: Camera, to: Camera, g: Point, gridTo: Point, dt: number): CameraStep {
  const k = 1 - Math.exp(-Math.min(VISUAL.frameCapMs, Math.max(0, dt)) / VISUAL.cameraSmoothingMs);
  const at = { x: c.x + (to.x - c.x) * k, y: c.y + (to.y - c.y) * k, scale: c.scale + (to.scale - c.scale) * k };
  const gAt = { x: g.x + (gridTo.x - g.x) * k, y: g.y + (gridTo.y - g.y) * k };
  const done =
    Math.abs(at.scale - to.scale) < 0.00006 &&
    Math.abs(at.x - to.x) < 0.3 &&
    Math.abs(at.y - to.y) < 0.3 &&
    Math.abs(gAt.x - gridTo.x) < 0.03 &&
    Math.abs(gAt.y - gridTo.y) < 0.03;
  return done ? { camera: to, grid: gridTo, done } : { camera: at, grid: gAt, done };
}

export function useCamera(size: { width: number; height: number }) {
  const [camera, setCamera] = useState<Camera>({ x: 0, y: 0, scale: 0.65 });
  const cameraRef = useRef(camera);
  cameraRef.current = camera;
  const goal = useRef<Camera | null>(null);
  const motion = useRef(0);
  const [moving, setMoving] = useState(false);
  const [grid, setGrid] = useState<Point>({ x: 0, y: 0 });
  const gridRef = useRef(grid);
  const gridGoal = useRef<Point | null>(null);
  const sizeRef = useRef(size);
  sizeRef.current = size;
  const shifted = (from: Point, c: Camera, next: Camera, explicit?: Point) => {
    const d = gridShift(c, next, sizeRef.current.width, sizeRef.current.height, explicit, VISUAL.backgroundGridParallax, VISUAL.backgroundGridZoomParallax);
    return { x: from.x + d.x, y: from.y + d.y };
  };
  // At once; `explicit` is the pan a pinch adds to its zoom, for the grid's share.
  const place = useCallback((next: Camera, explicit?: Point) => {
    cancelAnimationFrame(motion.current);
    motion.current = 0;
    const g = shifted(gridRef.current, cameraRef.current, next, explicit);
    goal.current = null;
    gridGoal.current = null;
    cameraRef.current = next;
    gridRef.current = g;
    setCamera(next);
    setGrid(g);
    setMoving(false);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const glide = useCallback(
    (next: Camera) => {
      if (window.matchMedia?.("(prefers-reduced-motion: reduce)").matches) return place(next);
      gridGoal.current = shifted(gridGoal.current ?? gridRef.current, goal.current ?? cameraRef.current, next);
      goal.current = next;
      if (motion.current) return;
      setMoving(true);
      let last = performance.now();
      const frame = (now: number) => {
        const to = goal.current;
        const gTo = gridGoal.current;
        if (!to || !gTo) return;
        const step = cameraStep(cameraRef.current, to, gridRef.current, gTo, now - last);
        last = now;
        cameraRef.current = step.camera;
        gridRef.current = step.grid;
        setCamera(step.camera);
        setGrid(step.grid);
        if (step.done) {
          motion.current = 0;
          goal.current = null;
          gridGoal.current = null;
          setMoving(false);
          return;
        }
        motion.current = requestAnimationFrame(frame);
      };
      motion.current = requestAnimationFrame(frame);
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [place],
  );
  useEffect(() => () => cancelAnimationFrame(motion.current), []);
  // Where the camera is heading: the target of a glide, else where it is.
  const heading = () => goal.current ?? cameraRef.current;
  // Moves the camera, and the target it glides to, by a screen offset (given for each camera's
  // scale) without animation.
  const shiftCamera = (by: (c: Camera) => Point) => {
    const to = goal.current;
    if (to) {
      const d = by(to);
      goal.current = { ...to, x: to.x + d.x, y: to.y + d.y };
    }
    const c = cameraRef.current;
    const d = by(c);
    const next = { ...c, x: c.x + d.x, y: c.y + d.y };
    cameraRef.current = next;
    setCamera(next);
  };
  return { camera, cameraRef, grid, moving, place, glide, heading, shiftCamera };
}
