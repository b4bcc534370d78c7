// The MCP chat dialog: a task for the model with the tools of the chosen servers, the tool calls
// as they happen. One transcript for every opening, in memory only.

import { Send } from "lucide-react";
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { commands, type McpChatEvent, type ServerSummary } from "../../api";
import { failureText, useLanguage } from "../../i18n";
import { Spinner } from "../../ui/Spinner";
import { LatestButton, useFollowEnd } from "../chat/follow";
import { MarkdownView } from "../markdown/MarkdownView";
import type { Overlay } from "../shell/overlay";
import { addEvent, conversationOf, Drafts, initialSelection, type ChatEntry } from "./servers";
import "./mcp.css";

let transcript: ChatEntry[] = [];
const watchers = new Set<() => void>();
const setTranscript = (next: ChatEntry[]) => {
  transcript = next;
  watchers.forEach((w) => w());
};
const subscribe = (w: () => void) => {
  watchers.add(w);
  return () => void watchers.delete(w);
};
const drafts = new Drafts();

export interface McpChatProps {
  serverId?: string | null;
  fromDirectory?: boolean;
  aiConnected?: boolean;
  onBusy: (busy: boolean) => void;
  onOverlay: (overlay: Overlay) => void;
  // The overlay to come back to from the settings and the connection dialog.
  self: Overlay;
}

function Events({ events }: { events: readonly McpChatEvent[] }) {
  const { t } = useLanguage();
  if (!events.length) return null;
  return (
    <ul className="mcp-events">
      {events.map((e, i) =>
        e.type === "unavailable" ? (
          <li key={i} className="mcp-event mcp-event-error">
            {e.server} · {e.message}
          </li>
        ) : (
          <li key={i} className={`mcp-event${e.type === "completed" && !e.success ? " mcp-event-error" : ""}`}>
            {e.server} · <code>{e.tool}</code> ·{" "}
            {e.type === "calling" ? <Spinner label={t("mcpExecuting")} /> : t(e.success ? "mcpCompleted" : "mcpFailed")}
          </li>
        ),
      )}
    </ul>
  );
}

