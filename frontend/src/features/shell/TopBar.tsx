// The workspace's top bar: stepping along the trail and the map path, the sync conflicts, the
// history, the reading chat and map question, research and refresh, the folders, the study mode
// switch and the sources panel's button.

import { BookOpen, MessageCircle, MessageCircleQuestion, MessageSquare, MessagesSquare, ChevronLeft, ChevronRight, FolderOpen, ClockFading, GitFork, Network, RefreshCw, Sparkles, Telescope } from "lucide-react";
import type { StoredProject } from "../../api";
import { useLanguage } from "../../i18n";
import { stepLabel } from "../../state/mapGraph";
import { isBlankCanvas, isPlaceholderMap, shownCardCount } from "../../state/mapTests";
import { IconButton } from "../../ui/IconButton";
import { StudyPath } from "../reading/StudyPath";
import { preloadHistory } from "../overlay/OverlayHost";
import { useShell } from "./context";
import { readHistory } from "../history/history";
import { Reading, Sources, type WorkspaceProps } from "./workspaceParts";

export function StepButtons(props: WorkspaceProps) {
  const { t } = useLanguage();
  const blocked = props.busy !== "" || !!props.editingId;
  return (
    <>
      <IconButton label={t("stepBack")} disabled={blocked || props.route.length < 2} onClick={() => props.onStep("back")}>
        <ChevronLeft size={18} aria-hidden />
      </IconButton>
      <IconButton label={t("stepForward")} disabled={blocked || !props.canStepForward} onClick={() => props.onStep("forward")}>
        <ChevronRight size={18} aria-hidden />
      </IconButton>
    </>
  );
}

// The study path of the diagram mode: the root as the project map, the others by step label.
function MapPath(props: WorkspaceProps) {
  const { t } = useLanguage();
  const project = props.shown!.project;
  const byId = new Map(project.cards.map((c) => [c.id, c]));
  const steps = props.route
    .filter((id) => byId.has(id))
    .map((id, i) => ({
      id,
      title: id === project.rootCardId ? t("projectMap") : stepLabel(byId.get(id)!),
      icon: byId.get(id)!.layerIcon ?? null,
      action: () => props.onJump?.(i),
    }));
  return <StudyPath steps={steps} disabled={props.busy !== "" || !!props.editingId} />;
}


function ConflictsButton({ editing, onOverlay }: { editing: boolean; onOverlay: WorkspaceProps["onOverlay"] }) {
  const { t } = useLanguage();
  const shell = useShell();
  const count = shell.conflicts?.length ?? 0;
  return (
    <>
      {shell.sharedConflict && (
        <button
          type="button"
          className="button button-quiet conflicts-button"
          title={t("sharedSchemeConflict")}
          aria-label={t("sharedSchemeConflict")}
          disabled={editing || shell.busy !== ""}
          onClick={() => shell.openSharedConflict?.()}
        >
          <GitFork size={16} aria-hidden />
        </button>
      )}
      {count > 0 && (
        <button
          type="button"
          className="button button-quiet conflicts-button"
          title={t("cardVersions")}
          aria-label={t("cardVersions")}
          disabled={editing}
          onClick={() => onOverlay({ kind: "conflicts" })}
        >
          <GitFork size={16} aria-hidden />
          <span className="count">{count}</span>
        </button>
      )}
    </>
  );
}

// Opens or closes the map chat; opening it closes the card details and the sources panel.
export function toggleMapChat(props: WorkspaceProps) {
  const assistant = props.assistant;
  if (!assistant) return;
  const open = !assistant.mapOpen;
  if (open) {
    props.onDetails?.(false);
    if (props.sourcesOpen) props.onSources();
  }
  assistant.setMapOpen(open);
}

// The history dialog's module and the open project's list, loaded before the dialog opens.
function prefetchHistory(stored: StoredProject | null | undefined) {
  preloadHistory();
  if (stored) readHistory(stored).catch(() => {});
}

