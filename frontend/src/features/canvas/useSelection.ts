// The canvas selection of the open project: read from its stored view when the project changes,
// limited to existing cards, and written back with the rest of the view when the project opens
// and on every change.

import { useCallback, useEffect, useMemo, useState } from "react";
import type { StoredProject } from "../../api";
import { readProjectView, writeProjectView } from "../../state/viewState";
import { EMPTY_SELECTION, existingSelection, type Branches, type Selection } from "./selection";

export interface CanvasSelection extends Selection {
  change: (next: Selection) => void;
}

export function useCanvasSelection(stored: StoredProject | null, edges: Branches): CanvasSelection {
  const projectId = stored?.project.projectId ?? null;
  const ids = useMemo(() => new Set(stored?.project.cards.map((c) => c.id) ?? []), [stored]);
  const isCard = useCallback((id: string) => ids.has(id), [ids]);
  const storedSelection = (id: string | null): Selection => {
    const view = id ? readProjectView(id, isCard) : null;
    return view ? { ids: view.selectedIds, branchRoots: view.branchRoots } : EMPTY_SELECTION;
  };
  // Read at once for the project shown first, so that the first draw is not made twice.
  const [held, setHeld] = useState<{ projectId: string | null; selection: Selection }>(() => ({ projectId, selection: storedSelection(projectId) }));
  let raw = held.selection;
  if (held.projectId !== projectId) {
    raw = storedSelection(projectId);
    setHeld({ projectId, selection: raw });
  }
  const selection = useMemo(() => existingSelection(raw, isCard, edges), [raw, isCard, edges]);
  // The view as the project opened with it: an old or partly stale record is stored afresh.
  useEffect(() => {
    if (!projectId) return;
    writeProjectView(projectId, { ...readProjectView(projectId, isCard), selectedIds: selection.ids, branchRoots: selection.branchRoots });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [projectId]);
  const change = useCallback(
    (next: Selection) => {
      if (!projectId) return;
      const clean = existingSelection(next, isCard, edges);
      setHeld({ projectId, selection: clean });
      const view = readProjectView(projectId, isCard);
      writeProjectView(projectId, { ...view, selectedIds: clean.ids, branchRoots: clean.branchRoots });
    },
    [projectId, isCard, edges],
  );
  return useMemo(() => ({ ...selection, change }), [selection, change]);
}
