// The application view: the interface state for the life of the page, the library sidebar, the
// workspace and the one dialog slot, composed from the frame's concerns: the notice (useNotice),
// the long-operation runner (useOperations), what an open card editor holds back (editorGuard),
// the reading trail (useTrail), the study mode (useStudyMode), the project list and the open
// project (useProjects), synchronisation (useSync), the account (useAccount), start-up (useBoot),
// the workspace's card and diagram actions (useMapActions) and the global shortcuts (shortcuts).

import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { commands, type ProjectSummary, type SettingsView, type StoredProject } from "../../api";
import { displayTitle, interfaceLanguage, text, useLanguage } from "../../i18n";
import { createWithFirstMessage } from "../project-dialogs/creation";
import type { ProjectAction } from "../project-dialogs/ProjectMenu";
import type { TurnScope } from "../../state/chatStore";
import { isBlankCanvas, isPlaceholderMap } from "../../state/mapTests";
import { recentCards } from "../../state/recentCards";
import { SharedConflictDialog } from "../account/SharedConflictDialog";
import { Notice } from "../../ui/Notice";
import { OverlayHost } from "../overlay/OverlayHost";
import { ApprovalDialog, ClarificationDialog } from "../chat/AssistantDialogs";
import { useAssistant, type Assistant } from "../chat/useAssistant";
import { useCardPrompts, useChangedSources, withChecked } from "../study-dialogs/useStudyState";
import { useChatSync } from "../chat/useChatSync";
import type { CanvasNavigation } from "../canvas/MapCanvas";
import { ShellContext } from "./context";
import { EditorGuard } from "./editorGuard";
import type { Overlay } from "./overlay";
import { Sidebar } from "./Sidebar";
import { useShortcuts } from "./shortcuts";
import { useAccount, useProfileRefresh, useSharedPoll } from "./useAccount";
import { startupView, useBoot } from "./useBoot";
import { useNarrow, useSidebarWidth } from "./useFrameLayout";
import { useMapActions } from "./useMapActions";
import { useNotice } from "./useNotice";
import { useOperations } from "./useOperations";
import { useProjects } from "./useProjects";
import { useStudyMode } from "./useStudyMode";
import { useAutoSync, useSync } from "./useSync";
import { useReadingQuestions, useTrail } from "./useTrail";
import { Workspace } from "./Workspace";

// The library is long: opening or closing a dialog leaves the sidebar as it was drawn.
const StableSidebar = memo(Sidebar);

