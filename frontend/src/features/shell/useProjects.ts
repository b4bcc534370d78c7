// The project list and the open project: reading the library, applying a stored project to the
// workspace (its trail, its view, its sync conflicts), opening one, the new-project draft, the
// demo, what follows a removal, and the shared projects the library lists.

import { useCallback, useRef, useState, type Dispatch, type RefObject, type SetStateAction } from "react";
import { commands, type Conflict, type ProjectFolder, type ProjectSummary, type StoredProject } from "../../api";
import { hasChatWorthKeeping } from "../../state/chatStore";
import { filterLibrary, NO_KNOWLEDGE } from "../../state/mapTests";
import type { OperationGate } from "../../state/operation";
import { normaliseRoute } from "../../state/route";
import { writeWorkspace } from "../../state/viewState";
import type { SharedLink } from "../account/sharing";
import { leaveSharedLink } from "../project-dialogs/removal";
import type { EditorGuard } from "./editorGuard";
import { draftProject, type Choice } from "./shellState";
import type { StartupView } from "./useBoot";
import type { StudyModeState } from "./useStudyMode";
import type { ReadingTrail } from "./useTrail";

export interface ProjectsHost {
  // Synchronous mirrors of the open project and of who is signed in, read after every await.
  openRef: RefObject<StoredProject | null>;
  owner: RefObject<string | null>;
  guard: EditorGuard;
  gate: OperationGate;
  runReported: <T>(label: string, work: () => Promise<T>) => Promise<T | undefined>;
  showFailure: (failure: unknown) => void;
  trail: ReadingTrail;
  study: StudyModeState;
  // What another project or the draft closes: the card editor, the sources panel, the drawer.
  setEditingId: Dispatch<SetStateAction<string | null>>;
  setSourcesOpen: Dispatch<SetStateAction<boolean>>;
  setDrawerOpen: Dispatch<SetStateAction<boolean>>;
  start: StartupView | null;
}

