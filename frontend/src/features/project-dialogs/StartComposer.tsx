// The start composer: the first question of a new project, or of a project without cards or a
// fresh reading chat. With a stored project the question goes to the assistant at once; in the
// new-project draft it creates the project, whose chat then sends it.

import { Send, Sparkles } from "lucide-react";
import { useEffect, useId, useRef, useState, type KeyboardEvent } from "react";
import type { StoredProject } from "../../api";
import { failureText, useLanguage } from "../../i18n";
import { readDraft, readIndex, writeDraft } from "../../state/chatStore";
import { COMPOSER_LIMIT } from "../chat/useAssistant";
import { useShell } from "../shell/context";
import { DropdownSelect } from "../../ui/DropdownSelect";
import { IconButton } from "../../ui/IconButton";
import "./project-dialogs.css";

const SEARCH_FROM = 9;

export interface StartComposerProps {
  project: StoredProject;
  isDraft: boolean;
  aiConnected: boolean;
  onConnectAi: () => void;
}

export function StartComposer({ project, isDraft, aiConnected, onConnectAi }: StartComposerProps) {
  const { t } = useLanguage();
  const shell = useShell();
  const folders = project.folders ?? [];
  const projectId = isDraft ? null : project.project.projectId;
  const owner = shell.ownerNow?.() ?? shell.profile?.id ?? null;
  const chatId = readIndex(owner, projectId).active;
  const [value, setValue] = useState(() => readDraft(owner, projectId, chatId));
  const [folderId, setFolderId] = useState(folders[0]?.id ?? "");
  const [error, setError] = useState("");
  const [invalid, setInvalid] = useState(false);
  const area = useRef<HTMLTextAreaElement>(null);
  const fieldId = useId();
  const busy = shell.busy !== "";

  useEffect(() => setValue(readDraft(owner, projectId, chatId)), [owner, projectId, chatId]);
  // The choice starts on the first folder and follows the list when that folder goes.
  useEffect(() => {
    if (!folders.some((f) => f.id === folderId)) setFolderId(folders[0]?.id ?? "");
  }, [folders, folderId]);

  const change = (next: string) => {
    setValue(next);
    setError("");
    setInvalid(false);
    if (!writeDraft(owner, projectId, chatId, next)) shell.showNotice(t("chatStorageUnavailable"), true);
  };

  const send = async () => {
    if (value.trim() === "" || busy) return;
    if (!aiConnected) {
      onConnectAi();
      return;
    }
    if (new TextEncoder().encode(value).length > COMPOSER_LIMIT) {
      setError(t("messageTooLong"));
      setInvalid(true);
      area.current?.focus();
      return;
    }
    setError("");
    const scope = folderId ? { folderIds: [folderId] } : undefined;
    const sent = value;
    try {
      if (isDraft) {
        await shell.startFromDraft?.(sent, scope);
        writeDraft(owner, null, chatId, "");
      } else {
        await shell.assistant?.runTurn({
          projectId: project.project.projectId,
          text: sent,
          card: shell.focusedId ?? project.project.rootCardId,
          scope,
          view: "reading",
          sentDraft: sent,
        });
      }
    } catch (failure) {
      setError(failureText(failure));
    }
  };

  const key = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key !== "Enter" || e.shiftKey || e.nativeEvent.isComposing) return;
    e.preventDefault();
    void send();
  };

  return (
    <section className="start-composer" aria-label={t("projectStart")}>
      <h2 className="start-composer-heading">{t("studyQuestion")}</h2>
      <div className="start-composer-box">
        <label className="visually-hidden" htmlFor={fieldId}>
          {t("firstQuestion")}
        </label>
        <textarea
          id={fieldId}
          ref={area}
          rows={2}
          autoFocus
          aria-invalid={invalid || undefined}
          placeholder={t(folders.length > 0 ? "repoQuestionExample" : "studyQuestionExample")}
          value={value}
          onChange={(e) => change(e.target.value)}
          onKeyDown={key}
        />
        <div className="start-composer-actions">
          {folders.length > 1 && (
            <DropdownSelect
              className="start-composer-folder"
              label={t("folderAiScope")}
              value={folderId}
              disabled={busy}
              searchable={folders.length >= SEARCH_FROM}
              options={folders.map((f) => ({ value: f.id, label: f.name, detail: f.path }))}
              onChange={setFolderId}
            />
          )}
          {aiConnected ? (
            <IconButton
              label={t("sendQuestion")}
              className="button-primary start-composer-send"
              disabled={busy || value.trim() === ""}
              onClick={() => void send()}
            >
              <Send size={16} aria-hidden />
            </IconButton>
          ) : (
            <button type="button" className="button button-primary start-composer-connect" disabled={busy} onClick={onConnectAi}>
              <Sparkles size={16} aria-hidden />
              {t("connectAi")}
            </button>
          )}
        </div>
      </div>
      {error && (
        <p className="dialog-error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}
