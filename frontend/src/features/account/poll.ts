// Polling the shared projects while signed in: at once and then every 5 seconds, each record's
// local copy kept in step; never while a card editor is open or an operation runs.

import { useEffect, useRef } from "react";
import { commands, type ProjectSummary, type StoredProject } from "../../api";
import { isLinkProject } from "../../state/mapTests";
import { keepInStep, SHARE_VERSION_CONFLICT, type SharedLink } from "./sharing";

const POLL_MS = 5000;

export interface PollHost {
  owner: string | null;
  loading: boolean;
  restart: number;
  // No card editor is open and no operation runs.
  idle: () => boolean;
  ownerNow: () => string | null;
  openId: () => string | null;
  applyInPlace: (stored: StoredProject) => void;
  refreshLibrary: () => Promise<unknown>;
  startNewProject: () => void;
  onShared: (known: Map<string, SharedLink>) => void;
  onConflict: (link: SharedLink) => void;
}

export function useSharedProjectsPoll(host: PollHost) {
  const ref = useRef(host);
  ref.current = host;
  const known = useRef(new Map<string, SharedLink>());
  const running = useRef(false);
  useEffect(() => {
    known.current = new Map();
  }, [host.owner]);
  useEffect(() => {
    const owner = host.owner;
    if (!owner || host.loading) return;
    let stopped = false;
    const valid = () => !stopped && ref.current.ownerNow() === owner && ref.current.idle();
    const poll = async () => {
      if (!valid() || running.current) return;
      running.current = true;
      try {
        const records = (await commands.projectLink({ action: "list" })) as SharedLink[];
        if (!valid()) return;
        const changed = records.length !== known.current.size || records.some((r) => !known.current.has(r.projectId));
        if (!records.length && !changed) return;
        const library: ProjectSummary[] = records.length ? await commands.list() : [];
        if (!valid()) return;
        known.current = new Map(records.map((r) => [r.projectId, r]));
        ref.current.onShared(known.current);
        const open = ref.current.openId();
        if (open && isLinkProject(open) && !known.current.has(open)) ref.current.startNewProject();
        let applied = false;
        for (const record of records) {
          if (!valid()) break;
          try {
            const local = library.some((p) => p.id === record.projectId) ? await commands.project(record.projectId) : null;
            const result = await keepInStep(owner, record, local, valid, null, { link: commands.projectLink, applyLinkProject: commands.applyLinkProject });
            if (result) {
              applied = true;
              if (ref.current.openId() === result.project.projectId) ref.current.applyInPlace(result);
            }
          } catch (failure) {
            if (String(failure).includes(SHARE_VERSION_CONFLICT) && !stopped) ref.current.onConflict(record);
          }
        }
        if ((changed || applied) && !stopped) await ref.current.refreshLibrary();
      } catch {
        // The next poll tries again.
      } finally {
        running.current = false;
      }
    };
    void poll();
    const timer = setInterval(() => void poll(), POLL_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [host.owner, host.loading, host.restart]);
}
