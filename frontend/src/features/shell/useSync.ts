// Synchronisation of the signed-in account's maps: one at a time, manual (from the sidebar, its
// outcome shown) or automatic (at once, then a tick every 5 s: every 6th tick synchronises, the
// others ask whether anything is pending). Never while a card is edited or an operation runs.

import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import { commands, type StoredProject } from "../../api";
import { text } from "../../i18n";
import type { OperationGate } from "../../state/operation";
import type { EditorGuard } from "./editorGuard";
import { afterSync } from "./shellState";
import type { Projects } from "./useProjects";
import type { ReadingTrail } from "./useTrail";

const SYNC_TICK_MS = 5_000;

export type SyncStatus = "synced" | "syncUnavailable" | null;

export interface SyncHost {
  openRef: RefObject<StoredProject | null>;
  owner: RefObject<string | null>;
  guard: EditorGuard;
  gate: OperationGate;
  projects: Projects;
  trail: ReadingTrail;
  // Empties the dialog slot (the dialog of a project that went).
  clearOverlay: () => void;
  showNotice: (message: string, error?: boolean) => void;
  showFailure: (failure: unknown) => void;
}

export function useSync(host: SyncHost) {
  const { openRef, owner, guard, gate, trail, clearOverlay, showNotice, showFailure } = host;
  const { applyProject, openProject, refreshLibrary, startNewProject, closeProject, choice } = host.projects;
  const [syncing, setSyncing] = useState(false);
  const [syncStatus, setSyncStatus] = useState<SyncStatus>(null);
  const syncingRef = useRef(false);

  const synchroniseNow = useCallback(
    async (manual: boolean) => {
      if (!owner.current || syncingRef.current || guard.open) return;
      syncingRef.current = true;
      setSyncing(true);
      try {
        const changed = await commands.sync();
        const list = await refreshLibrary();
        const next = afterSync(changed, choice.current, list, openRef.current?.project.projectId ?? null, gate.busy);
        if (next.kind === "open-first") {
          applyProject(await commands.project(next.id));
        } else if (next.kind === "read-open") {
          const id = next.id;
          if (guard.open) guard.noteChange(id);
          else {
            const stored = await commands.project(id);
            if (guard.open) guard.noteChange(id);
            else if (openRef.current?.project.projectId === id) applyProject(stored, false);
          }
        } else if (next.kind === "open-went") {
          choice.current = { kind: "none" };
          closeProject();
          trail.setRoute([]);
          trail.setForward([]);
          clearOverlay();
          if (list.length > 0) void openProject(list[0].id);
          else startNewProject(true);
        }
        setSyncStatus("synced");
        if (manual) showNotice(text("mapsSynced"));
      } catch (failure) {
        setSyncStatus("syncUnavailable");
        if (manual) showFailure(failure);
      } finally {
        syncingRef.current = false;
        setSyncing(false);
      }
    },
    [applyProject, gate, openProject, refreshLibrary, showFailure, showNotice, startNewProject],
  );

  // After a change of the open project, while signed in.
  const syncAfterChange = useCallback(() => {
    if (owner.current) void synchroniseNow(false);
  }, [synchroniseNow]);

  return { syncing, syncStatus, setSyncStatus, syncingRef, synchroniseNow, syncAfterChange };
}

export type Sync = ReturnType<typeof useSync>;

// Automatic synchronisation while signed in, once start-up has finished.
export function useAutoSync(sync: Sync, gate: OperationGate, guard: EditorGuard, loading: boolean, signedIn: boolean): void {
  const { synchroniseNow, syncingRef, setSyncStatus } = sync;
  useEffect(() => {
    if (loading || !signedIn) return;
    let ticks = 0;
    let ticking = false;
    void synchroniseNow(false);
    const tick = async () => {
      if (ticking || gate.busy || syncingRef.current || guard.open) return;
      ticking = true;
      try {
        ticks++;
        if (ticks % 6 === 0 || (await commands.syncPending())) await synchroniseNow(false);
      } catch {
        setSyncStatus("syncUnavailable");
      } finally {
        ticking = false;
      }
    };
    const timer = window.setInterval(() => void tick(), SYNC_TICK_MS);
    const online = () => void synchroniseNow(false);
    window.addEventListener("online", online);
    return () => {
      window.clearInterval(timer);
      window.removeEventListener("online", online);
    };
  }, [gate, loading, signedIn, synchroniseNow]);
}
