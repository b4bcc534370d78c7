// Start-up: forwarded imports listened to from the first draw; then, once, the settings, the
// library, the start-up import and the profile asked for at once, the project to open chosen,
// and the library's first paint marked. `loading` holds until start-up has finished.

import { useLayoutEffect, useRef, useState, type RefObject } from "react";
import { commands, type ImportEvent, type SettingsView } from "../../api";
import { importOpens, sameChoice } from "./shellState";
import { chooseStartup, settledStartup, takeStartup, type StartupResult } from "./startup";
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

  // Start-up, once. Answers read as the page loaded and already here are applied while the
  // first draw is made: the view is then drawn once, with the library, and no loading frame is
  // committed before it. Answers still on their way are applied when they come.
  const started = useRef(false);
  const request = useRef(0);
  const version = useRef(0);
  const apply = (result: StartupResult) => {
    try {
      const { answers } = result;
      if (!answers) throw result.failure;
      if (version.current === accountVersion.current) {
        owner.current = answers.account?.id ?? null;
        setProfile(answers.account ?? null);
      }
      setSettings(answers.settings);
      const chosen = result.choice && owner.current === (answers.account?.id ?? null) ? result.choice : chooseStartup(answers, owner.current);
      if (request.current === libraryRequest.current) setProjects(chosen.filtered);
      if (answers.imported?.error) showFailure(answers.imported.error);
      if (choice.current.kind === "none") {
        if (!chosen.target) startNewProject(!chosen.draftHasContent);
        else if (chosen.target !== result.choice?.target) return openLate(chosen.target);
        else if (result.project) applyProject(result.project);
        else throw result.failure;
      }
    } catch (failure) {
      showFailure(failure);
    }
    loadingRef.current = false;
    setLoading(false);
  };
  // The project read for another owner than the one applied is read again.
  const openLate = (target: string) =>
    void commands
      .project(target)
      .then((stored) => {
        if (choice.current.kind === "none") applyProject(stored);
      }, showFailure)
      .finally(() => {
        loadingRef.current = false;
        setLoading(false);
      });
  const begin = () => {
    started.current = true;
    request.current = ++libraryRequest.current;
    version.current = accountVersion.current;
    return takeStartup();
  };
  if (!started.current && settledStartup()) apply(begin().result!);
  useLayoutEffect(() => {
    if (started.current) return;
    const read = begin();
    if (read.result) apply(read.result);
    else void read.promise.then(apply);
  }, [applyProject, refreshLibrary, showFailure, startNewProject]);

  // The library drawn after start-up is painted with the next frame.
  useLayoutEffect(() => {
    if (!loading) requestAnimationFrame(() => performance.mark("pellumbrax-library-painted"));
  }, [loading]);

  return { loading, loadingRef };
}