export default function McpChat({ serverId, fromDirectory, aiConnected, onBusy, onOverlay, self }: McpChatProps) {
  const { t } = useLanguage();
  const entries = useSyncExternalStore(subscribe, () => transcript, () => transcript);
  const draftKey = serverId ?? "";
  const [servers, setServers] = useState<ServerSummary[] | null>(null);
  const [loadError, setLoadError] = useState("");
  const [selected, setSelected] = useState<string[]>([]);
  const [textValue, setText] = useState(drafts.get(draftKey)?.text ?? "");
  const [running, setRunning] = useState(false);
  const [pending, setPending] = useState<{ events: McpChatEvent[]; preview: string }>({ events: [], preview: "" });
  const frame = useRef<number | null>(null);
  const latest = useRef(pending);
  const { scroller: list, showLatest, onScroll, follow } = useFollowEnd();

  const load = () => {
    setLoadError("");
    setServers(null);
    commands.mcpServers().then(
      (loaded) => {
        setServers(loaded);
        setSelected(initialSelection(loaded, drafts.get(draftKey)?.selected, serverId));
      },
      (e) => setLoadError(failureText(e)),
    );
  };
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useEffect(load, []);
  useEffect(() => drafts.set(draftKey, { text: textValue, selected }), [draftKey, textValue, selected]);

  // Events and the preview are drawn at most once a frame.
  const redraw = (change: (p: typeof pending) => typeof pending) => {
    latest.current = change(latest.current);
    if (frame.current !== null) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = null;
      setPending(latest.current);
    });
  };

  const send = async () => {
    const task = textValue;
    // Without an AI connection "Connect AI" stands in for the send button, and so does nothing for Enter.
    if (aiConnected === false || running || !servers || !selected.length || !task.trim()) return;
    const withUser: ChatEntry[] = [...transcript, { message: { role: "user", text: task } }];
    setTranscript(withUser);
    follow();
    setText("");
    setRunning(true);
    onBusy(true);
    latest.current = { events: [], preview: "" };
    setPending(latest.current);
    try {
      const answer = await commands.mcpChat(
        selected,
        conversationOf(withUser),
        (event) => redraw((p) => ({ ...p, events: addEvent(p.events, event) })),
        (preview) => redraw((p) => ({ ...p, preview: preview.body })),
      );
      setTranscript([...transcript, { message: { role: "assistant", text: answer }, events: latest.current.events }]);
    } catch (e) {
      setTranscript([...transcript, { message: { role: "assistant", text: "" }, events: latest.current.events, error: failureText(e) }]);
      setText(task);
    } finally {
      if (frame.current !== null) cancelAnimationFrame(frame.current);
      frame.current = null;
      setRunning(false);
      onBusy(false);
    }
  };

  const canSend = !running && !!servers && selected.length > 0 && textValue.trim() !== "";
  return (
    <div className="mcp-chat">
      <div className="mcp-chat-servers">
        {servers === null && !loadError && <Spinner label={t("mcpLoadingConnections")} />}
        {loadError && (
          <p className="mcp-error" role="alert">
            {loadError}{" "}
            <button type="button" className="button" onClick={load}>
              {t("retry")}
            </button>
          </p>
        )}
        {servers && (
          <fieldset className="mcp-select">
            <legend>{t("mcpSelect")}</legend>
            {servers.map((s) => (
              <label key={s.id} className="mcp-select-server">
                <input
                  type="checkbox"
                  checked={selected.includes(s.id)}
                  disabled={running}
                  onChange={(e) => setSelected((now) => (e.target.checked ? [...now, s.id] : now.filter((id) => id !== s.id)))}
                />
                {s.name}
              </label>
            ))}
          </fieldset>
        )}
        <div className="mcp-chat-links">
          {fromDirectory && (
            <button type="button" className="button" disabled={running} onClick={() => onOverlay({ kind: "mcp-browser", payload: { returning: true } })}>
              {t("mcpBackToDirectory")}
            </button>
          )}
          <button type="button" className="button" disabled={running} onClick={() => onOverlay({ kind: "settings", resume: self })}>
            {t("mcpConfigure")}
          </button>
        </div>
      </div>
      <div className="mcp-transcript" ref={list} aria-live="polite" onScroll={onScroll}>
        {entries.map((entry, i) => (
          <div key={i} className={`mcp-message mcp-message-${entry.message.role}`}>
            {entry.message.role === "user" ? <p className="mcp-user-text">{entry.message.text}</p> : <MarkdownView value={entry.message.text} />}
            {entry.events && <Events events={entry.events} />}
            {entry.error && (
              <p className="mcp-error" role="alert">
                {entry.error}
              </p>
            )}
          </div>
        ))}
        {running && (
          <div className="mcp-message mcp-message-assistant mcp-pending">
            <Events events={pending.events} />
            {pending.preview ? <MarkdownView value={pending.preview} /> : <Spinner label={t("mcpWaiting")} />}
          </div>
        )}
      </div>
      {showLatest && <LatestButton onClick={follow} />}
      <form
        className="mcp-composer"
        onSubmit={(e) => {
          e.preventDefault();
          void send();
        }}
      >
        <textarea
          rows={2}
          maxLength={4000}
          aria-label={t("mcpTask")}
          placeholder={t("mcpTask")}
          value={textValue}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
              e.preventDefault();
              void send();
            }
          }}
        />
        {aiConnected === false ? (
          <button type="button" className="button button-primary" onClick={() => onOverlay({ kind: "connect-ai", resume: self })}>
            {t("connectAi")}
          </button>
        ) : (
          <button type="submit" className="button button-primary mcp-send" disabled={!canSend} aria-label={t("sendQuestion")} title={t("sendQuestion")}>
            <Send size={16} aria-hidden />
          </button>
        )}
      </form>
    </div>
  );
}
