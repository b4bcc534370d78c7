// Who is signed in: the profile (read at start-up, every 20 s and on focus after it, and from a
// browser sign-in), what a change of account resets, and the shared projects' poll with the
// record whose versions conflict.

import { useCallback, useEffect, useRef, useState, type Dispatch, type RefObject, type SetStateAction } from "react";
import { commands, type Profile, type StoredProject } from "../../api";
import { text } from "../../i18n";
import { isLinkProject } from "../../state/mapTests";
import { useSharedProjectsPoll } from "../account/poll";
import type { SharedLink } from "../account/sharing";
import type { Overlay } from "./overlay";
import type { Projects } from "./useProjects";
import type { Sync } from "./useSync";

const PROFILE_REFRESH_MS = 20_000;

export interface AccountHost {
  openRef: RefObject<StoredProject | null>;
  owner: RefObject<string | null>;
  projects: Projects;
  sync: Sync;
  setOverlay: Dispatch<SetStateAction<Overlay | null>>;
  showNotice: (message: string, error?: boolean) => void;
  closeNotice: () => void;
  initialProfile: Profile | null;
}

export function useAccount(host: AccountHost) {
  const { openRef, owner, setOverlay, showNotice, closeNotice } = host;
  const { readConflicts, refreshLibrary, startNewProject, setConflicts, forgetShared } = host.projects;
  const { setSyncStatus } = host.sync;
  const [profile, setProfile] = useState<Profile | null>(host.initialProfile);
  // Raised by every change of account: a profile read before it is dropped.
  const accountVersion = useRef(0);
  const [sharedConflict, setSharedConflict] = useState<SharedLink | null>(null);
  const [sharedConflictOpen, setSharedConflictOpen] = useState(false);
  const [pollRestart, setPollRestart] = useState(0);

  // A new profile (or none): the owner may change, and with it what the frame shows.
  const applyProfile = useCallback(
    (next: Profile | null) => {
      accountVersion.current++;
      setConflicts([]);
      forgetShared();
      setSharedConflict(null);
      const id = next?.id ?? null;
      const ownerChanged = id !== owner.current;
      owner.current = id;
      setProfile(next);
      setOverlay((o) => (o && (o.kind === "account" || o.kind === "share" || o.kind === "map-clarification") ? null : o));
      setSyncStatus(null);
      closeNotice();
      if (openRef.current) readConflicts(openRef.current.project.projectId);
      if (ownerChanged) {
        const open = openRef.current;
        if (open && isLinkProject(open.project.projectId)) startNewProject(true);
        void refreshLibrary().catch(() => {});
      }
    },
    [closeNotice, readConflicts, refreshLibrary, startNewProject],
  );

  useEffect(
    () =>
      commands.accountBrowserLogin((event) => {
        if (event.profile) applyProfile(event.profile);
        else if (event.failed) showNotice(text("appBrowserSignInFailed"), true);
      }),
    [applyProfile, showNotice],
  );

  const pollShared = useCallback(() => setPollRestart((n) => n + 1), []);

  return {
    profile, setProfile, accountVersion, applyProfile,
    sharedConflict, setSharedConflict, sharedConflictOpen, setSharedConflictOpen, pollRestart, pollShared,
  };
}

export type Account = ReturnType<typeof useAccount>;

// After loading: the profile every 20 s and on focus, never twice at once.
export function useProfileRefresh(account: Account, owner: RefObject<string | null>, loading: boolean): void {
  const { accountVersion, applyProfile, setProfile } = account;
  const profileBusy = useRef(false);
  useEffect(() => {
    if (loading) return;
    const refresh = () => {
      if (profileBusy.current) return;
      profileBusy.current = true;
      const version = accountVersion.current;
      commands
        .accountProfile()
        .then(
          (next) => {
            if (version !== accountVersion.current) return;
            if ((next?.id ?? null) !== owner.current) applyProfile(next ?? null);
            else setProfile(next ?? null);
          },
          () => {},
        )
        .finally(() => {
          profileBusy.current = false;
        });
    };
    const timer = window.setInterval(refresh, PROFILE_REFRESH_MS);
    window.addEventListener("focus", refresh);
    return () => {
      window.clearInterval(timer);
      window.removeEventListener("focus", refresh);
    };
  }, [applyProfile, loading]);
}

// The shared projects' poll while signed in, once start-up has finished.
export function useSharedPoll(account: Account, projects: Projects, host: { owner: RefObject<string | null>; openRef: RefObject<StoredProject | null>; idle: () => boolean; loading: boolean }): void {
  const { owner, openRef } = host;
  useSharedProjectsPoll({
    owner: account.profile?.id ?? null,
    loading: host.loading,
    restart: account.pollRestart,
    idle: host.idle,
    ownerNow: () => owner.current,
    openId: () => openRef.current?.project.projectId ?? null,
    applyInPlace: (stored) => void projects.applyProject(stored, false),
    refreshLibrary: projects.refreshLibrary,
    startNewProject: () => projects.startNewProject(false),
    onShared: projects.setShared,
    onConflict: account.setSharedConflict,
  });
}
