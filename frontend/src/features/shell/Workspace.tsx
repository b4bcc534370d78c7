// The workspace: the title bar, the top bar (TopBar), the body for the open project or the draft (or
// the empty state), the map's status line and the sources panel beside the body.

import { BookOpen, Menu, Plus } from "lucide-react";
import { Suspense, useEffect, useMemo, useRef, useState } from "react";
import { useLanguage } from "../../i18n";
import { mapGraph } from "../../state/mapGraph";
import { isBlankCanvas, isPlaceholderMap, shownCardCount } from "../../state/mapTests";
import { LazyView } from "../../ui/LazyView";
import { IconButton } from "../../ui/IconButton";
import { Spinner } from "../../ui/Spinner";
import type { CanvasNavigation } from "../canvas/MapCanvas";
import { branchLayoutEdit, branchOf, EMPTY_SELECTION, NO_BRANCHES, selectBranch, toggleCard } from "../canvas/selection";
import { useCanvasSelection } from "../canvas/useSelection";
import { mapStatusText } from "../canvas/status";
import type { Passage } from "../reading/ReadingWorkspace";
import { ReadingWallpaper } from "../account/ChatBackground";
import { useChatBackground } from "../account/background";
import { useShell } from "./context";
import { CardIcon } from "../cards/icons";
import { markReviewed, type ReviewVersion } from "../../state/sourceReview";
import { AttachedFolders, SourcesPanel } from "../sources/SourcesPanel";
import type { SourceTarget } from "../sources/SourceWorkspace";
import { ChatTabs } from "../chat/ChatTabs";
import { startComposerShown } from "../project-dialogs/folderTasks";
import { StartComposer } from "../project-dialogs/StartComposer";
import { foldersOf } from "../project-dialogs/exportEntries";
import { Canvas, CardSearch, Chat, Details, frameSlot, preloadMap, Reading, SelectionPanel, Sources, type WorkspaceProps } from "./workspaceParts";
import { StepButtons, TopBar } from "./TopBar";
import { StatusActions } from "./StatusActions";
import { useCanvasViewMemory } from "./useCanvasViewMemory";


function EmptyState({ busy, settings, onNew, onDemo }: Pick<WorkspaceProps, "busy" | "settings" | "onNew" | "onDemo">) {
  const { t } = useLanguage();
  return (
    <div className="empty-state">
      <h2>{t("projectLibrary")}</h2>
      <p>{t("libraryEmptyHint")}</p>
      <div className="empty-actions">
        <button type="button" className="button button-primary" disabled={busy !== "" || !settings} onClick={onNew}>
          <Plus size={16} aria-hidden />
          {t("newProject")}
        </button>
        <button type="button" className="button" disabled={busy !== ""} onClick={onDemo}>
          <BookOpen size={16} aria-hidden />
          {t("openDemo")}
        </button>
      </div>
    </div>
  );
}

// The open project's sync conflicts and a shared project's conflicting versions, in the warning
// colours; each opens its dialog.

