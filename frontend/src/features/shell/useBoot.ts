// Start-up: forwarded imports listened to from the first draw; then, once, the settings, the
// library, the start-up import and the profile asked for at once, the project to open chosen,
// and the library's first paint marked. `loading` holds until start-up has finished.

import { useLayoutEffect, useRef, useState, type RefObject } from "react";
import { commands, type ImportEvent, type Profile, type ProjectSummary, type SettingsView, type StoredProject } from "../../api";
import { normaliseRoute } from "../../state/route";
import { readProjectView, type StudyMode } from "../../state/viewState";
import { draftProject, importOpens, sameChoice } from "./shellState";
import { chooseStartup, settledStartup, takeStartup, type StartupResult } from "./startup";
import type { Account } from "./useAccount";
import type { Projects } from "./useProjects";

export interface BootHost {
  owner: RefObject<string | null>;
  projects: Projects;
  account: Account;
  setSettings: (settings: SettingsView) => void;
  showFailure: (failure: unknown) => void;
  start: StartupView | null;
}

// What the view opens with when start-up's answers are already here as the first draw is made
// and apply plainly (nothing to report, the chosen project read): the frame's state starts from
// it, so that the first frame is drawn once instead of again with the answers applied.
export interface StartupView {
  owner: string | null;
  settings: SettingsView;
  profile: Profile | null;
  projects: ProjectSummary[];
  open: StoredProject | null;
  draft: StoredProject | null;
  // The draft counted as no choice, so that a project arriving later may still open.
  keepChoice: boolean;
  route: string[];
  mode: StudyMode;
  preset: number;
}

export function startupView(): StartupView | null {
  const result = settledStartup();
  const answers = result?.answers;
  const chosen = result?.choice;
  if (!answers || !chosen || answers.imported?.error) return null;
  const base = { owner: answers.account?.id ?? null, settings: answers.settings, profile: answers.account ?? null, projects: chosen.filtered };
  if (!chosen.target)
    return { ...base, open: null, draft: draftProject(), keepChoice: !chosen.draftHasContent, route: [], mode: "reading", preset: 4 };
  const stored = result.project;
  if (!stored || stored.project.projectId !== chosen.target) return null;
  const ids = new Set(stored.project.cards.map((c) => c.id));
  const isCard = (id: string) => ids.has(id);
  const view = readProjectView(stored.project.projectId, isCard);
  const route = normaliseRoute(stored.route, isCard, stored.project.rootCardId);
  return { ...base, open: stored, draft: null, keepChoice: false, route, mode: view.mode, preset: view.preset };
}

export function useBoot(host: BootHost) {
  const { owner, setSettings, showFailure, start } = host;
  const { applyProject, refreshLibrary, startNewProject, setProjects, choice, libraryRequest, adoptStartup } = host.projects;
  const { accountVersion, setProfile } = host.account;
  const [loading, setLoading] = useState(!start);
  const loadingRef = useRef(!start);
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

  // Start-up, once. Answers read as the page loaded and already here are the state the view
  // starts from (`start`), or, when they need more than that, are applied while the first draw
  // is made: the view is drawn with the library, and no loading frame is committed before it.
  // Answers still on their way are applied when they come.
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
  if (!started.current && start) {
    begin();
    owner.current = start.owner;
    adoptStartup(start);
  } else if (!started.current && settledStartup()) apply(begin().result!);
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
