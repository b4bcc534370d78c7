// The application view: the interface state for the life of the page, the library sidebar,
// the workspace, the one dialog slot and the background timers, wired to the notice
// (useNotice), the long-operation runner (useOperations), what an open card editor holds back
// (editorGuard) and the global shortcuts (shortcuts).

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { commands, type CardFields, type Conflict, type DiagramEdit, type ImportEvent, type Profile, type ProjectFolder, type ProjectSummary, type SettingsView, type StoredProject } from "../../api";
import { displayTitle, interfaceLanguage, text, useLanguage } from "../../i18n";
import { createFromDraft, createWithFirstMessage } from "../project-dialogs/creation";
import { leaveSharedLink } from "../project-dialogs/removal";
import type { ProjectAction } from "../project-dialogs/ProjectMenu";
import { readStored, writeStored } from "../../lib/storage";
import { hasChatWorthKeeping, hasInput, readIndex, type Owner, type TurnScope } from "../../state/chatStore";
import { filterLibrary, isBlankCanvas, isLinkProject, isPlaceholderMap, NO_KNOWLEDGE, shownCardCount } from "../../state/mapTests";
import { useSharedProjectsPoll } from "../account/poll";
import type { SharedLink } from "../account/sharing";
import { SharedConflictDialog } from "../account/SharedConflictDialog";
import { mapGraph } from "../../state/mapGraph";
import { normaliseRoute } from "../../state/route";
import { back, forwardCandidate, jump, navigate, openCard, stepForward, type Trail } from "../../state/trail";
import { DRAWER_BREAKPOINT, SIDEBAR_WIDTH_KEY, storedSidebarWidth } from "../../state/sidebar";
import { readProjectView, readWorkspace, writeProjectView, writeWorkspace, type StudyMode } from "../../state/viewState";
import { Notice } from "../../ui/Notice";
import { OverlayHost } from "../overlay/OverlayHost";
import { ApprovalDialog, ClarificationDialog } from "../chat/AssistantDialogs";
import { useAssistant } from "../chat/useAssistant";
import { useCardPrompts, useChangedSources, withChecked } from "../study-dialogs/useStudyState";
import { useChatSync } from "../chat/useChatSync";
import { ShellContext } from "./context";
import { EditorGuard } from "./editorGuard";
import type { Overlay } from "./overlay";
import { draftProject, projectToOpen } from "./shellState";
import { Sidebar } from "./Sidebar";
import { useShortcuts } from "./shortcuts";
import { useNotice } from "./useNotice";
import { useOperations } from "./useOperations";
import { Workspace } from "./Workspace";
import type { CanvasNavigation } from "../canvas/MapCanvas";

// none chosen | the new-project draft | a project's id
type Choice = { kind: "none" } | { kind: "draft" } | { kind: "project"; id: string };

function sameChoice(a: Choice, b: Choice): boolean {
  return a.kind === b.kind && (a.kind !== "project" || a.id === (b as { id: string }).id);
}

// The last 12 active cards of each of the last 12 projects, newest first, for the card search.
const RECENT_CARDS = 12;
const recentCards = new Map<string, string[]>();
function rememberRecent(projectId: string, cardId: string) {
  const list = [cardId, ...(recentCards.get(projectId) ?? []).filter((id) => id !== cardId)].slice(0, RECENT_CARDS);
  recentCards.delete(projectId);
  recentCards.set(projectId, list);
  while (recentCards.size > RECENT_CARDS) recentCards.delete(recentCards.keys().next().value!);
}

const PROFILE_REFRESH_MS = 20_000;
const SYNC_TICK_MS = 5_000;

function useNarrow(): boolean {
  const query = `(max-width: ${DRAWER_BREAKPOINT}px)`;
  const [narrow, setNarrow] = useState(() => window.matchMedia?.(query).matches ?? false);
  useEffect(() => {
    const list = window.matchMedia?.(query);
    if (!list) return;
    const change = () => setNarrow(list.matches);
    list.addEventListener("change", change);
    change();
    return () => list.removeEventListener("change", change);
  }, [query]);
  return narrow;
}

