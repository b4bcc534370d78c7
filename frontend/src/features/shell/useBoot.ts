// Start-up: forwarded imports listened to from the first draw; then, once, the settings, the
// library, the start-up import and the profile asked for at once, the project to open chosen,
// and the library's first paint marked. `loading` holds until start-up has finished.

import { useLayoutEffect, useRef, useState, type RefObject } from "react";
import { commands, type ImportEvent, type SettingsView } from "../../api";
import { hasChatWorthKeeping, hasInput, readIndex } from "../../state/chatStore";
import { filterLibrary, NO_KNOWLEDGE } from "../../state/mapTests";
import { readWorkspace } from "../../state/viewState";
import { importOpens, projectToOpen, sameChoice } from "./shellState";
import type { Account } from "./useAccount";
import type { Projects } from "./useProjects";

export interface BootHost {
  owner: RefObject<string | null>;
  projects: Projects;
  account: Account;
  setSettings: (settings: SettingsView) => void;
  showFailure: (failure: unknown) => void;
}

export function useBoot(host: BootHost) {
  const { owner, setSettings, showFailure } = host;
  const { applyProject, refreshLibrary, startNewProject, setProjects, choice, libraryRequest } = host.projects;
  const { accountVersion, setProfile } = host.account;
  const [loading, setLoading] = useState(true);
  const loadingRef = useRef(true);
  loadingRef.current = loading;

  // Forwarded imports: listened to from the first draw, before start-up asks for anything.
  useLayoutEffect(
    () =>
      commands.imports((event: ImportEvent) => {
      if (event.error) {
        showFailure(event.error);
        return;
      }
      if (!event.id) return;
      const id = event.id;
      const before = choice.current;
      void (async () => {
        try {
          const list = await refreshLibrary();
          if (!importOpens(before, choice.current, list, id)) return;
          const stored = await commands.project(id);
          if (!sameChoice(choice.current, before)) return;
          applyProject(stored);
        } catch (failure) {
          showFailure(failure);
        }
      })();
    }),
    [applyProject, refreshLibrary, showFailure],
  );

  // Start-up, once, as the first draw is committed: a passive effect would wait for the
  // first frame to be painted before asking the back end anything.
  const started = useRef(false);
  useLayoutEffect(() => {
    if (started.current) return;
    started.current = true;
    const request = ++libraryRequest.current;
    const version = accountVersion.current;
    void (async () => {
      try {
        const [loadedSettings, list, imported, account] = await Promise.all([
          commands.settings(),
          commands.list(),
          commands.startupImport(),
          commands.accountProfile().catch(() => null),
        ]);
        if (version === accountVersion.current) {
          owner.current = account?.id ?? null;
          setProfile(account ?? null);
        }
        setSettings(loadedSettings);
        const filtered = filterLibrary(list, { ...NO_KNOWLEDGE, hasConversation: (id) => hasChatWorthKeeping(owner.current, id) });
        if (request === libraryRequest.current) setProjects(filtered);
        if (imported?.error) showFailure(imported.error);
        // The start screen's active chat holding a draft or a queued message.
        const startInput = hasInput(owner.current, null, readIndex(owner.current, null).active);
        const draftHasContent = startInput.drafts || startInput.queue;
        const target = projectToOpen(filtered, {
          importedId: imported?.id ?? null,
          storedWorkspace: readWorkspace(owner.current),
          draftHasContent,
          lastProject: loadedSettings.preferences?.lastProject,
        });
        if (choice.current.kind === "none") {
          if (target) applyProject(await commands.project(target));
          else startNewProject(!draftHasContent);
        }
      } catch (failure) {
        showFailure(failure);
      } finally {
        loadingRef.current = false;
        setLoading(false);
      }
    })();
  }, [applyProject, refreshLibrary, showFailure, startNewProject]);

  // The library drawn after start-up is painted with the next frame.
  useLayoutEffect(() => {
    if (!loading) requestAnimationFrame(() => performance.mark("pellumbrax-library-painted"));
  }, [loading]);

  return { loading, loadingRef };
}