export function AppShell() {
  const { t } = useLanguage();
  // Start-up's answers when they are here already: the state below starts from them.
  const [start] = useState(startupView);
  const [settings, setSettings] = useState<SettingsView | null>(start?.settings ?? null);
  const [connectionVersion, setConnectionVersion] = useState(0);
  const [overlay, setOverlay] = useState<Overlay | null>(null);
  const [editingId, setEditingId] = useState<string | null>(null);
  const [detailsOpen, setDetailsOpen] = useState(false);
  const [drawerOpen, setDrawerOpen] = useState(false);
  const [sourcesOpen, setSourcesOpen] = useState(false);
  // The sources panel and the card inspector share the side: opening one closes the other.
  useEffect(() => {
    if (sourcesOpen) setDetailsOpen(false);
  }, [sourcesOpen]);
  const { sidebarWidth, setSidebarWidth, storeWidth } = useSidebarWidth();
  const narrow = useNarrow();

  const { notice, showNotice, showFailure, closeNotice } = useNotice();
  const { gate, busy, runOperation, runReported, runRefreshing } = useOperations(showFailure, setSettings);
  const guard = useMemo(() => new EditorGuard(), []);
  guard.set(editingId);

  // Synchronous mirrors, consulted after every await so a late answer is dropped.
  const openRef = useRef<StoredProject | null>(start?.open ?? null);
  const owner = useRef<string | null>(start?.owner ?? null);
  const overlayRef = useRef<Overlay | null>(null);
  overlayRef.current = overlay;
  const navigation = useRef<CanvasNavigation | null>(null);
  const assistantRef = useRef<Assistant | null>(null);

  const trail = useTrail(openRef, guard, showFailure, start?.route);
  const study = useStudyMode(openRef, start);
  const { mode, setMode } = study;
  const { route, routeRef, step, navigateTrail } = trail;
  const projects = useProjects({ openRef, owner, guard, gate, runReported, showFailure, trail, study, setEditingId, setSourcesOpen, setDrawerOpen, start });
  const { open, draft, applyProject, refreshLibrary, openProject, startNewProject } = projects;
  const questions = useReadingQuestions(open);
  const clearOverlay = useCallback(() => setOverlay(null), []);
  const sync = useSync({ openRef, owner, guard, gate, projects, trail, clearOverlay, showNotice, showFailure });
  const { synchroniseNow, syncAfterChange } = sync;
  const actions = useMapActions({
    openRef, guard, gate, runOperation, showFailure, showNotice, projects, study, sync, assistantRef, setEditingId, setDetailsOpen, setOverlay,
  });

  const openOverlay = useCallback((next: Overlay) => setOverlay(next), []);
  const closeOverlay = useCallback(() => {
    if (gate.busy) return;
    const current = overlayRef.current;
    setOverlay(current?.resume ?? null);
  }, [gate]);

  const account = useAccount({ openRef, owner, projects, sync, setOverlay, showNotice, closeNotice, initialProfile: start?.profile ?? null });
  const { profile, applyProfile, sharedConflict, sharedConflictOpen, setSharedConflict, setSharedConflictOpen } = account;
  const { loading, loadingRef } = useBoot({ owner, projects, account, setSettings, showFailure, start });
  useProfileRefresh(account, owner, loading);
  const signedIn = !!profile;
  useAutoSync(sync, gate, guard, loading, signedIn);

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
    synchronise: () => void synchroniseNow(false),
    fitMap: study.fitMap,
    listed: () => projects.projects,
    openProject,
  });
  assistantRef.current = assistant;
  useChatSync(
    {
      owner: () => owner.current,
      current: () => openRef.current?.project.projectId ?? null,
      listed: () => projects.projects,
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

  useSharedPoll(account, projects, { owner, openRef, idle: () => !gate.busy && !guard.open, loading });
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

  const openListed = useCallback((id: string) => void openProject(id), [openProject]);
  const newProject = useCallback(() => startNewProject(false), [startNewProject]);
  const syncFromSidebar = useCallback(() => void synchroniseNow(true), [synchroniseNow]);
  const signIn = useCallback(
    () =>
      void runReported("appOpeningSignIn", async () => {
        await commands.accountStartBrowserLogin();
        showNotice(text("appContinueInBrowser"));
      }),
    [runReported, showNotice],
  );

  // The draft's first question or folder task creates the project; its queue then runs it.
  const startFromDraft = useCallback(
    async (message: string, scope?: TurnScope) => {
      const folders = (projects.draftRef.current?.folders ?? []).map((f) => ({ id: f.id, name: f.name, path: f.path }));
      await createWithFirstMessage(
        { folders, runOperation, ownerNow: () => owner.current, applyProject, refreshLibrary, showNotice },
        message,
        scope,
      );
      syncAfterChange();
    },
    [applyProject, refreshLibrary, runOperation, showNotice, syncAfterChange],
  );

  const { conflicts, projectRemoved, setDraftFolders, leaveShared } = projects;
  const { regenerateCard } = actions;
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
      pollShared: account.pollShared,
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
      fitMap: study.fitMap,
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
        <StableSidebar
          projects={projects.projects}
          openId={open?.project.projectId ?? null}
          loading={loading}
          busy={busy}
          settings={settings}
          profile={profile}
          narrow={narrow}
          width={sidebarWidth}
          syncing={sync.syncing}
          syncStatus={sync.syncStatus}
          onWidth={setSidebarWidth}
          onStoreWidth={storeWidth}
          onOpen={openListed}
          onNew={newProject}
          editing={!!editingId}
          onOverlay={openOverlay}
          onProjectAction={projectAction}
          onSync={syncFromSidebar}
          onSignIn={signIn}
        />
      )}
      <Workspace
        title={workspaceTitle}
        navigationRef={navigation}
        shown={shown}
        isDraft={!open && !!draft}
        libraryEmpty={projects.projects.length === 0}
        loading={loading}
        busy={busy}
        settings={settings}
        mode={mode}
        route={route}
        focusedId={focusedId}
        narrow={narrow}
        sourcesOpen={sourcesOpen}
        canStepForward={trail.canStepForward(open)}
        editingId={editingId}
        detailsOpen={detailsOpen}
        questions={questions}
        aiConnected={!!settings?.aiConnected}
        onEdit={(id) => !gate.busy && setEditingId(id)}
        onSave={actions.saveCard}
        onCancelEdit={actions.closeEditor}
        onDetails={setDetailsOpen}
        onNavigate={navigateTrail}
        onJump={trail.jumpTrail}
        onQuestion={actions.ask}
        onMenu={() => setDrawerOpen(true)}
        onMode={setMode}
        onChooseMode={(next) => void actions.chooseMode(next)}
        preset={study.preset}
        reset={study.reset}
        onDiagramEdit={actions.diagramEdit}
        onCard={trail.focusCard}
        onStep={step}
        onOverlay={openOverlay}
        onSources={() => setSourcesOpen((o) => !o)}
        onNew={() => startNewProject(false)}
        onDemo={() => void projects.openDemo()}
        assistant={assistant}
        cardSearch={overlay?.kind === "card-search" && open ? { recent: recentCards.of(open.project.projectId), onClose: closeOverlay } : null}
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
