// The tabs of the open project's chats, or of the start screen's, above the reading chat: drawn
// with the first frame, while the chat view itself is fetched when it is first shown.

import { History, MessageSquare, Plus, X } from "lucide-react";
import { useEffect, useId, useRef, useState, type KeyboardEvent } from "react";
import { useLanguage } from "../../i18n";
import { openEntries } from "../../state/chatStore";
import { CardIcon } from "../cards/icons";
import { IconButton } from "../../ui/IconButton";
import { Modal } from "../../ui/Modal";
import type { Assistant } from "./useAssistant";
import "./chat.css";

export function ChatTabs({ assistant, title, disabled }: { assistant: Assistant; title: string; disabled: boolean }) {
  const { t } = useLanguage();
  const chat = assistant.view ?? assistant.startChats!;
  const entries = openEntries(chat.index);
  const list = useRef<HTMLDivElement>(null);
  const tabId = `${useId()}tab-`;
  const [confirm, setConfirm] = useState<{ id: string; name: string; restore: boolean; draft: boolean } | null>(null);
  const recent = assistant.recent();
  const askClose = (id: string, name: string) => {
    const loses = assistant.closing(id);
    if (loses) setConfirm({ id, name, ...loses });
    else assistant.close(id);
  };
  useEffect(() => {
    list.current?.querySelector<HTMLElement>('[aria-selected="true"]')?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
  }, [chat.chatId]);
  const move = (e: KeyboardEvent<HTMLButtonElement>, i: number) => {
    let next = -1;
    if (e.key === "Home") next = 0;
    else if (e.key === "End") next = entries.length - 1;
    else if (e.key === "ArrowLeft") next = (i - 1 + entries.length) % entries.length;
    else if (e.key === "ArrowRight") next = (i + 1) % entries.length;
    else if (e.key === "Delete") {
      e.preventDefault();
      askClose(entries[i].id, entries[i].title || t("newProjectChat"));
      return;
    }
    if (next < 0) return;
    e.preventDefault();
    assistant.select(entries[next].id);
    requestAnimationFrame(() => list.current?.querySelector<HTMLElement>('[aria-selected="true"]')?.focus());
  };
  return (
    <div className="chat-tabs">
      <div
        className="chat-tab-list"
        ref={list}
        onWheel={(e) => {
          const el = list.current!;
          if (e.shiftKey || e.ctrlKey || e.altKey || e.metaKey || e.deltaX !== 0 || el.scrollWidth <= el.clientWidth) return;
          el.scrollLeft += e.deltaY * (e.deltaMode === 2 ? el.clientWidth : e.deltaMode === 1 ? 16 : 1);
        }}
      >
        {/* The tab list owns the tabs only: their close buttons beside them stay outside it. */}
        <div role="tablist" className="visually-hidden" aria-label={t("projectChatsIn", title)} aria-owns={entries.map((e) => tabId + e.id).join(" ")} />
        {entries.map((entry, i) => {
          const name = entry.title || t("newProjectChat");
          const active = entry.id === chat.chatId;
          return (
            <div key={entry.id} className={`chat-tab${active ? " chat-tab-active" : ""}`}>
              <button
                type="button"
                id={tabId + entry.id}
                role="tab"
                aria-selected={active}
                tabIndex={active ? 0 : -1}
                aria-keyshortcuts="Delete"
                disabled={disabled}
                onClick={() => assistant.select(entry.id)}
                onKeyDown={(e) => move(e, i)}
              >
                {entry.icon ? <CardIcon icon={entry.icon} size={14} /> : <MessageSquare size={14} aria-hidden />}
                <span className="chat-tab-title">{name}</span>
              </button>
              {/* Out of the focus order, as only the active tab is in it; the keyboard closes the
                  focused tab with Delete. */}
              <button
                type="button"
                className="chat-tab-close"
                aria-label={t("closeProjectChat", name)}
                title={t("closeProjectChat", name)}
                tabIndex={-1}
                disabled={disabled}
                onClick={() => askClose(entry.id, name)}
              >
                <X size={13} aria-hidden />
              </button>
            </div>
          );
        })}
      </div>
      <IconButton className="chat-new" label={t("newProjectChat")} disabled={disabled} onClick={assistant.create}>
        <Plus size={16} aria-hidden />
      </IconButton>
      {recent.length > 0 && (
        <details className="chat-recent">
          <summary className="icon-button" aria-label={t("recentlyClosedChats")} title={t("recentlyClosedChatsShortcut")}>
            <History size={16} aria-hidden />
          </summary>
          <div className="chat-recent-menu" role="menu" aria-label={t("recentlyClosedChats")}>
            {recent.map((e) => (
              <button
                key={e.id}
                type="button"
                role="menuitem"
                disabled={disabled}
                onClick={(ev) => {
                  (ev.currentTarget.closest("details") as HTMLDetailsElement).open = false;
                  assistant.restore(e.id);
                }}
              >
                {e.icon ? <CardIcon icon={e.icon} size={14} /> : <MessageSquare size={14} aria-hidden />}
                <span>{e.title || t("newProjectChat")}</span>
              </button>
            ))}
          </div>
        </details>
      )}
      {confirm && (
        <Modal title={t("closeChatTabConfirmation", confirm.name)} className="chat-close-confirm" onClose={() => setConfirm(null)}>
          {confirm.restore && <p>{t("closeChatTabRestore")}</p>}
          {confirm.draft && <p>{t("closeChatTabDraft")}</p>}
          <div className="modal-actions">
            <button type="button" className="button" autoFocus onClick={() => setConfirm(null)}>
              {t("cancel")}
            </button>
            <button
              type="button"
              className="button button-primary"
              onClick={() => {
                setConfirm(null);
                assistant.close(confirm.id);
              }}
            >
              {t("closeChatTab")}
            </button>
          </div>
        </Modal>
      )}
    </div>
  );
}