export function AppShell() {
  const { t } = useLanguage();
  const [projects, setProjects] = useState<ProjectSummary[]>([]);
  const [open, setOpen] = useState<StoredProject | null>(null);
  const [draft, setDraft] = useState<StoredProject | null>(null);
  const draftRef = useRef(draft);
  draftRef.current = draft;
  // The draft's folders are never stored; a project created from it takes them along.
  const setDraftFolders = useCallback(
    (folders: ProjectFolder[]) => setDraft((d) => (d ? { ...draftProject(folders[0]?.name), folders } : d)),
    [],
  );
  const [settings, setSettings] = useState<SettingsView | null>(null);
  const [profile, setProfile] = useState<Profile | null>(null);
  const [conflicts, setConflicts] = useState<Conflict[]>([]);
  // The shared projects known from the project-link list, and a record whose versions conflict.
  const sharedIds = useRef<ReadonlySet<string>>(new Set());
  const sharedLinks = useRef<ReadonlyMap<string, SharedLink>>(new Map());
  const [sharedConflict, setSharedConflict] = useState<SharedLink | null>(null);
  const [pollRestart, setPollRestart] = useState(0);
  const [sharedConflictOpen, setSharedConflictOpen] = useState(false);
  const [connectionVersion, setConnectionVersion] = useState(0);
  const [loading, setLoading] = useState(true);
  const [overlay, setOverlay] = useState<Overlay | null>(null);
  const [mode, setModeState] = useState<StudyMode>("reading");
  const [preset, setPreset] = useState(4);
  const [reset, setReset] = useState(0);
  const [route, setRoute] = useState<string[]>([]);
  const [forward, setForward] = useState<string[]>([]);
  const [editingId, setEditingId] = useState<string | null>(null);
  const [detailsOpen, setDetailsOpen] = useState(false);
  const [questions, setQuestions] = useState<Record<string, string>>({});
  const [drawerOpen, setDrawerOpen] = useState(false);
  const [sourcesOpen, setSourcesOpen] = useState(false);
  // The sources panel and the card inspector share the side: opening one closes the other.
  useEffect(() => {
    if (sourcesOpen) setDetailsOpen(false);
  }, [sourcesOpen]);
  const [syncing, setSyncing] = useState(false);
  const [syncStatus, setSyncStatus] = useState<"synced" | "syncUnavailable" | null>(null);
  const [sidebarWidth, setSidebarWidth] = useState(() => storedSidebarWidth(readStored(SIDEBAR_WIDTH_KEY)));
  const narrow = useNarrow();

  const { notice, showNotice, showFailure, closeNotice } = useNotice();
  const { gate, busy, runOperation, runReported, runRefreshing } = useOperations(showFailure, setSettings);
  const guard = useMemo(() => new EditorGuard(), []);

  // Synchronous mirrors, consulted after every await so a late answer is dropped.
  const choice = useRef<Choice>({ kind: "none" });
  const libraryRequest = useRef(0);
  const accountVersion = useRef(0);
  const owner = useRef<string | null>(null);
  const openRef = useRef<StoredProject | null>(null);
  const navigation = useRef<CanvasNavigation | null>(null);
  const routeRef = useRef<string[]>([]);
  const forwardRef = useRef<string[]>([]);
  const modeRef = useRef<StudyMode>("reading");
  const overlayRef = useRef<Overlay | null>(null);
  const syncingRef = useRef(false);
  const profileBusy = useRef(false);
  const loadingRef = useRef(true);

  openRef.current = open;
  routeRef.current = route;
  forwardRef.current = forward;
  guard.set(editingId);
  modeRef.current = mode;
  overlayRef.current = overlay;
  loadingRef.current = loading;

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
        setForward([]);
        forwardRef.current = [];
        setEditingId(null);
        setSourcesOpen(false);
        const view = readProjectView(project.projectId, isCard);
        setModeState(view.mode);
        setPreset(view.preset);
        writeWorkspace(owner.current, project.projectId);
        setDraft(null);
        setConflicts([]);
      }
      choice.current = { kind: "project", id: project.projectId };
      openRef.current = stored;
      setOpen(stored);
      const next = normaliseRoute(move ? stored.route : routeRef.current, isCard, project.rootCardId);
      routeRef.current = next;
      setRoute(next);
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

  const startNewProject = useCallback((keepChoice = false) => {
    writeWorkspace(owner.current, null);
    choice.current = keepChoice ? { kind: "none" } : { kind: "draft" };
    openRef.current = null;
    setOpen(null);
    setDraft(draftProject());
    setModeState("reading");
    setSourcesOpen(false);
    setRoute([]);
    routeRef.current = [];
    setForward([]);
    setConflicts([]);
    setDrawerOpen(false);
  }, []);

  const openDemo = useCallback(async () => {
    await runReported("openingDemo", async () => {
      const stored = await commands.demo();
      applyProject(stored);
      await refreshLibrary();
    });
  }, [applyProject, refreshLibrary, runReported]);

  // Every change of the trail goes through here: ignored while a card is edited, stored with the
  // project, its failure shown while the project is still open.
  const changeTrail = useCallback(
    (change: (trail: Trail, isCard: (id: string) => boolean, stored: StoredProject) => Trail | null) => {
      const stored = openRef.current;
      if (!stored || guard.open) return;
      const ids = new Set(stored.project.cards.map((c) => c.id));
      const next = change({ route: routeRef.current, forward: forwardRef.current }, (id) => ids.has(id), stored);
      if (!next) return;
      routeRef.current = next.route;
      forwardRef.current = next.forward;
      setRoute(next.route);
      setForward(next.forward);
      const projectId = stored.project.projectId;
      rememberRecent(projectId, next.route[next.route.length - 1]);
      commands.route(projectId, next.route).catch((failure) => {
        if (openRef.current?.project.projectId === projectId) showFailure(failure);
      });
    },
    [showFailure],
  );

  const focusCard = useCallback(
    (id: string) =>
      changeTrail((trail, isCard, stored) => {
        const roots = new Set(mapGraph(stored.project).roots);
        return openCard(trail, id, isCard, (x) => roots.has(x));
      }),
    [changeTrail],
  );
  const navigateTrail = useCallback((ids: string[]) => changeTrail((trail) => navigate(trail, ids)), [changeTrail]);
  const jumpTrail = useCallback((index: number) => changeTrail((trail) => jump(trail, index)), [changeTrail]);
  const step = useCallback(
    (direction: "back" | "forward") =>
      changeTrail((trail, isCard) => (direction === "back" ? back(trail) : stepForward(trail, isCard))),
    [changeTrail],
  );

  const synchronise = useRef<((manual: boolean) => Promise<void>) | null>(null);
  // Closing the card editor reads the open project again when a change was held back meanwhile.
  const closeEditor = useCallback(() => {
    setEditingId(null);
    const id = guard.close();
    if (!id || openRef.current?.project.projectId !== id) return;
    commands.project(id).then(
      (stored) => openRef.current?.project.projectId === id && applyProject(stored, false),
      (failure) => showFailure(failure),
    );
  }, [applyProject, guard, showFailure]);
  const saveCard = useCallback(
    async (cardId: string, edit: CardFields) => {
      const stored = openRef.current;
      if (!stored || gate.busy) return;
      const id = stored.project.projectId;
      const saved = await gate.run("savingCard", () => commands.editCard(id, cardId, edit));
      if (openRef.current?.project.projectId !== id) return;
      applyProject(saved, false);
      closeEditor();
      void refreshLibrary().catch(() => {});
      if (owner.current) void synchronise.current?.(false);
    },
    [applyProject, closeEditor, gate, refreshLibrary],
  );

  const assistantRef = useRef<ReturnType<typeof useAssistant> | null>(null);
  // A question from reading mode, about a passage or a follow-up, goes to the map assistant with
  // the card; the reading chat opens and shows the turn.
  const ask = useCallback(
    async (cardId: string, passage: { text: string; occurrence: number }, question: string, draft?: { field: string; text: string }) => {
      const stored = openRef.current;
      if (!stored) return;
      await assistantRef.current?.runTurn({
        projectId: stored.project.projectId,
        text: question,
        card: cardId,
        view: "reading",
        ...(passage.text ? { passage: passage.text } : {}),
        ...(draft ? { sentDraft: draft.text, draftField: draft.field } : {}),
      });
    },
    [],
  );

  // The questions each card answers, asked again for every new value of the open project.
  useEffect(() => {
    setQuestions({});
    if (!open) return;
    let current = true;
    commands.readingQuestions(open.project.projectId, open.project.rootCardId).then(
      (answer) => current && setQuestions(answer ?? {}),
      () => {},
    );
    return () => {
      current = false;
    };
  }, [open]);

  const setMode = useCallback((next: StudyMode) => {
    setModeState(next);
    if (next === "scheme") setReset((r) => r + 1);
    const stored = openRef.current;
    if (!stored) return;
    const ids = new Set(stored.project.cards.map((c) => c.id));
    const view = readProjectView(stored.project.projectId, (id) => ids.has(id));
    writeProjectView(stored.project.projectId, { ...view, mode: next });
  }, []);

  // Every diagram change: one operation; the returned project replaces the open one in place,
  // and on the new-project draft the first card creates the project.
  const diagramEdit = useCallback(
    async (edit: DiagramEdit) => {
      await runOperation("diagramCreating", async () => {
        const before = openRef.current;
        if (!before) {
          const folders = (draftRef.current?.folders ?? []).map((f) => ({ id: f.id, name: f.name, path: f.path }));
          const stored = await createFromDraft(folders, null, edit, (cleanup) => showNotice(cleanup, true));
          applyProject(stored);
          setMode("scheme");
          await refreshLibrary();
          return;
        }
        const stored = await commands.editDiagram(before.project.projectId, edit);
        if (openRef.current?.project.projectId !== before.project.projectId) return;
        applyProject(stored, false);
        if (shownCardCount(stored.project) !== shownCardCount(before.project)) await refreshLibrary();
      });
      if (owner.current) void synchronise.current?.(false);
    },
    [applyProject, refreshLibrary, runOperation, setMode, showNotice],
  );

  // The study mode switch: nothing for the current mode, while something runs or a card is
  // edited; Diagram on a placeholder map that may be edited opens its canvas first.
  const chooseMode = useCallback(
    async (next: StudyMode) => {
      if (next === modeRef.current || gate.busy || guard.open) return;
      const stored = openRef.current;
      if (next !== "scheme" || !stored || !isPlaceholderMap(stored.project) || stored.access === "view" || stored.access === "revoked") {
        setMode(next);
        return;
      }
      const id = stored.project.projectId;
      try {
        const opened = await gate.run("diagramCreating", () => commands.editDiagram(id, { openCanvas: true }));
        if (openRef.current?.project.projectId !== id) return;
        applyProject(opened);
        setDetailsOpen(false);
        setMode("scheme");
      } catch (failure) {
        showFailure(failure);
        return;
      }
      if (owner.current) void synchronise.current?.(false);
    },
    [applyProject, gate, setMode, showFailure],
  );

  const openOverlay = useCallback((next: Overlay) => setOverlay(next), []);
  const closeOverlay = useCallback(() => {
    if (gate.busy) return;
    const current = overlayRef.current;
    setOverlay(current?.resume ?? null);
  }, [gate]);

  const storeWidth = useCallback((width: number) => {
    setSidebarWidth(width);
    writeStored(SIDEBAR_WIDTH_KEY, String(width));
  }, []);

  // One synchronisation, manual or automatic; only while signed in.
  const synchroniseNow = useCallback(
    async (manual: boolean) => {
      if (!owner.current || syncingRef.current || guard.open) return;
      syncingRef.current = true;
      setSyncing(true);
      try {
        const changed = await commands.sync();
        const list = await refreshLibrary();
        if (changed > 0 && choice.current.kind === "none" && list.length > 0 && !gate.busy) {
          applyProject(await commands.project(list[0].id));
        } else if (changed > 0 && openRef.current) {
          const id = openRef.current.project.projectId;
          if (list.some((p) => p.id === id)) {
            if (guard.open) guard.noteChange(id);
            else {
              const stored = await commands.project(id);
              if (guard.open) guard.noteChange(id);
              else if (openRef.current?.project.projectId === id) applyProject(stored, false);
            }
          } else {
            choice.current = { kind: "none" };
            openRef.current = null;
            setOpen(null);
            setRoute([]);
            setForward([]);
            setOverlay(null);
            if (list.length > 0) void openProject(list[0].id);
            else startNewProject(true);
          }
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
  synchronise.current = synchroniseNow;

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
          if (before.kind === "draft" || !sameChoice(choice.current, before) || !list.some((p) => p.id === id)) return;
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

  // A new profile (or none): the owner may change, and with it what the frame shows.
  const applyProfile = useCallback(
    (next: Profile | null) => {
      accountVersion.current++;
      setConflicts([]);
      sharedIds.current = new Set();
      sharedLinks.current = new Map();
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

  // After loading: the profile every 20 s and on focus, never twice at once.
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

  // Automatic synchronisation while signed in: at once, then a tick every 5 s; every 6th tick
  // synchronises, the others ask whether anything is pending.
  const signedIn = !!profile;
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

  const assistant = useAssistant({
    gate,
    owner,
    openRef,
    mode,
    setMode,
    applyProject,
    refreshLibrary,
    refreshSettings: () => void commands.settings().then(setSettings, () => {}),
    showFailure,
    showNotice,
    aiConnected: !!settings?.aiConnected,
    editing: !!editingId,
    overlayOpen: !!overlay,
    closeOverlay: () => setOverlay(null),
    loading,
    focusedCard: () => routeRef.current[routeRef.current.length - 1] ?? openRef.current?.project.rootCardId ?? null,
    closeSideViews: () => {
      setDetailsOpen(false);
      setSourcesOpen(false);
    },
    synchronise: () => void synchronise.current?.(false),
    fitMap: () => setReset((r) => r + 1),
    listed: () => projects,
    openProject,
  });
  assistantRef.current = assistant;
  useChatSync(
    {
      owner: () => owner.current,
      current: () => openRef.current?.project.projectId ?? null,
      listed: () => projects,
      running: assistant.runningProject,
      starting: () => loadingRef.current,
      changed: (ids) => {
        void refreshLibrary().catch(() => {});
        assistant.chatsSynced(ids);
      },
    },
    signedIn && !loading,
  );

  // The cards whose cited files changed join the stale set every view marks.
  const checked = useChangedSources(open);
  const openShown = useMemo(() => (open ? withChecked(open, checked) : null), [open, checked]);
  const shown = openShown ?? draft;
  const focusedId = open ? route[route.length - 1] ?? open.project.rootCardId : null;
  const cardPrompts = useCardPrompts(open, focusedId, showFailure);

  useShortcuts({
    state: () => {
      const stored = openRef.current;
      return {
        shown: !!shown,
        open: !!stored,
        overlay: !!overlayRef.current,
        busy: gate.busy,
        editing: guard.open,
        mode,
        blankCanvas: !!stored && isBlankCanvas(stored.project),
        searchable: () => !!navigation.current?.searchScope(),
      };
    },
    toggleSources: () => setSourcesOpen((o) => !o),
    openCardSearch: () => setOverlay({ kind: "card-search", payload: { projectId: openRef.current!.project.projectId } }),
    step: (direction, onCanvas) => {
      if (onCanvas && navigation.current?.stepCard(direction)) return;
      step(direction);
    },
  });

  const workspaceTitle = open
    ? isPlaceholderMap(open.project)
      ? displayTitle(open.project.title)
      : open.project.title
    : draft
      ? draft.project.title
      : t("library");

  useSharedProjectsPoll({
    owner: profile?.id ?? null,
    loading,
    restart: pollRestart,
    idle: () => !gate.busy && !guard.open,
    ownerNow: () => owner.current,
    openId: () => openRef.current?.project.projectId ?? null,
    applyInPlace: (stored) => void applyProject(stored, false),
    refreshLibrary,
    startNewProject: () => startNewProject(false),
    onShared: (known) => {
      sharedLinks.current = known;
      sharedIds.current = new Set(known.keys());
    },
    onConflict: setSharedConflict,
  });
  const applySettings = useCallback((next: SettingsView, connectionChanged = false) => {
    setSettings(next);
    if (connectionChanged) setConnectionVersion((v) => v + 1);
  }, []);

  // A library entry's menu: the export is prepared first, the others open their dialog.
  const projectAction = useCallback(
    (action: ProjectAction, entry: ProjectSummary) => {
      // The menu closes, but nothing starts while a card is being edited.
      if (guard.open) return;
      if (action === "export") {
        void runReported("preparingExport", async () => {
          const { prepareExport } = await import("../project-dialogs/ProjectDialogs");
          const paths = await prepareExport(entry, openRef.current, interfaceLanguage());
          setOverlay({ kind: "export", payload: { entry, paths } });
        });
        return;
      }
      const kind = action === "documentDrafts" ? "document-drafts" : action;
      setOverlay({ kind, payload: { entry, projectId: entry.id } });
    },
    [runReported],
  );

  const projectRemoved = useCallback(
    async (id: string) => {
      if (openRef.current?.project.projectId !== id) {
        await refreshLibrary().catch(() => {});
        return;
      }
      openRef.current = null;
      setOpen(null);
      const list = await refreshLibrary().catch(() => [] as ProjectSummary[]);
      if (list.length > 0) applyProject(await commands.project(list[0].id));
      else startNewProject(false);
    },
    [applyProject, refreshLibrary, startNewProject],
  );
  // Removing a joined shared project leaves it first and forgets the link.
  const leaveShared = useCallback(async (id: string) => {
    if (!(await leaveSharedLink(id, sharedLinks.current))) return;
    const links = new Map(sharedLinks.current);
    links.delete(id);
    sharedLinks.current = links;
    sharedIds.current = new Set(links.keys());
  }, []);
  // The draft's first question or folder task creates the project; its queue then runs it.
  const startFromDraft = useCallback(
    async (message: string, scope?: TurnScope) => {
      const folders = (draftRef.current?.folders ?? []).map((f) => ({ id: f.id, name: f.name, path: f.path }));
      await createWithFirstMessage(
        { folders, runOperation, ownerNow: () => owner.current, applyProject, refreshLibrary, showNotice },
        message,
        scope,
      );
      if (owner.current) void synchronise.current?.(false);
    },
    [applyProject, refreshLibrary, runOperation, showNotice],
  );
  const syncAfterChange = useCallback(() => {
    if (owner.current) void synchroniseNow(false);
  }, [synchroniseNow]);
  // A card's Regenerate action: at once with the card alone, or the dialog with its options.
  const regenerateCard = useCallback(
    (cardId: string, withOptions = false) => {
      if (gate.busy) return showNotice(text("operationInProgress"), true);
      setOverlay({ kind: "regenerate", payload: withOptions ? { cardId } : { cardId, quick: true } });
    },
    [gate, showNotice],
  );

  const shellApi = useMemo(
    () => ({
      runOperation,
      runOperationReported: runReported,
      runOperationRefreshing: runRefreshing,
      showFailure,
      showNotice,
      openOverlay,
      applyProfile,
      busy,
      profile,
      conflicts,
      applyInPlace: (stored: StoredProject) => void applyProject(stored, false),
      synchronise: () => void synchroniseNow(false),
      pollShared: () => setPollRestart((n) => n + 1),
      sharedConflict: !!sharedConflict,
      openSharedConflict: () => setSharedConflictOpen(true),
      settings,
      accountVersion: connectionVersion,
      applySettings,
      openProject: open,
      applyProject,
      refreshLibrary,
      projectRemoved,
      syncAfterChange,
      draft: open ? null : draft,
      setDraftFolders,
      cardPrompts,
      regenerateCard,
      route,
      navigateTrail,
      fitMap: () => setReset((r) => r + 1),
      ownerNow: () => owner.current,
      assistant,
      startFromDraft,
      leaveShared,
      mode,
      focusedId,
    }),
    [
      runOperation, runReported, runRefreshing, showFailure, showNotice, openOverlay, applyProfile, busy, profile, conflicts,
      applyProject, synchroniseNow, sharedConflict, settings, connectionVersion, applySettings, open, refreshLibrary,
      projectRemoved, syncAfterChange, draft, setDraftFolders, cardPrompts, regenerateCard, route, navigateTrail,
      assistant, startFromDraft, leaveShared, mode, focusedId,
    ],
  );

  return (
    <ShellContext.Provider value={shellApi}>
    <div
      className={`app${narrow ? " app-narrow" : ""}${drawerOpen ? " app-drawer-open" : ""}`}
      style={{ ["--sidebar-width" as string]: `${sidebarWidth}px` }}
    >
      {narrow && drawerOpen && (
        <button type="button" className="drawer-backdrop" aria-label={t("closeProjects")} onClick={() => setDrawerOpen(false)} />
      )}
      {(!narrow || drawerOpen) && (
        <Sidebar
          projects={projects}
          openId={open?.project.projectId ?? null}
          loading={loading}
          busy={busy}
          settings={settings}
          profile={profile}
          narrow={narrow}
          width={sidebarWidth}
          syncing={syncing}
          syncStatus={syncStatus}
          onWidth={setSidebarWidth}
          onStoreWidth={storeWidth}
          onOpen={(id) => void openProject(id)}
          onNew={() => startNewProject(false)}
          editing={!!editingId}
          onOverlay={openOverlay}
          onProjectAction={projectAction}
          onSync={() => void synchroniseNow(true)}
          onSignIn={() =>
            void runReported("appOpeningSignIn", async () => {
              await commands.accountStartBrowserLogin();
              showNotice(text("appContinueInBrowser"));
            })
          }
        />
      )}
      <Workspace
        title={workspaceTitle}
        navigationRef={navigation}
        shown={shown}
        isDraft={!open && !!draft}
        libraryEmpty={projects.length === 0}
        loading={loading}
        busy={busy}
        settings={settings}
        mode={mode}
        route={route}
        focusedId={focusedId}
        narrow={narrow}
        sourcesOpen={sourcesOpen}
        canStepForward={!!open && forwardCandidate({ route, forward }, (id) => open.project.cards.some((c) => c.id === id)) >= 0}
        editingId={editingId}
        detailsOpen={detailsOpen}
        questions={questions}
        aiConnected={!!settings?.aiConnected}
        onEdit={(id) => !gate.busy && setEditingId(id)}
        onSave={saveCard}
        onCancelEdit={closeEditor}
        onDetails={setDetailsOpen}
        onNavigate={navigateTrail}
        onJump={jumpTrail}
        onQuestion={ask}
        onMenu={() => setDrawerOpen(true)}
        onMode={setMode}
        onChooseMode={(next) => void chooseMode(next)}
        preset={preset}
        reset={reset}
        onDiagramEdit={diagramEdit}
        onCard={focusCard}
        onStep={step}
        onOverlay={openOverlay}
        onSources={() => setSourcesOpen((o) => !o)}
        onNew={() => startNewProject(false)}
        onDemo={() => void openDemo()}
        assistant={assistant}
        cardSearch={overlay?.kind === "card-search" && open ? { recent: recentCards.get(open.project.projectId) ?? [], onClose: closeOverlay } : null}
      />
      {assistant.approval && <ApprovalDialog assistant={assistant} />}
      {assistant.clarification && !assistant.approval && <ClarificationDialog assistant={assistant} busy={busy !== ""} />}
      {overlay?.kind === "card-search" ? null /* the workspace draws it beside the canvas selection */ : (
        overlay && (
          <OverlayHost
            overlay={overlay}
            onClose={closeOverlay}
            project={open}
            focusedId={focusedId}
            aiConnected={settings?.aiConnected}
            accountId={profile?.id ?? null}
            onOpenProject={async (id) => {
              await openProject(id);
              return openRef.current?.project.projectId === id;
            }}
          />
        )
      )}
      {sharedConflict && sharedConflictOpen && profile && !overlay && (
        <SharedConflictDialog
          link={sharedConflict}
          owner={profile.id}
          ownerNow={() => owner.current}
          openId={() => openRef.current?.project.projectId ?? null}
          onResolved={() => {
            setSharedConflict(null);
            setSharedConflictOpen(false);
            void refreshLibrary();
          }}
          onClose={() => setSharedConflictOpen(false)}
        />
      )}
      {notice && <Notice key={notice.serial} notice={notice} onClose={closeNotice} />}
    </div>
    </ShellContext.Provider>
  );
}
