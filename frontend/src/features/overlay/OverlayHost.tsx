// The one dialog slot. A kind with its own dialog draws it (its own modal frame); the others show
// the modal frame with the dialog's title until their view arrives.

import { Suspense, useState, type ComponentType } from "react";
import type { StoredProject } from "../../api";
import { useLanguage, type TextKey } from "../../i18n";
import { LazyView, lazyFile, type LazyFile } from "../../ui/LazyView";
import { Modal } from "../../ui/Modal";
import { Spinner } from "../../ui/Spinner";
import type { MessageChangeRecord } from "../history/MessageChangesDialog";
import type { QuestionDialogProps } from "../study-dialogs/OperationDialogs";
import { useShell } from "../shell/context";
import { OVERLAY_TITLES, type Overlay, type OverlayKind } from "../shell/overlay";
import type { DialogProps } from "./dialogProps";

const Pending = lazyFile(() => import("./PendingDialog"));
const History = lazyFile(() => import("../history/ProjectHistoryDialog"));
const Document = lazyFile(() => import("../documents/SelectionDocument"));
const Drafts = lazyFile(() => import("../documents/DocumentDraftsDialog"));
const MessageChanges = lazyFile(() => import("../history/MessageChangesDialog"));
const McpBrowser = lazyFile(() => import("../mcp/McpBrowser"));
const McpChat = lazyFile(() => import("../mcp/McpChat"));
const Account = lazyFile(() => import("../account/AccountDialog"));
const Share = lazyFile(() => import("../account/ShareDialog"));
const Conflicts = lazyFile(() => import("../account/ConflictsDialog"));

const Settings = lazyFile<DialogProps>(() => import("../settings/SettingsDialog"));

const Rename = lazyFile<DialogProps>(() => import("../project-dialogs/ProjectDialogs").then((m) => ({ default: m.RenameDialog })));
const Remove = lazyFile<DialogProps>(() => import("../project-dialogs/ProjectDialogs").then((m) => ({ default: m.RemoveDialog })));
const Export = lazyFile<DialogProps>(() => import("../project-dialogs/ProjectDialogs").then((m) => ({ default: m.ExportDialog })));

const Folders = lazyFile<DialogProps>(() => import("../project-dialogs/FoldersDialog"));

const Research = lazyFile<DialogProps>(() => import("../study-dialogs/StudyDialogs").then((m) => ({ default: m.ResearchDialog })));
const Topic = lazyFile<DialogProps>(() => import("../study-dialogs/StudyDialogs").then((m) => ({ default: m.TopicDialog })));
const Regenerate = lazyFile<DialogProps>(() => import("../study-dialogs/OperationDialogs").then((m) => ({ default: m.RegenerateDialog })));
const Refresh = lazyFile<DialogProps>(() => import("../study-dialogs/OperationDialogs").then((m) => ({ default: m.RefreshDialog })));
const Sequence = lazyFile<DialogProps>(() => import("../study-dialogs/OperationDialogs").then((m) => ({ default: m.SequenceDialog })));
const Prompts = lazyFile<DialogProps>(() => import("../study-dialogs/OperationDialogs").then((m) => ({ default: m.PromptsDialog })));
const Question = lazyFile<QuestionDialogProps>(() => import("../study-dialogs/OperationDialogs").then((m) => ({ default: m.QuestionDialog })));

const DIALOGS: Partial<Record<OverlayKind, LazyFile<DialogProps>>> = {
  settings: Settings,
  "connect-ai": Settings,
  rename: Rename,
  remove: Remove,
  export: Export,
  bind: Folders,
  research: Research,
  topic: Topic,
  regenerate: Regenerate,
  refresh: Refresh,
  sequence: Sequence,
  prompts: Prompts,
};

export const preloadHistory = History.preload;

// Every dialog's file, fetched ahead of its first opening (each is small; what a dialog needs
// that is large, it loads itself when shown); the settings dialog's faces laid out once it is here.
export function preloadDialogs(): void {
  const views: { preload: () => void }[] = [Pending, History, Document, Drafts, MessageChanges, McpBrowser, McpChat, Account, Share];
  views.push(Conflicts, Settings, Rename, Remove, Export, Folders, Research, Topic, Regenerate, Refresh, Sequence, Prompts, Question);
  for (const view of views) void view.preload();
  void Settings.preload()
    .then(() => import("../settings/SettingsDialog"))
    .then((settings) => settings.layOutFacesAhead(), () => {});
}

export interface OverlayHostProps {
  overlay: Overlay;
  onClose: () => void;
  // The open project and its active card, for the dialogs that show them.
  project?: StoredProject | null;
  focusedId?: string | null;
  aiConnected?: boolean;
  // The signed-in account, for the dialogs kept per account.
  accountId?: string | null;
  // Opens another project; resolves to whether it is now the open one.
  onOpenProject?: (id: string) => Promise<boolean>;
}

const ids = (value: unknown): string[] | undefined =>
  Array.isArray(value) && value.every((v) => typeof v === "string") ? (value as string[]) : undefined;

