// The open project's study mode (reading or the diagram), the diagram's zoom preset, and the
// counter that fits the canvas to the map. A chosen mode is remembered with the project's view.

import { useCallback, useRef, useState, type RefObject } from "react";
import type { StoredProject } from "../../api";
import { readProjectView, writeProjectView, type StudyMode } from "../../state/viewState";

export function useStudyMode(openRef: RefObject<StoredProject | null>, initial?: { mode: StudyMode; preset: number } | null) {
  const [mode, setModeState] = useState<StudyMode>(initial?.mode ?? "reading");
  const [preset, setPreset] = useState(initial?.preset ?? 4);
  const [reset, setReset] = useState(0);
  const modeRef = useRef<StudyMode>(mode);
  modeRef.current = mode;

  const fitMap = useCallback(() => setReset((r) => r + 1), []);

  const setMode = useCallback((next: StudyMode) => {
    setModeState(next);
    if (next === "scheme") setReset((r) => r + 1);
    const stored = openRef.current;
    if (!stored) return;
    const ids = new Set(stored.project.cards.map((c) => c.id));
    const view = readProjectView(stored.project.projectId, (id) => ids.has(id));
    writeProjectView(stored.project.projectId, { ...view, mode: next });
  }, []);

  // Another project brings the mode and preset its view was left with.
  const restoreView = useCallback((projectId: string, isCard: (id: string) => boolean) => {
    const view = readProjectView(projectId, isCard);
    setModeState(view.mode);
    setPreset(view.preset);
  }, []);

  return { mode, modeRef, preset, reset, fitMap, setMode, setModeState, restoreView };
}

export type StudyModeState = ReturnType<typeof useStudyMode>;
