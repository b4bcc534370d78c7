// The assistant chat view, the same in reading mode (in place of the cards) and beside the
// canvas: the transcript with the live turn and the tool journal, the failure with its retry,
// the queue, the composer with send, stop and resume. Kept in a file of its own with the Markdown
// view, fetched when a chat is first shown (the tabs above the reading chat are in ChatTabs).

import { Check, ChevronRight, CircleAlert, CirclePause, Copy, FileDiff, Pause, Play, Send, Sparkles, Wrench, X } from "lucide-react";
import { useEffect, useRef, useState, useSyncExternalStore, type KeyboardEvent } from "react";
import { useLanguage, type TextKey } from "../../i18n";
import { commandLine, toolPlace } from "../../state/assistant";
import { readDraft, type ChatMessage, type ChatView, type ToolEvent } from "../../state/chatStore";
import { MarkdownView } from "../markdown/MarkdownView";
import { IconButton } from "../../ui/IconButton";
import type { Overlay } from "../shell/overlay";
import { ScopeButton } from "../project-dialogs/ScopeButton";
import { selectionPassage, type SelectionPassage } from "./selection";
import { SelectionQuestion } from "./SelectionQuestion";
import { LatestButton, useFollowEnd } from "./follow";
import type { Assistant, PendingTurn } from "./useAssistant";
import "./chat.css";

export const ACTIVITY: Record<PendingTurn["activity"], TextKey> = {
  preparingAnswer: "readingChatWorking",
  planningMap: "mapActivityPlan",
  readingFiles: "mapActivityFiles",
  editingFiles: "mapActivityEditFiles",
  readingMap: "mapActivityRead",
  editingMap: "mapActivityEdit",
  checkingDevice: "mapActivityDevice",
};

function Spin() {
  return <span className="chat-spinner" aria-hidden />;
}

function ToolEntry({ event, running }: { event: ToolEvent; running: boolean }) {
  const { t } = useLanguage();
  const line = commandLine(event);
  const icon =
    event.result === undefined && running ? <Spin /> : event.failed ? <CircleAlert size={14} className="tool-failed" aria-hidden /> : event.result === undefined ? <CirclePause size={14} aria-hidden /> : <Check size={14} className="tool-done" aria-hidden />;
  return (
    <details className="tool-entry" data-tool={event.name}>
      <summary>
        {icon}
        <span className="tool-name">{event.name}</span>
        {event.failed ? <span className="tool-state">{t("mapToolFailed")}</span> : event.result === undefined && running ? <span className="tool-state">{t("mapToolRunning")}</span> : null}
        <span className="tool-place">{t(toolPlace(event))}</span>
      </summary>
      <div className="tool-body">
        {line !== null ? (
          <>
            <div className="tool-label">{t("mapToolCommand")}</div>
            <button type="button" className="tool-command" title={t("chatCopyCommand")} onClick={() => void navigator.clipboard?.writeText(line).catch(() => {})}>
              <code>{line}</code>
              <Copy size={13} aria-hidden />
            </button>
          </>
        ) : (
          <>
            <div className="tool-label">{t("mapToolCall")}</div>
            <pre className="tool-call">{`${event.name}(${event.arguments})`}</pre>
          </>
        )}
        {event.result !== undefined && (
          <>
            <div className="tool-label">{t(event.failed ? "mapToolFailed" : "mapToolOutput")}</div>
            <pre className="tool-result">{event.result}</pre>
          </>
        )}
      </div>
    </details>
  );
}

export function ToolJournal({ tools, running }: { tools: readonly ToolEvent[]; running: boolean }) {
  const { t } = useLanguage();
  if (!tools.length) return null;
  return (
    <details className="tool-journal">
      <summary>
        {running ? <Spin /> : <Check size={14} className="tool-done" aria-hidden />}
        <Wrench size={14} aria-hidden />
        <span>{t("mapToolJournal")}</span>
        <span className="count">{tools.length}</span>
        <ChevronRight size={14} className="tool-chevron" aria-hidden />
      </summary>
      <div className="tool-list">
        {tools.map((e) => (
          <ToolEntry key={e.id} event={e} running={running} />
        ))}
      </div>
    </details>
  );
}