export function OverlayHost(props: OverlayHostProps) {
  const { overlay, onClose, project } = props;
  const { profile, assistant, busy, focusedId } = useShell();
  const { t } = useLanguage();
  // The account dialogs draw their own frame, and only while signed in.
  if (overlay.kind === "account" && profile)
    return (
      <Suspense fallback={null}>
        <Account.Component profile={profile} onClose={onClose} />
      </Suspense>
    );
  if (overlay.kind === "share" && profile && project)
    return (
      <Suspense fallback={null}>
        <Share.Component projectId={typeof overlay.payload?.projectId === "string" ? overlay.payload.projectId : project.project.projectId} onClose={onClose} />
      </Suspense>
    );
  // The map question: one turn of the map assistant about the focused card.
  if (overlay.kind === "map-question" && project && assistant) {
    const { projectId, rootCardId } = project.project;
    return (
      <Suspense fallback={null}>
        <Question.Component
          title={t("askQuestion")}
          label={t("mapChatPrompt")}
          action={t("sendQuestion")}
          busy={busy !== ""}
          onSubmit={(text) => assistant.runTurn({ projectId, text, card: focusedId ?? props.focusedId ?? rootCardId, view: "scheme" })}
          onClose={onClose}
        />
      </Suspense>
    );
  }
  const own = DIALOGS[overlay.kind];
  if (own) return <OwnDialog view={own} overlay={overlay} onClose={onClose} />;
  return <FramedDialog {...props} />;
}

// A dialog that draws its own modal frame, with the frame and a spinner while its file loads.
function OwnDialog({ view, overlay, onClose }: DialogProps & { view: LazyFile<DialogProps> }) {
  const { t } = useLanguage();
  const title = t(OVERLAY_TITLES[overlay.kind]);
  const View: ComponentType<DialogProps> = view.Component;
  return (
    <Suspense
      fallback={
        <Modal title={title} onClose={onClose} className={`overlay-${overlay.kind}`}>
          <Spinner className="feature-state" label={t("featureLoading", title)} />
        </Modal>
      }
    >
      <View overlay={overlay} onClose={onClose} />
    </Suspense>
  );
}

function FramedDialog({ overlay, onClose, project, focusedId, aiConnected, accountId = null, onOpenProject }: OverlayHostProps) {
  const { t } = useLanguage();
  const [titleKey, setTitleKey] = useState<TextKey>(OVERLAY_TITLES[overlay.kind]);
  const [busy, setBusy] = useState(false);
  const { openOverlay } = useShell();
  const payload = overlay.payload ?? {};
  const forProject = typeof payload.projectId !== "string" || payload.projectId === project?.project.projectId;
  let content = <Pending.Component overlay={overlay} />;
  let key: TextKey = OVERLAY_TITLES[overlay.kind];
  if (overlay.kind === "history" && project) {
    key = titleKey;
    content = (
      <History.Component
        key={JSON.stringify([project.project.projectId, payload.cardId ?? null, payload.cardIds ?? null])}
        stored={project}
        cardId={typeof payload.cardId === "string" ? payload.cardId : undefined}
        cardIds={ids(payload.cardIds)}
        activeCardId={focusedId}
        onTitle={setTitleKey}
      />
    );
  } else if (overlay.kind === "selection-document" && project && forProject) {
    content = <Document.Component stored={project} cardIds={ids(payload.cardIds) ?? []} aiConnected={aiConnected} onBusy={setBusy} onOverlay={openOverlay} self={overlay} />;
  } else if (overlay.kind === "document-drafts" && typeof payload.projectId === "string") {
    const entry = payload.entry as { title?: unknown } | undefined;
    const projectTitle =
      typeof payload.title === "string" ? payload.title : typeof entry?.title === "string" ? entry.title : forProject && project ? project.project.title : "";
    content = (
      <Drafts.Component
        projectId={payload.projectId}
        projectTitle={projectTitle}
        open={forProject ? (project ?? null) : null}
        focusKey={typeof payload.focusKey === "string" ? payload.focusKey : undefined}
        openProject={onOpenProject ?? (async () => false)}
      />
    );
  } else if (overlay.kind === "message-changes" && project && forProject && (payload.accountId ?? null) === accountId && payload.message && typeof payload.message === "object") {
    content = (
      <MessageChanges.Component
        key={JSON.stringify(payload.message)}
        stored={project}
        accountId={accountId}
        message={payload.message as MessageChangeRecord}
      />
    );
  } else if (overlay.kind === "mcp-browser") {
    content = <McpBrowser.Component onBusy={setBusy} onOverlay={openOverlay} returning={payload.returning === true} />;
  } else if (overlay.kind === "mcp-chat") {
    content = (
      <McpChat.Component
        serverId={typeof payload.serverId === "string" ? payload.serverId : null}
        fromDirectory={payload.fromDirectory === true}
        aiConnected={aiConnected}
        onBusy={setBusy}
        onOverlay={openOverlay}
        self={overlay}
      />
    );
  } else if (overlay.kind === "conflicts") {
    content = <Conflicts.Component stored={project ?? null} />;
  }
  const title = t(key);
  return (
    <Modal title={title} onClose={onClose} dismissible={!busy} className={`overlay-${overlay.kind}`}>
      <LazyView title={title}>{content}</LazyView>
    </Modal>
  );
}
