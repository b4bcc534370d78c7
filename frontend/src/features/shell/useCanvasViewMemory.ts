// The view each project's canvas was left with, until the program ends: kept when the canvas
// stops showing the project (the mode left, another project or the draft opened) and offered
// to the canvas when it shows the project again in the same preset.

import { useLayoutEffect, useRef, type RefObject } from "react";
import type { CanvasNavigation } from "../canvas/MapCanvas";

type CanvasView = ReturnType<CanvasNavigation["view"]>;

// `canvasFor`: the project the canvas shows, or null. Gives the view to restore, if any.
export function useCanvasViewMemory(canvasFor: string | null, navigation: RefObject<CanvasNavigation | null>, preset: number): () => CanvasView | null {
  const viewMemory = useRef(new Map<string, { preset: number; view: CanvasView }>());
  const presetRef = useRef(preset);
  presetRef.current = preset;
  useLayoutEffect(() => {
    if (!canvasFor) return;
    return () => {
      const view = navigation.current?.view();
      if (view) viewMemory.current.set(canvasFor, { preset: presetRef.current, view });
    };
  }, [canvasFor]);
  return () => {
    const kept = canvasFor ? viewMemory.current.get(canvasFor) : undefined;
    return kept && kept.preset === presetRef.current ? kept.view : null;
  };
}