function Message({ message, onChanges }: { message: ChatMessage; onChanges?: () => void }) {
  const { t } = useLanguage();
  const reviewable = message.role === "assistant" && (message.changeId || message.titleChange || message.fileChangesId);
  return (
    <article className={`chat-message chat-${message.role}${message.interrupted ? " chat-interrupted" : ""}`} data-message-id={message.id}>
      {message.progress && <p className="chat-progress">{message.progress}</p>}
      {message.interrupted && <p className="chat-status">{t("mapRunInterrupted")}</p>}
      {message.tools && <ToolJournal tools={message.tools} running={false} />}
      <div className="chat-text" data-question-selectable="true">
        <MarkdownView value={message.text} chat />
      </div>
      {reviewable && onChanges && (
        <button type="button" className="button button-quiet chat-review" onClick={onChanges}>
          <FileDiff size={15} aria-hidden />
          {t("historyReview")}
        </button>
      )}
    </article>
  );
}

function LiveTurn({ turn }: { turn: PendingTurn }) {
  const { t } = useLanguage();
  const body = useSyncExternalStore(turn.preview.subscribe, turn.preview.snapshot);
  const paused = turn.control.phase === "paused";
  return (
    <article className="chat-message chat-assistant chat-live" aria-busy="true">
      {turn.progress && <p className="chat-progress">{turn.progress}</p>}
      <p className="chat-status" role="status">
        {paused ? <Pause size={14} aria-hidden /> : <Spin />}
        {paused ? t("mapRunPaused") : t(ACTIVITY[turn.activity] ?? "readingChatWorking")}
      </p>
      <ToolJournal tools={turn.tools} running={!paused} />
      {body && (
        <div className="chat-text">
          <MarkdownView value={body} chat />
        </div>
      )}
    </article>
  );
}

export interface ChatPanelProps {
  assistant: Assistant;
  view: ChatView;
  busy: string;
  aiConnected: boolean;
  editing: boolean;
  hasCards: boolean;
  onBack?: () => void;
  onClose?: () => void;
  onConnectAi: () => void;
  onOverlay: (overlay: Overlay) => void;
}

