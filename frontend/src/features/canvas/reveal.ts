// How far the focused card is unfolded: it approaches 1 (0 once nothing is focused) with a time
// constant; when the focus moves to another card the previous one folds back over a fixed time.

import { useEffect, useRef, useState } from "react";
import { smoothstep } from "./draw";

export interface Reveal {
  id: string | null;
  value: number;
  fold: { id: string; value: number } | null;
}

// The strength of the shade over the rest of the canvas for the focused card's reveal.
export const shadeStrength = (reveal: number) => smoothstep((reveal - 0.55) / 0.45);

// One frame of the reveal: `dt` ms later, towards `target` with time constant `tau`.
export const revealStep = (value: number, target: number, dt: number, tau: number) => value + (target - value) * (1 - Math.exp(-dt / tau));

// The folding card's reveal `t` of the fold time after the focus left it.
export const foldValue = (from: number, t: number) => from * (1 - Math.min(1, Math.max(0, t))) ** 2;

export function useReveal(focused: string | null, tau: number, foldMs: number, capMs: number): Reveal {
  const [state, setState] = useState<Reveal>({ id: focused, value: focused ? 1 : 0, fold: null });
  const ref = useRef(state);
  ref.current = state;
  const foldStart = useRef<{ id: string; from: number; at: number } | null>(null);
  useEffect(() => {
    const reduced = !!window.matchMedia?.("(prefers-reduced-motion: reduce)").matches;
    const was = ref.current;
    if (focused && focused !== was.id) {
      foldStart.current = was.id && !reduced ? { id: was.id, from: was.value, at: performance.now() } : null;
      ref.current = { id: focused, value: reduced ? 1 : 0, fold: null };
      setState(ref.current);
    }
    if (reduced) {
      ref.current = { id: focused ?? ref.current.id, value: focused ? 1 : 0, fold: null };
      setState(ref.current);
      return;
    }
    let frame = 0;
    let last = performance.now();
    const step = (now: number) => {
      const dt = Math.min(capMs, Math.max(0, now - last));
      last = now;
      const r = ref.current;
      const target = focused ? 1 : 0;
      const value = Math.abs(target - r.value) < 0.001 ? target : revealStep(r.value, target, dt, tau);
      const f = foldStart.current;
      const t = f ? (now - f.at) / foldMs : 1;
      if (f && t >= 1) foldStart.current = null;
      const fold = f && t < 1 ? { id: f.id, value: foldValue(f.from, t) } : null;
      ref.current = { id: r.id, value, fold };
      setState(ref.current);
      if (value !== target || fold) frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, [focused, tau, foldMs, capMs]);
  return state;
}