export function Workspace(props: WorkspaceProps) {
  const { t, language } = useLanguage();
  const { shown, loading, busy, mode } = props;
  // Kept out of the workspace's state: the reading view and the canvas follow them themselves.
  const [trail] = useState(frameSlot);
  const [footer] = useState(frameSlot);
  // All cards unfold on the canvas: on at start, the same for every project, never stored.
  const [expandAll, setExpandAll] = useState(true);
  // A card opened from the sources review, with the mark to set on the way back.
  // A card's file source or web link the panel opens on.
  const [sourceTarget, setSourceTarget] = useState<SourceTarget | null>(null);
  // The canvas selection the sources panel is restricted to, when opened from the selection.
  const [sourcesCards, setSourcesCards] = useState<string[] | null>(null);
  useEffect(() => {
    if (props.sourcesOpen) return;
    setSourceTarget(null);
    setSourcesCards(null);
  }, [props.sourcesOpen]);
  // The sources panel takes the map chat's place beside the body.
  useEffect(() => {
    if (props.sourcesOpen) props.assistant?.setMapOpen(false);
  }, [props.sourcesOpen]); // eslint-disable-line react-hooks/exhaustive-deps
  const openSource = (cardId: string, index: number) => {
    setSourcesCards(null);
    setSourceTarget({ cardId, index, serial: Date.now() });
    if (!props.sourcesOpen) props.onSources();
  };
  const openWebSource = (cardId: string, url: string) => {
    setSourceTarget({ cardId, url, serial: Date.now() });
    if (!props.sourcesOpen) props.onSources();
  };
  // A card's research: the project's research on a new map, else a topic study of the card.
  const researchCard = (cardId: string) => {
    if (!shown) return;
    if (isPlaceholderMap(shown.project)) props.onOverlay({ kind: "research" });
    else props.onOverlay({ kind: "topic", payload: { cardId, selection: "", start: false } });
  };
  // A passage question on the canvas goes to the map assistant with the card.
  const askOnCanvas = async (cardId: string, passage: Passage, question: string) => {
    if (!shown || !props.assistant) return;
    await props.assistant.runTurn({ projectId: shown.project.projectId, text: question, card: cardId, passage: passage.text, view: "scheme" });
  };
  const [reviewReturn, setReviewReturn] = useState<{ cardId: string; mark: { version: ReviewVersion; item: string }; cardIds: string[] | null } | null>(null);
  // Back to the panel the card was opened from, restricted to the same selection.
  const returnToSources = () => {
    setSourcesCards(reviewReturn?.cardIds ?? null);
    setReviewReturn(null);
    props.onSources();
  };
  const graph = useMemo(() => (shown ? mapGraph(shown.project) : null), [shown]);
  const edges = useMemo(() => graph?.edges ?? new Map<string, string[]>(), [graph]);
  const readOnly = shown?.access === "view" || shown?.access === "revoked";
  // The chat wallpaper lies behind the reading view of a project or the draft.
  const { profile, showNotice, showFailure, regenerateCard } = useShell();
  const branches = graph ?? NO_BRANCHES;
  const selection = useCanvasSelection(shown && !props.isDraft ? shown : null, branches);
  const ownNavigation = useRef<CanvasNavigation | null>(null);
  const navigation = props.navigationRef ?? ownNavigation;
  const canvasFor = mode === "scheme" && shown && !props.isDraft ? shown.project.projectId : null;
  // The diagram's other parts come with its canvas.
  const diagramShown = mode === "scheme" && !!shown;
  useEffect(() => {
    if (diagramShown) void preloadMap();
  }, [diagramShown]);
  const takeRestoredView = useCanvasViewMemory(canvasFor, navigation, props.preset ?? 4);
  const editable = !!shown && !readOnly && busy === "" && !props.editingId && !!props.onDiagramEdit;
  // A preset for the one selected branch: the cards that move are sent with the places they
  // held; the branch is shown afterwards whatever came of it.
  const layoutSelected = async (preset: number) => {
    const root = selection.branchRoots[0];
    if (!shown || !root || !props.onDiagramEdit) return;
    const ids = branchOf(branches, root);
    const laid = navigation.current?.layoutBranch(root, ids, preset) ?? null;
    if (!laid) showNotice(t("branchLayoutUnavailable"), true);
    else {
      const edit = branchLayoutEdit(shown.project, laid);
      if (edit)
        try {
          await props.onDiagramEdit(edit);
          showNotice(t("branchLayoutSaved"));
        } catch (failure) {
          showFailure(failure);
        }
    }
    navigation.current?.fitBranch(ids);
  };
  const background = useChatBackground(profile ?? null);
  const wallpaper = mode === "reading" && !!shown && !loading && background.preset !== "default";
  const hasCards = !!shown && !props.isDraft && shownCardCount(shown.project) > 0;
  const blankCanvas = !!shown && isBlankCanvas(shown.project);
  // The card search opens only where the canvas lets it look.
  const findCard = () => {
    if (shown && navigation.current?.searchScope()) props.onOverlay({ kind: "card-search", payload: { projectId: shown.project.projectId } });
  };
  const searchScope = props.cardSearch && shown && mode === "scheme" ? navigation.current?.searchScope() : null;
  const chat = props.assistant?.view;
  const startShown =
    !loading &&
    !readOnly &&
    startComposerShown({
      mode,
      isDraft: props.isDraft,
      project: shown,
      shownCards: shown ? shownCardCount(shown.project) : 0,
      readingOpen: !!props.assistant?.readingOpen,
      chatBusy: !props.isDraft && (!chat || chat.messages.length > 0 || chat.queue.length > 0 || !!chat.pending),
    });
  let body;
  // The reading navigation bar stands only over the reading view, not over the reading chat.
  let readingShown = false;
  if (loading) body = <Spinner className="workspace-loading" label={t("openingLibrary")} />;
  else if (!shown) body = <EmptyState {...props} />;
  else if (startShown) {
    const composer = (
      <StartComposer project={shown} isDraft={props.isDraft} aiConnected={!!props.aiConnected} onConnectAi={() => props.onOverlay({ kind: "connect-ai" })} />
    );
    body = props.isDraft && props.libraryEmpty ? (
      <div className="start-empty-library">
        {composer}
        <EmptyState {...props} />
      </div>
    ) : props.isDraft && mode === "reading" && props.assistant?.startChats ? (
        <div className="reading-chat">
          <ChatTabs assistant={props.assistant} title={props.title} disabled={!!props.editingId || busy !== ""} />
          {composer}
        </div>
      ) : !props.isDraft && props.assistant?.readingOpen && props.assistant.view ? (
        <div className="reading-chat">
          <ChatTabs assistant={props.assistant} title={props.title} disabled={!!props.editingId || busy !== ""} />
          {composer}
        </div>
      ) : (
        composer
      );
  } else if (mode === "reading" && props.assistant?.readingOpen && props.assistant.view) {
    const assistant = props.assistant;
    body = (
      <div className="reading-chat">
        <ChatTabs assistant={assistant} title={props.title} disabled={!!props.editingId || (busy !== "" && !assistant.pending)} />
        <LazyView title={t("modeReading")}>
          <Chat.Component
            key={`reading-${assistant.view!.chatKey}`}
            assistant={assistant}
            view="reading"
            busy={busy}
            aiConnected={!!props.aiConnected}
            editing={!!props.editingId}
            hasCards={hasCards}
            onBack={hasCards ? () => assistant.setReadingOpen(false) : undefined}
            onConnectAi={() => props.onOverlay({ kind: "connect-ai" })}
            onOverlay={props.onOverlay}
          />
        </LazyView>
      </div>
    );
  } else if (mode === "reading") {
    readingShown = true;
    const title = t("modeReading");
    body = (
      <LazyView
        title={title}
        failure={
          <button type="button" className="button" onClick={() => props.onMode("scheme")}>
            {t("modeScheme")}
          </button>
        }
      >
        <Reading.Component
          project={shown}
          edges={edges}
          route={props.route}
          headerTrail={trail}
          questions={props.questions ?? {}}
          busy={busy !== ""}
          aiConnected={!!props.aiConnected}
          readOnly={readOnly}
          onNavigate={props.onNavigate ?? (() => {})}
          onJump={props.onJump ?? (() => {})}
          onQuestion={props.onQuestion ?? (async () => {})}
          onConnectAi={() => props.onOverlay({ kind: "connect-ai" })}
          onSource={openSource}
          onWebSource={openWebSource}
          readDraft={props.assistant?.readDraft}
          onDraft={props.assistant?.saveDraft}
        />
      </LazyView>
    );
  } else
    body = (
      <div className="map-area">
        <LazyView title={t("modeScheme")}>
        <Canvas.Component
          project={shown}
          activeId={props.focusedId}
          busy={busy !== ""}
          readOnly={readOnly}
          preset={props.preset ?? 4}
          reset={props.reset ?? 0}
          onCard={props.onCard}
          onDiagramEdit={readOnly ? undefined : props.onDiagramEdit}
          editingId={props.editingId ?? null}
          onEdit={props.onEdit}
          onHistory={(id) => props.onOverlay({ kind: "history", payload: { cardId: id } })}
          onSave={props.onSave}
          onCancelEdit={props.onCancelEdit}
          aiConnected={!!props.aiConnected}
          onRegenerate={regenerateCard}
          onResearch={researchCard}
          onConnectAi={() => props.onOverlay({ kind: "connect-ai" })}
          onQuestion={askOnCanvas}
          onSource={openSource}
          onWebSource={openWebSource}
          selection={selection}
          navigationRef={navigation}
          onFindCard={busy === "" && !props.editingId && !blankCanvas ? findCard : undefined}
          takeRestoredView={takeRestoredView}
          expandAll={expandAll}
          toolbar={footer}
        />
        {props.detailsOpen && props.focusedId && (
          <Details.Component
            project={shown}
            cardId={props.focusedId}
            onCard={(id) => {
              props.onCard(id);
              if (window.innerWidth <= 1149) props.onDetails?.(false);
            }}
            onHistory={(id) => props.onOverlay({ kind: "history", payload: { cardId: id } })}
            onSource={openSource}
            onFolders={() => props.onOverlay({ kind: "bind" })}
            onClose={() => props.onDetails?.(false)}
            editing={!!props.editingId}
          />
        )}
        </LazyView>
        {props.assistant?.mapOpen && props.assistant.view && (
          <LazyView title={t("mapChat")}>
            <Chat.Component
              key={`scheme-${props.assistant.view.chatKey}`}
              assistant={props.assistant}
              view="scheme"
              busy={busy}
              aiConnected={!!props.aiConnected}
              editing={!!props.editingId}
              hasCards={hasCards}
              onClose={() => props.assistant!.setMapOpen(false)}
              onConnectAi={() => props.onOverlay({ kind: "connect-ai" })}
              onOverlay={props.onOverlay}
            />
          </LazyView>
        )}
      </div>
    );
  return (
    <main className="workspace" aria-label={props.title}>
      <header className="title-bar">
        {props.narrow && (
          <IconButton label={t("projects")} onClick={props.onMenu}>
            <Menu size={18} aria-hidden />
          </IconButton>
        )}
        <h1 className="workspace-name">
          {shown && !props.isDraft && (
            <CardIcon icon={shown.project.cards.find((c) => c.id === shown.project.rootCardId)?.layerIcon} size={17} className="workspace-icon" />
          )}
          {props.title}
        </h1>
      </header>
      <TopBar {...props} />
      {readingShown && hasCards && (
        <nav className="reading-nav" aria-label={t("readingBranch")}>
          <StepButtons {...props} />
          <div className="reading-nav-trail" ref={trail.set} />
        </nav>
      )}
      <div className="workspace-main">
        <section
          className="workspace-body"
          aria-label={shown ? t(mode === "reading" ? "modeReading" : "modeScheme") : undefined}
          data-chat-background={wallpaper ? background.preset : undefined}
        >
          {wallpaper && <ReadingWallpaper profile={profile ?? null} />}
          {reviewReturn && mode === "reading" && !props.sourcesOpen && props.focusedId === reviewReturn.cardId && (
            <div className="sources-return" role="group" aria-label={t("modeSources")}>
              <button type="button" className="button button-quiet" onClick={returnToSources}>
                {t("sourcesReturn")}
              </button>
              <button
                type="button"
                className="button button-primary"
                onClick={() => {
                  markReviewed(reviewReturn.mark.version, reviewReturn.mark.item, true);
                  returnToSources();
                }}
              >
                {t("sourcesReviewReturn")}
              </button>
            </div>
          )}
          {body}
        </section>
        {shown && props.sourcesOpen && (
          <SourcesPanel onClose={props.onSources}>
            {props.isDraft || !props.focusedId ? (
              <AttachedFolders folders={foldersOf(shown)} onFolders={() => props.onOverlay({ kind: "bind" })} />
            ) : (
              <LazyView title={t("modeSources")}>
                <Sources.Component
                  project={shown}
                  activeCardId={props.focusedId}
                  target={sourceTarget}
                  cardIds={sourcesCards}
                  onAll={() => setSourcesCards(null)}
                  onOpenCard={(id, mark) => {
                    if (busy !== "" || props.editingId) return;
                    setReviewReturn(mark ? { cardId: id, mark, cardIds: sourcesCards } : null);
                    props.onCard(id);
                    props.onMode("reading");
                    props.assistant?.setReadingOpen(false);
                    props.onSources();
                  }}
                />
              </LazyView>
            )}
          </SourcesPanel>
        )}
      </div>
      {shown && !loading && (
        <footer className="status-line" ref={footer.set}>
          <span className="status-text" id="map-status" role="status">
            {mapStatusText(language, busy, shown.project, graph?.levels ?? new Map(), props.focusedId, props.route.length)}
          </span>
          {mode === "scheme" && hasCards && selection.ids.length > 0 && (
            <Suspense fallback={null}>
            <SelectionPanel.Component
              cards={shown.project.cards}
              selection={selection}
              editable={editable}
              onLocate={(id) => navigation.current?.focusCard(id)}
              onDeselect={(id) => selection.change({ ids: selection.ids.filter((x) => x !== id), branchRoots: selection.branchRoots })}
              onSources={() => {
                setSourceTarget(null);
                setSourcesCards([...selection.ids]);
                if (!props.sourcesOpen) props.onSources();
              }}
              onHistory={() => props.onOverlay({ kind: "history", payload: { cardIds: [...selection.ids] } })}
              onLayout={(preset) => void layoutSelected(preset)}
              onConnectBranches={() => props.onOverlay({ kind: "bind", payload: { branchIds: [...selection.branchRoots] } })}
              onDocument={() => props.onOverlay({ kind: "selection-document", payload: { projectId: shown.project.projectId, cardIds: [...selection.ids] } })}
              onClear={() => selection.change(EMPTY_SELECTION)}
            />
            </Suspense>
          )}
          {mode === "scheme" && (
            <StatusActions
              {...props}
              navigation={navigation}
              expandAll={expandAll}
              onExpandAll={() => setExpandAll((on) => !on)}
              readOnly={readOnly}
              blankCanvas={blankCanvas}
              onFindCard={findCard}
            />
          )}
        </footer>
      )}
      {shown && searchScope && props.cardSearch && (
        // While a link target is chosen the found card becomes the target; the selection stays.
        <Suspense fallback={null}>
        <CardSearch.Component
          cards={shown.project.cards}
          recent={props.cardSearch.recent}
          excluded={searchScope.exclude}
          selected={selection.ids}
          onToggle={searchScope.exclude ? undefined : (id) => selection.change(toggleCard(selection, id, branches))}
          onBranch={
            searchScope.exclude
              ? undefined
              : (id, add) => {
                  const next = selectBranch(selection, branches, id, add);
                  if (next) selection.change(next);
                }
          }
          hasBranch={(id) => branchOf(branches, id).length > 1}
          onOpen={(id) => navigation.current?.focusCard(id)}
          onClose={props.cardSearch.onClose}
        />
        </Suspense>
      )}
    </main>
  );
}