export function ChatPanel(props: ChatPanelProps) {
  const { t } = useLanguage();
  const { assistant, view } = props;
  const chat = assistant.view!;
  const turn = chat.pending && chat.pending.view === view ? chat.pending : null;
  const failure = chat.failure(view);
  const queue = chat.queue.filter((q) => q.view === view);
  const owner = chat.chatKey;
  const [value, setValue] = useState(() => readDraft(JSON.parse(owner)[0], chat.projectId, chat.chatId));
  const [error, setError] = useState("");
  const area = useRef<HTMLTextAreaElement>(null);
  const { scroller, showLatest, onScroll, follow } = useFollowEnd();
  const [passage, setPassage] = useState<(SelectionPassage & { element: HTMLElement }) | null>(null);

  useEffect(() => {
    setValue(readDraft(JSON.parse(owner)[0], chat.projectId, chat.chatId));
    setError("");
  }, [owner, chat.projectId, chat.chatId]);

  const operation = props.busy !== "";
  const inputDisabled = !props.aiConnected || props.editing || (operation && !chat.pending);
  const running = !!turn && turn.control.phase === "running";
  const paused = !!turn && turn.control.phase === "paused";

  const submit = async (text = value, selection?: string) => {
    if (text.trim() === "" && !selection) return;
    try {
      await assistant.send(view, text, selection, selection === undefined);
      setError("");
      if (selection === undefined) setValue((v) => (v === text ? "" : v));
      follow();
      area.current?.focus();
    } catch (failure) {
      setError(typeof failure === "string" ? failure : String(failure));
    }
  };

  const key = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key !== "Enter" || e.nativeEvent.isComposing) return;
    if ((!e.shiftKey && !e.ctrlKey && !e.metaKey) || ((e.ctrlKey || e.metaKey) && !e.shiftKey)) {
      e.preventDefault();
      void submit();
    }
  };

  const takeSelection = () => {
    if (operation) return;
    const selection = window.getSelection();
    const anchor = selection?.anchorNode;
    const el = (anchor instanceof Element ? anchor : anchor?.parentElement)?.closest<HTMLElement>(".chat-message .chat-text");
    if (!el) return;
    const found = selectionPassage(el);
    if (found) setPassage({ ...found, element: el });
  };

  const empty = value.trim() === "";
  let main;
  if (view === "reading" && !props.aiConnected && !operation)
    main = (
      <button type="button" className="button button-primary" onClick={props.onConnectAi}>
        <Sparkles size={16} aria-hidden />
        {t("connectAi")}
      </button>
    );
  else if (running && empty)
    main = (
      <button type="button" className="button chat-stop" onClick={assistant.pause}>
        <Pause size={15} aria-hidden />
        {t("mapRunStop")}
      </button>
    );
  else if (empty && (paused || (!chat.pending && chat.canRetry)))
    main = (
      <button
        type="button"
        className="button chat-resume"
        disabled={!paused && (operation || inputDisabled)}
        onClick={() => (paused ? assistant.resume() : assistant.retry(view))}
      >
        <Play size={15} aria-hidden />
        {t("mapRunResume")}
      </button>
    );
  else
    main = (
      <IconButton className="button-primary chat-send" label={t("sendQuestion")} disabled={inputDisabled || empty} onClick={() => void submit()}>
        <Send size={16} aria-hidden />
      </IconButton>
    );

  return (
    <section className={`chat-panel chat-panel-${view}`} aria-label={t(view === "scheme" ? "mapChat" : "modeReading")} data-chat-id={chat.chatId}>
      {(view === "scheme" || props.onBack) && (
        <header className="chat-header">
          <h2>{t(view === "scheme" ? "mapChat" : "modeReading")}</h2>
          {view === "scheme" ? (
            <IconButton label={t("close")} onClick={props.onClose}>
              <X size={18} aria-hidden />
            </IconButton>
          ) : (
            <button type="button" className="button button-quiet" onClick={props.onBack}>
              {t("readingChatBack")}
            </button>
          )}
        </header>
      )}
      <div
        className="chat-transcript"
        ref={scroller}
        tabIndex={0}
        onScroll={onScroll}
        onMouseUp={takeSelection}
        onKeyUp={(e) => e.shiftKey && takeSelection()}
      >
        <div className="chat-messages">
          {(turn ? turn.history : chat.messages).map((m, i) => (
            <Message
              key={m.id ?? `m${i}`}
              message={m}
              onChanges={() =>
                props.onOverlay({
                  kind: "message-changes",
                  payload: {
                    projectId: chat.projectId,
                    accountId: JSON.parse(chat.chatKey)[0],
                    message: { changeId: m.changeId ?? null, titleChange: m.titleChange ?? null, fileChangesId: m.fileChangesId ?? null },
                  },
                })
              }
            />
          ))}
          {turn && <LiveTurn turn={turn} />}
          {failure && !chat.pending && (
            <div className="chat-failure" role="alert">
              <ToolJournal tools={failure.tools} running={false} />
              <p className="chat-error">{failure.error}</p>
              <button type="button" className="button" disabled={operation || !chat.canRetry} onClick={() => assistant.retry(view)}>
                {t("retry")}
              </button>
            </div>
          )}
        </div>
      </div>
      {showLatest && <LatestButton onClick={follow} />}
      {queue.length > 0 && (
        <section className="chat-queue" aria-label={t("mapQueueTitle")}>
          <h3>
            {t("mapQueueTitle")} <span className="count">{queue.length}</span>
          </h3>
          <ul>
            {queue.map((q) => (
              <li key={q.id}>
                <span className="chat-queue-text" title={q.text}>
                  {q.text}
                </span>
                <button
                  type="button"
                  className="button button-quiet"
                  onClick={() => {
                    assistant.sendQueuedNow(q.id);
                    area.current?.focus();
                  }}
                >
                  {t(chat.pending ? "mapQueueSteer" : "mapQueueSendNow")}
                </button>
              </li>
            ))}
          </ul>
        </section>
      )}
      <ScopeButton assistant={assistant} disabled={operation && !chat.pending} />
      <div
        className="chat-composer"
        onClick={(e) => {
          if (e.target === e.currentTarget) area.current?.focus();
        }}
      >
        <div className="chat-composer-box">
          <textarea
            ref={area}
            rows={2}
            aria-label={t(view === "scheme" ? "mapChatPrompt" : "readingFollowup")}
            placeholder={t(view === "scheme" ? "mapChatPrompt" : "readingFollowup")}
            value={value}
            disabled={inputDisabled}
            onChange={(e) => {
              const next = e.target.value;
              if (new TextEncoder().encode(next).length > 262_144) {
                setError(t("messageTooLong"));
                return;
              }
              setValue(next);
              setError("");
              assistant.saveDraft(next);
            }}
            onKeyDown={key}
          />
          {turn && !empty && (
            <button type="button" className="button chat-stop" onClick={assistant.pause} disabled={!running}>
              <Pause size={15} aria-hidden />
              {t("mapRunStop")}
            </button>
          )}
          {main}
        </div>
        {error && !failure && !chat.pending && (
          <p className="chat-error" role="alert">
            {error}
          </p>
        )}
      </div>
      {passage && (
        <SelectionQuestion
          range={passage.range}
          textElement={passage.element}
          clipboard={passage.clipboard}
          onClose={() => setPassage(null)}
          onAsk={(question) => void submit(question ?? t("explainSelection"), passage.quote)}
        />
      )}
    </section>
  );
}
