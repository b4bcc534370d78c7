// The workspace: the title bar, the top bar, the body for the open project or the draft (or
// the empty state), the map's status line and the sources panel beside the body.

import { BookOpen, ChevronLeft, ChevronRight, FolderOpen, ClockFading, Menu, Network, Plus, Sparkles, Telescope } from "lucide-react";
import type { SettingsView, StoredProject } from "../../api";
import { TEXTS, useLanguage, type TextKey } from "../../i18n";
import { isBlankCanvas, isPlaceholderMap, shownCardCount } from "../../state/mapTests";
import type { StudyMode } from "../../state/viewState";
import { LazyView, lazyFile } from "../../ui/LazyView";
import { Spinner } from "../../ui/Spinner";
import { MapBoard } from "../map/MapBoard";
import type { Overlay } from "./overlay";

const Reading = lazyFile(() => import("../reading/ReadingWorkspace"));
const Sources = lazyFile(() => import("../sources/SourceWorkspace"));

export interface WorkspaceProps {
  title: string;
  shown: StoredProject | null;
  isDraft: boolean;
  loading: boolean;
  busy: string;
  settings: SettingsView | null;
  mode: StudyMode;
  route: string[];
  focusedId: string | null;
  narrow: boolean;
  sourcesOpen: boolean;
  canStepForward: boolean;
  onMenu: () => void;
  onMode: (mode: StudyMode) => void;
  onCard: (id: string) => void;
  onStep: (direction: "back" | "forward") => void;
  onOverlay: (overlay: Overlay) => void;
  onSources: () => void;
  onNew: () => void;
  onDemo: () => void;
}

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

// The new-project draft's place until its own view (the first question, the folders) is there.
function DraftPlaceholder({ busy, onDemo, title }: Pick<WorkspaceProps, "busy" | "onDemo" | "title">) {
  const { t } = useLanguage();
  return (
    <div className="empty-state draft-state">
      <h2>{title}</h2>
      <p>{t("libraryEmptyHint")}</p>
      <div className="empty-actions">
        <button type="button" className="button" disabled={busy !== ""} onClick={onDemo}>
          <BookOpen size={16} aria-hidden />
          {t("openDemo")}
        </button>
      </div>
    </div>
  );
}

function TopBar(props: WorkspaceProps) {
  const { t } = useLanguage();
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
            <button type="button" className="icon-button" aria-label={t("stepBack")} title={t("stepBack")} disabled={operation || route.length < 2} onClick={() => props.onStep("back")}>
              <ChevronLeft size={18} aria-hidden />
            </button>
            <button type="button" className="icon-button" aria-label={t("stepForward")} title={t("stepForward")} disabled={operation || !props.canStepForward} onClick={() => props.onStep("forward")}>
              <ChevronRight size={18} aria-hidden />
            </button>
          </>
        )}
      </div>
      <div className="top-bar-group top-bar-actions">
        {focused && (
          <button type="button" className="icon-button" aria-label={t("historyProjectTitle")} title={t("historyProjectTitle")} disabled={operation} onClick={() => props.onOverlay({ kind: "history" })}>
            <ClockFading size={18} aria-hidden />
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
            disabled={operation}
            onClick={() => props.onOverlay({ kind: "research" })}
          >
            <Telescope size={16} aria-hidden />
            {t("research")}
          </button>
        )}
        <button type="button" className="button button-quiet" disabled={operation} onClick={() => props.onOverlay({ kind: "bind" })}>
          <FolderOpen size={16} aria-hidden />
          {t("projectFolders")}
          <span className="count">{shown.folders?.length ?? 0}</span>
        </button>
        <div className="segmented" role="group" aria-label={t("studyModes")}>
          {(["reading", "scheme"] as const).map((m) => (
            <button
              key={m}
              type="button"
              aria-pressed={mode === m}
              disabled={operation}
              onClick={() => props.onMode(m)}
              onPointerEnter={m === "reading" ? Reading.preload : undefined}
            >
              {m === "reading" ? <BookOpen size={15} aria-hidden /> : <Network size={15} aria-hidden />}
              {t(m === "reading" ? "modeReading" : "modeScheme")}
            </button>
          ))}
        </div>
        <button
          type="button"
          className="button button-quiet"
          aria-pressed={props.sourcesOpen}
          title={t("sourcesPanelShortcut")}
          onClick={props.onSources}
          onPointerEnter={Sources.preload}
        >
          {t("modeSources")}
        </button>
      </div>
    </div>
  );
}

export function Workspace(props: WorkspaceProps) {
  const { t, cards } = useLanguage();
  const { shown, loading, busy, mode } = props;
  let body;
  if (loading) body = <Spinner className="workspace-loading" label={t("openingLibrary")} />;
  else if (!shown) body = <EmptyState {...props} />;
  else if (props.isDraft) body = <DraftPlaceholder busy={busy} onDemo={props.onDemo} title={props.title} />;
  else if (mode === "reading") {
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
        <Reading.Component project={shown} focusedId={props.focusedId} route={props.route} onCard={props.onCard} />
      </LazyView>
    );
  } else body = <MapBoard project={shown} focusedId={props.focusedId} onCard={props.onCard} />;
  return (
    <main className="workspace" aria-label={props.title}>
      <header className="title-bar">
        {props.narrow && (
          <button type="button" className="icon-button" aria-label={t("projects")} title={t("projects")} onClick={props.onMenu}>
            <Menu size={18} aria-hidden />
          </button>
        )}
        <h1 className="workspace-name">{props.title}</h1>
      </header>
      <TopBar {...props} />
      <div className="workspace-main">
        <section className="workspace-body" aria-label={shown ? t(mode === "reading" ? "modeReading" : "modeScheme") : undefined}>
          {body}
        </section>
        {shown && props.sourcesOpen && (
          <aside className="sources-panel" aria-label={t("modeSources")}>
            <LazyView title={t("modeSources")}>
              <Sources.Component project={shown} />
            </LazyView>
          </aside>
        )}
      </div>
      {shown && !loading && (
        <footer className="status-line" id="map-status" role="status">
          {busy.trim() !== "" ? (busy in TEXTS ? t(busy as TextKey) : busy) : cards(shownCardCount(shown.project))}
        </footer>
      )}
    </main>
  );
}