export function useProjects(host: ProjectsHost) {
  const { openRef, owner, guard, gate, runReported, showFailure, trail, study, setEditingId, setSourcesOpen, setDrawerOpen } = host;
  const [projects, setProjects] = useState<ProjectSummary[]>(host.start?.projects ?? []);
  const [open, setOpen] = useState<StoredProject | null>(host.start?.open ?? null);
  const [draft, setDraft] = useState<StoredProject | null>(host.start?.draft ?? null);
  const draftRef = useRef(draft);
  draftRef.current = draft;
  const [conflicts, setConflicts] = useState<Conflict[]>([]);
  // What the workspace holds, and the latest library request: a late answer is dropped.
  const choice = useRef<Choice>({ kind: "none" });
  const libraryRequest = useRef(0);
  // The shared projects known from the project-link list.
  const sharedIds = useRef<ReadonlySet<string>>(new Set());
  const sharedLinks = useRef<ReadonlyMap<string, SharedLink>>(new Map());
  openRef.current = open;

  // The draft's folders are never stored; a project created from it takes them along.
  const setDraftFolders = useCallback(
    (folders: ProjectFolder[]) => setDraft((d) => (d ? { ...draftProject(folders[0]?.name), folders } : d)),
    [],
  );

  const refreshLibrary = useCallback(async (): Promise<ProjectSummary[]> => {
    const request = ++libraryRequest.current;
    const list = filterLibrary(await commands.list(), {
      ...NO_KNOWLEDGE,
      sharedIds: sharedIds.current,
      hasConversation: (id) => hasChatWorthKeeping(owner.current, id),
    });
    if (request === libraryRequest.current) setProjects(list);
    return list;
  }, []);

  const readConflicts = useCallback(
    (id: string) => {
      // Conflicts belong to a signed-in account's synchronisation; signed out there are none.
      if (!owner.current) return;
      commands.conflicts(id).then(
        (list) => openRef.current?.project.projectId === id && setConflicts(list),
        (failure) => showFailure(failure),
      );
    },
    [showFailure],
  );

  const applyProject = useCallback(
    (stored: StoredProject, move = true) => {
      const project = stored.project;
      const ids = new Set(project.cards.map((c) => c.id));
      const isCard = (id: string) => ids.has(id);
      const previous = openRef.current;
      const another = !previous || previous.project.projectId !== project.projectId;
      // Nothing moves under an open card editor; the open project is read again when it closes.
      if (guard.holdsApply(project.projectId, another, move)) return null;
      if (another) {
        trail.clearForward();
        setEditingId(null);
        setSourcesOpen(false);
        study.restoreView(project.projectId, isCard);
        writeWorkspace(owner.current, project.projectId);
        setDraft(null);
        setConflicts([]);
      }
      choice.current = { kind: "project", id: project.projectId };
      openRef.current = stored;
      setOpen(stored);
      const next = normaliseRoute(move ? stored.route : trail.routeRef.current, isCard, project.rootCardId);
      trail.setTrailRoute(next);
      setDrawerOpen(false);
      readConflicts(project.projectId);
      return next;
    },
    [guard, readConflicts],
  );

  const openProject = useCallback(
    async (id: string) => {
      if (gate.busy || guard.open) return;
      await runReported("openingProject", async () => {
        const stored = await commands.project(id);
        const applied = applyProject(stored);
        if (applied) await commands.route(id, applied);
      });
    },
    [applyProject, gate, runReported],
  );

  // The new-project draft takes the workspace; `keepChoice` leaves it counted as no choice, so
  // that a project arriving later may still open.
  const startNewProject = useCallback((keepChoice = false) => {
    writeWorkspace(owner.current, null);
    choice.current = keepChoice ? { kind: "none" } : { kind: "draft" };
    openRef.current = null;
    setOpen(null);
    setDraft(draftProject());
    study.setModeState("reading");
    setSourcesOpen(false);
    trail.setRoute([]);
    trail.routeRef.current = [];
    trail.setForward([]);
    setConflicts([]);
    setDrawerOpen(false);
  }, []);

  // The view start-up opened with, already in the state: what opening it does besides.
  const adoptStartup = useCallback(
    (start: StartupView) => {
      const id = start.open?.project.projectId ?? null;
      writeWorkspace(owner.current, id);
      choice.current = id ? { kind: "project", id } : start.keepChoice ? { kind: "none" } : { kind: "draft" };
      if (id) readConflicts(id);
    },
    [readConflicts],
  );

  // The open project went (removed, or no longer listed after a sync): nothing is open.
  const closeProject = useCallback(() => {
    openRef.current = null;
    setOpen(null);
  }, []);

  const openDemo = useCallback(async () => {
    await runReported("openingDemo", async () => {
      const stored = await commands.demo();
      applyProject(stored);
      await refreshLibrary();
    });
  }, [applyProject, refreshLibrary, runReported]);

  const projectRemoved = useCallback(
    async (id: string) => {
      if (openRef.current?.project.projectId !== id) {
        await refreshLibrary().catch(() => {});
        return;
      }
      closeProject();
      const list = await refreshLibrary().catch(() => [] as ProjectSummary[]);
      if (list.length > 0) applyProject(await commands.project(list[0].id));
      else startNewProject(false);
    },
    [applyProject, refreshLibrary, startNewProject],
  );

  // The shared projects the poll found, and forgetting them when the account changes.
  const setShared = useCallback((known: ReadonlyMap<string, SharedLink>) => {
    sharedLinks.current = known;
    sharedIds.current = new Set(known.keys());
  }, []);
  const forgetShared = useCallback(() => {
    sharedIds.current = new Set();
    sharedLinks.current = new Map();
  }, []);
  // Removing a joined shared project leaves it first and forgets the link.
  const leaveShared = useCallback(async (id: string) => {
    if (!(await leaveSharedLink(id, sharedLinks.current))) return;
    const links = new Map(sharedLinks.current);
    links.delete(id);
    setShared(links);
  }, []);

  return {
    projects, setProjects, open, draft, draftRef, setDraftFolders, conflicts, setConflicts, choice, libraryRequest,
    refreshLibrary, readConflicts, applyProject, adoptStartup, openProject, startNewProject, closeProject, openDemo, projectRemoved,
    setShared, forgetShared, leaveShared,
  };
}

export type Projects = ReturnType<typeof useProjects>;