export function TopBar(props: WorkspaceProps) {
  const { t } = useLanguage();
  const { openProject } = useShell();
  const { shown, isDraft, mode, settings, busy, route } = props;
  if (!shown) return <div className="top-bar" />;
  const project = shown.project;
  const operation = busy !== "";
  const focused = !isDraft && project.cards.length > 0 && !isBlankCanvas(project) && !isPlaceholderMap(project);
  return (
    <div className="top-bar">
      <div className="top-bar-group">
        {mode === "scheme" && focused && (
          <>
            <StepButtons {...props} />
            {route.length > 1 && <MapPath {...props} />}
          </>
        )}
      </div>
      <div className="top-bar-group top-bar-actions">
        <ConflictsButton editing={!!props.editingId} onOverlay={props.onOverlay} />
        {focused && (
          <IconButton
            label={t("historyProjectTitle")}
            disabled={operation || !!props.editingId}
            onClick={() => props.onOverlay({ kind: "history" })}
            onPointerEnter={operation ? undefined : () => prefetchHistory(openProject)}
            onFocus={operation ? undefined : () => prefetchHistory(openProject)}
          >
            <ClockFading size={18} aria-hidden />
          </IconButton>
        )}
        {mode === "reading" && !isDraft && props.assistant?.view && !props.assistant.readingOpen && props.assistant.view.messages.length > 0 && (
          <button type="button" className="button button-quiet" onClick={() => props.assistant!.setReadingOpen(true)}>
            <MessagesSquare size={16} aria-hidden />
            {t("readingChat")}
          </button>
        )}
        {mode === "reading" && !isDraft && props.assistant?.view && props.assistant.readingOpen && shownCardCount(project) > 0 && (
          <button type="button" className="button button-quiet" onClick={() => props.assistant!.setReadingOpen(false)}>
            <BookOpen size={16} aria-hidden />
            {t("readingChatBack")}
          </button>
        )}
        {/* The map chat of a placeholder map, which has no map footer to hold it: switches to
            the diagram first. */}
        {!isDraft && isPlaceholderMap(project) && props.assistant?.view && props.assistant.view.messages.length > 0 && (
          <button
            type="button"
            className="button button-quiet"
            aria-pressed={mode === "scheme" && props.assistant.mapOpen}
            onClick={() => {
              if (mode !== "scheme") {
                props.onMode("scheme");
                if (!props.assistant!.mapOpen) toggleMapChat(props);
              } else toggleMapChat(props);
            }}
          >
            <MessageSquare size={16} aria-hidden />
            {t("mapChat")}
          </button>
        )}
        {mode === "scheme" && settings?.aiConnected && !isDraft && shown.access !== "view" && shown.access !== "revoked" && !isPlaceholderMap(project) && props.assistant && (
          <button type="button" className="button button-quiet" disabled={operation || !!props.editingId} onClick={() => props.onOverlay({ kind: "map-question" })}>
            <MessageCircleQuestion size={16} aria-hidden />
            {t("askQuestion")}
          </button>
        )}
        {settings && !settings.aiConnected && !isDraft && !isPlaceholderMap(project) && (
          <button type="button" className="button button-quiet" disabled={operation} onClick={() => props.onOverlay({ kind: "connect-ai" })}>
            <Sparkles size={16} aria-hidden />
            {t("connectAi")}
          </button>
        )}
        {settings?.aiConnected && !isDraft && shown.access !== "view" && shown.access !== "revoked" && (shown.folders?.length ?? 0) > 0 && (
          <button
            type="button"
            className="button button-quiet research-button"
            title={t("researchProject")}
            disabled={operation || !!props.editingId}
            onClick={() => props.onOverlay({ kind: "research" })}
          >
            <Telescope size={16} aria-hidden />
            {t("research")}
          </button>
        )}
        {settings?.aiConnected && !isDraft && shown.access !== "view" && shown.access !== "revoked" && (shown.folders?.length ?? 0) > 0 && shown.stale.length > 0 && (
          <button
            type="button"
            className="button button-quiet refresh-button"
            title={t("refreshProject")}
            disabled={operation || !!props.editingId}
            onClick={() => props.onOverlay({ kind: "refresh" })}
          >
            <RefreshCw size={16} aria-hidden />
            {t("refresh")}
          </button>
        )}
        <button
          type="button"
          className="button button-quiet folders-button"
          disabled={operation || !!props.editingId}
          onClick={() => props.onOverlay({ kind: "bind", payload: isDraft && (shown.folders?.length ?? 0) === 0 ? { pickFirst: true } : undefined })}
        >
          <FolderOpen size={16} aria-hidden />
          <span>
            {t("projectFolders")}
            {(shown.folders?.length ?? 0) > 0 && (
              <>
                {" ("}
                <span className="count">{shown.folders!.length}</span>)
              </>
            )}
          </span>
        </button>
        <div className="segmented" role="group" aria-label={t("studyModes")}>
          {(["reading", "scheme"] as const).map((m) => (
            <button
              key={m}
              type="button"
              aria-pressed={mode === m}
              disabled={operation || !!props.editingId}
              onClick={() => (props.onChooseMode ?? props.onMode)(m)}
              onPointerEnter={m === "reading" ? Reading.preload : undefined}
              onFocus={m === "reading" ? Reading.preload : undefined}
            >
              {m === "reading" ? <MessageCircle size={15} aria-hidden /> : <Network size={15} aria-hidden />}
              {t(m === "reading" ? "modeReading" : "modeScheme")}
            </button>
          ))}
        </div>
        <button
          type="button"
          className="button button-quiet"
          aria-pressed={props.sourcesOpen}
          title={t("sourcesPanelShortcut")}
          data-sources-button
          onClick={props.onSources}
          onPointerEnter={Sources.preload}
        >
          {t("modeSources")}
        </button>
      </div>
    </div>
  );
}

