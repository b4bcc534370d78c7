// The workspace's view state over its life: read from the session when it opens (with a card's
// source request laid over it), followed by each new request, and saved with both panes' scroll
// positions 160 ms after each change, when the page is hidden and when the workspace closes.

import { useEffect, useRef, useState } from "react";
import type { StoredProject } from "../../api";
import { loadState, saveState, targetState, type SourceTarget, type ViewState } from "./viewState";

export function useViewState(stored: StoredProject, selectionKey: string | undefined, target: SourceTarget | null | undefined) {
  const projectId = stored.project.projectId;
  const [state, setState] = useState<ViewState>(() => targetState(stored, loadState(projectId, selectionKey), target));
  const seenTarget = useRef(target?.serial);
  useEffect(() => {
    if (!target || target.serial === seenTarget.current) return;
    seenTarget.current = target.serial;
    setState((s) => targetState(stored, s, target));
  }, [target, stored]);
  const update = (patch: Partial<ViewState>) => setState((s) => ({ ...s, ...patch }));
  const latest = useRef(state);
  latest.current = state;
  // The panes' scroll positions change too often to be state; they are read when saving.
  const catalogScroll = useRef<number | undefined>(state.catalogScrollTop);
  const detailScroll = useRef<number | undefined>(state.scrollTop);
  const withScroll = () => ({ ...latest.current, catalogScrollTop: catalogScroll.current, scrollTop: detailScroll.current });
  const save = () => saveState(projectId, selectionKey, withScroll());
  useEffect(() => {
    const timer = setTimeout(save, 160);
    return () => clearTimeout(timer);
  }, [state, projectId, selectionKey]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    const hidden = () => document.visibilityState === "hidden" && save();
    document.addEventListener("visibilitychange", hidden);
    return () => {
      document.removeEventListener("visibilitychange", hidden);
      save();
    };
  }, [projectId, selectionKey]); // eslint-disable-line react-hooks/exhaustive-deps
  return { state, update, catalogScroll, detailScroll, save };
}
