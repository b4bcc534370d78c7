// The research and topic dialogs with the progress panel they share while their operation runs.

import { useId, useLayoutEffect, useRef, useState, type FormEvent } from "react";
import { commands, type AnswerText, type OperationProgress, type ResearchResult, type StoredProject } from "../../api";
import { failureText, text, translateMessage, useLanguage, type TextKey } from "../../i18n";
import { isFlatRouteStep, stepLabel } from "../../state/mapGraph";
import { isPlaceholderMap } from "../../state/mapTests";
import { DropdownSelect } from "../../ui/DropdownSelect";
import { Modal } from "../../ui/Modal";
import { MarkdownView } from "../markdown/MarkdownView";
import type { DialogProps } from "../overlay/dialogProps";
import { useShell } from "../shell/context";
import { foldersOf } from "../project-dialogs/exportEntries";
import "./study-dialogs.css";

export const QUESTION_LIMIT_BYTES = 262_144;
const INITIAL: OperationProgress = { percent: 0, message: "preparingData", cards: 0, files: 0 };

export type Kind = "research" | "regenerate" | "refresh";

const PROGRESS_LABEL: Record<Kind, TextKey> = {
  research: "researchProgress",
  regenerate: "regenerationProgress",
  refresh: "refreshProgress",
};

export function countsText(kind: Kind, progress: OperationProgress): string {
  const parts: string[] = [];
  if (kind === "research") {
    if (progress.files > 0) parts.push(text("filesRead", progress.files));
    if (progress.cards > 0) parts.push(text("cardsPrepared", progress.cards));
  } else if (progress.cards > 0) parts.push(text("cardsUpdated", progress.cards));
  return parts.join(" · ");
}

function progressMessage(message: string): string {
  return message === "preparingData" ? text("preparingData") : translateMessage(message);
}

// The closing notice of a research or topic study.
export function researchNotice(added: number, result: Pick<ResearchResult, "pendingBranches" | "webSearchUnavailable" | "expansionError">): string {
  let notice = text("cardsAdded", added);
  if (result.pendingBranches > 0) notice += text("pendingBranches", result.pendingBranches);
  if (result.webSearchUnavailable) notice += ` · ${text("webSearchUnavailable")}`;
  if (result.expansionError) notice += ` · ${text("answerExpansionFailed", translateMessage(result.expansionError))}`;
  return notice;
}

export function ProgressPanel({ kind, progress, preview }: { kind: Kind; progress: OperationProgress; preview: AnswerText | null }) {
  const { t } = useLanguage();
  const box = useRef<HTMLDivElement>(null);
  const pinned = useRef(true);
  const counts = countsText(kind, progress);
  useLayoutEffect(() => {
    const el = box.current;
    if (el && pinned.current) el.scrollTop = el.scrollHeight;
  }, [preview]);
  const percent = Math.max(0, Math.min(100, Math.round(progress.percent)));
  return (
    <div className="progress-panel">
      <p className="progress-status" role="status">
        <span>{progressMessage(progress.message)}</span>
        <span className="progress-percent">{percent}%</span>
      </p>
      <progress className="progress-bar" max={100} value={percent} aria-label={t(PROGRESS_LABEL[kind])} />
      {counts && <p className="progress-counts">{counts}</p>}
      {preview && (
        <div
          ref={box}
          className="progress-preview"
          onScroll={(e) => {
            const el = e.currentTarget;
            pinned.current = el.scrollHeight - el.scrollTop - el.clientHeight <= 32;
          }}
        >
          {preview.title && <h3 className="progress-preview-title">{preview.title}</h3>}
          <MarkdownView value={preview.body} />
        </div>
      )}
    </div>
  );
}

// Runs one long operation with its progress: channels feed the panel only while it runs.
export function useProgressOperation() {
  const shell = useShell();
  const [running, setRunning] = useState(false);
  const [progress, setProgress] = useState<OperationProgress>(INITIAL);
  const [preview, setPreview] = useState<AnswerText | null>(null);
  const live = useRef(false);
  const run = async <T,>(
    label: string,
    work: (onProgress: (p: OperationProgress) => void, onPreview: (p: AnswerText) => void) => Promise<T>,
  ): Promise<T> => {
    const result = shell.runOperation(label, async () => {
      live.current = true;
      setProgress(INITIAL);
      setPreview(null);
      setRunning(true);
      try {
        return await work(
          (p) => live.current && setProgress(p),
          (p) => live.current && setPreview(p),
        );
      } finally {
        live.current = false;
        setRunning(false);
        commands.settings().then((s) => shell.applySettings(s), () => {});
      }
    });
    return result;
  };
  return { running, progress, preview, run };
}

// A modal dialog focuses its first focusable element when it opens unless one carries the
// autofocus attribute, which React's autoFocus does not set; the mark goes on before it opens.
export function useDialogFocus<T extends HTMLElement>(focus: boolean) {
  const ref = useRef<T>(null);
  useLayoutEffect(() => {
    if (focus) ref.current?.setAttribute("autofocus", "");
    else ref.current?.removeAttribute("autofocus");
  }, [focus]);
  return ref;
}

export function utf8Length(value: string): number {
  return new TextEncoder().encode(value).length;
}

// A question field's text over the limit is refused on the field itself: its message shown, the
// field marked invalid and focused, nothing sent.
export function refusedAsTooLong(
  text: string,
  field: { current: HTMLElement | null },
  setError: (text: string) => void,
  setInvalid: (invalid: boolean) => void,
  message: string,
): boolean {
  if (utf8Length(text) <= QUESTION_LIMIT_BYTES) return false;
  setError(message);
  setInvalid(true);
  field.current?.focus();
  return true;
}

// The depth slider and the deep-research switch; with `maximum` given, the regeneration variant
// from 0 to that maximum.
export function DepthBlock({
  depth,
  deep,
  disabled,
  focus,
  maximum,
  onDepth,
  onDeep,
}: {
  depth: number;
  deep: boolean;
  disabled: boolean;
  focus: boolean;
  maximum?: number;
  onDepth: (d: number) => void;
  onDeep: (d: boolean) => void;
}) {
  const { t } = useLanguage();
  const id = useId();
  const slider = useDialogFocus<HTMLInputElement>(focus);
  const regeneration = maximum !== undefined;
  const hint: TextKey = regeneration ? "regenerationDepthHint" : depth === 1 ? "researchSingleCardHint" : "researchDepthHint";
  return (
    <div className="study-parameters">
      <div className="study-depth-label">
        <label className="dialog-label" htmlFor={id}>
          {t(regeneration ? "regenerationDepth" : "researchDepth")}
        </label>
        <output className="study-depth-value" htmlFor={id}>
          {depth}
        </output>
      </div>
      <input
        ref={slider}
        id={id}
        type="range"
        className="study-depth"
        min={regeneration ? 0 : 1}
        max={regeneration ? maximum : 10}
        step={1}
        value={depth}
        autoFocus={focus}
        disabled={disabled || maximum === 0}
        onChange={(e) => onDepth(Number(e.target.value))}
      />
      <p className="study-hint">{t(hint)}</p>
      <label className="study-check">
        <input type="checkbox" checked={deep} disabled={disabled} onChange={(e) => onDeep(e.target.checked)} />
        {t("deepResearch")}
      </label>
    </div>
  );
}

export function QuestionField({
  label,
  placeholder,
  rows,
  value,
  error,
  invalid,
  focus,
  disabled,
  fieldRef,
  onChange,
}: {
  label: TextKey;
  placeholder?: string;
  rows: number;
  value: string;
  error: string;
  invalid: boolean;
  focus: boolean;
  disabled: boolean;
  fieldRef: React.RefObject<HTMLTextAreaElement | null>;
  onChange: (v: string) => void;
}) {
  const { t } = useLanguage();
  const id = useId();
  const errorId = useId();
  const marked = useDialogFocus<HTMLTextAreaElement>(focus);
  const attach = (el: HTMLTextAreaElement | null) => {
    marked.current = el;
    fieldRef.current = el;
  };
  return (
    <div className="study-field">
      <label className="dialog-label" htmlFor={id}>
        {t(label)}
      </label>
      <textarea
        ref={attach}
        id={id}
        className="dialog-input study-question"
        rows={rows}
        placeholder={placeholder}
        value={value}
        autoFocus={focus}
        disabled={disabled}
        aria-invalid={invalid || undefined}
        aria-describedby={error ? errorId : undefined}
        onChange={(e) => onChange(e.target.value)}
      />
      {error && (
        <p className="dialog-error" id={errorId} role="alert">
          {error}
        </p>
      )}
    </div>
  );
}

// The trail after a research or topic study: the current one, extended by the card the input
// named (or the root alone when it named none), followed by the focus card.
export function trailToFocus(route: readonly string[], rootId: string, inputCard: string | undefined, focusId: string): string[] {
  const base = inputCard === undefined ? [rootId] : route[route.length - 1] === inputCard ? [...route] : [...route, inputCard];
  return [...base, focusId];
}

// After a research: apply, close, follow the focus card, read the library and tell what came.
function finishResearch(
  shell: ReturnType<typeof useShell>,
  result: ResearchResult,
  onClose: () => void,
  inputCard?: string,
) {
  const wasPlaceholder = !!shell.openProject && isPlaceholderMap(shell.openProject.project);
  shell.applyProject(result.project, false);
  onClose();
  if (result.focusId)
    shell.navigateTrail?.(trailToFocus(shell.route ?? [], result.project.project.rootCardId, inputCard, result.focusId));
  else if (wasPlaceholder) shell.fitMap?.();
  void shell.refreshLibrary().catch(() => {});
  shell.showNotice(researchNotice(result.indexedCards, result));
  shell.syncAfterChange();
}

export function ResearchDialog(props: DialogProps) {
  return useShell().openProject ? <ResearchForm {...props} /> : null;
}

function ResearchForm({ onClose }: DialogProps) {
  const { t } = useLanguage();
  const shell = useShell();
  const stored = shell.openProject as StoredProject;
  const folders = foldersOf(stored);
  const required = isPlaceholderMap(stored.project) && folders.length === 0;
  const [question, setQuestion] = useState("");
  const [folderId, setFolderId] = useState(folders[0]?.id ?? null);
  const [depth, setDepth] = useState(1);
  const [deep, setDeep] = useState(false);
  const [error, setError] = useState("");
  const [invalid, setInvalid] = useState(false);
  const field = useRef<HTMLTextAreaElement>(null);
  const op = useProgressOperation();
  const busy = shell.busy !== "";

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy || (required && !question.trim())) return;
    if (refusedAsTooLong(question, field, setError, setInvalid, t("messageTooLong"))) return;
    setError("");
    try {
      const result = await op.run("buildingProjectMap", (onProgress, onPreview) =>
        commands.research(
          stored.project.projectId,
          { depth, deepResearch: deep, question, ...(folderId ? { folderId } : {}) },
          onProgress,
          onPreview,
        ),
      );
      finishResearch(shell, result, onClose);
    } catch (failure) {
      setError(failureText(failure));
    }
  };

  return (
    <Modal title={t("researchProject")} onClose={onClose} dismissible={!op.running && !busy} className="study-dialog">
      {op.running ? (
        <div className="modal-content">
          <ProgressPanel kind="research" progress={op.progress} preview={op.preview} />
        </div>
      ) : (
        <form className="modal-content dialog-form" onSubmit={submit}>
          <QuestionField
            label={required ? "question" : "optionalClarification"}
            placeholder={t(required ? "whatToStudy" : "whatToExplore")}
            rows={3}
            value={question}
            error={error}
            invalid={invalid}
            focus={required}
            disabled={busy}
            fieldRef={field}
            onChange={(v) => {
              setQuestion(v);
              setError("");
              setInvalid(false);
            }}
          />
          {folders.length > 1 && (
            <div className="dialog-group">
              <span className="dialog-label" aria-hidden>
                {t("folderAiScope")}
              </span>
              <DropdownSelect
                className="study-folder-choice"
                label={t("folderAiScope")}
                value={folderId ?? folders[0].id}
                disabled={busy}
                searchable={folders.length > 8}
                options={folders.map((f) => ({ value: f.id, label: f.name, detail: f.path }))}
                onChange={setFolderId}
              />
            </div>
          )}
          <DepthBlock depth={depth} deep={deep} disabled={busy} focus={!required} onDepth={setDepth} onDeep={setDeep} />
          <div className="dialog-actions">
            <button type="button" className="button" disabled={busy} onClick={onClose}>
              {t("cancel")}
            </button>
            <button type="submit" className="button button-primary" disabled={busy || (required && !question.trim())}>
              {busy ? t("buildingMap") : t("research")}
            </button>
          </div>
        </form>
      )}
    </Modal>
  );
}

export function TopicDialog(props: DialogProps) {
  return useShell().openProject ? <TopicForm {...props} /> : null;
}

function TopicForm({ overlay, onClose }: DialogProps) {
  const { t } = useLanguage();
  const shell = useShell();
  const stored = shell.openProject as StoredProject;
  const cardId = String(overlay.payload?.cardId ?? stored.project.rootCardId);
  const card = stored.project.cards.find((c) => c.id === cardId);
  const widening = isFlatRouteStep(stored.project, cardId);
  const [question, setQuestion] = useState("");
  const [direction, setDirection] = useState<"deeper" | "wider">("deeper");
  const [depth, setDepth] = useState(1);
  const [deep, setDeep] = useState(false);
  const [error, setError] = useState("");
  const [invalid, setInvalid] = useState(false);
  const field = useRef<HTMLTextAreaElement>(null);
  const op = useProgressOperation();
  const busy = shell.busy !== "";

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    if (refusedAsTooLong(question, field, setError, setInvalid, t("messageTooLong"))) return;
    setError("");
    const id = stored.project.projectId;
    try {
      if (foldersOf(stored).length > 0 && !stored.project.topic) {
        const result = await op.run("buildingProjectMap", (onProgress, onPreview) =>
          commands.research(id, { depth, deepResearch: deep, cardId, question, wider: direction === "wider" }, onProgress, onPreview),
        );
        finishResearch(shell, result, onClose, cardId);
        return;
      }
      const result = await op.run("researchQuestion", (onProgress, onPreview) =>
        commands.studyTopic(id, { depth, deepResearch: deep, cardId, question, selection: "", direction }, onProgress, onPreview),
      );
      shell.applyProject(result.project, false);
      onClose();
      shell.navigateTrail?.(trailToFocus(shell.route ?? [], stored.project.rootCardId, cardId, result.cardId));
      void shell.refreshLibrary().catch(() => {});
      shell.showNotice(researchNotice(result.added, result));
      shell.syncAfterChange();
    } catch (failure) {
      setError(failureText(failure));
    }
  };

  return (
    <Modal title={t("researchCard")} onClose={onClose} dismissible={!op.running && !busy} className="study-dialog">
      {op.running ? (
        <div className="modal-content">
          <ProgressPanel kind="research" progress={op.progress} preview={op.preview} />
        </div>
      ) : (
        <form className="modal-content dialog-form" onSubmit={submit}>
          {card && <p className="study-hint study-card">{stepLabel(card)}</p>}
          <QuestionField
            label="optionalClarification"
            placeholder={t(direction === "wider" ? "widerQuestion" : "deeperQuestion")}
            rows={4}
            value={question}
            error={error}
            invalid={invalid}
            focus
            disabled={busy}
            fieldRef={field}
            onChange={(v) => {
              setQuestion(v);
              setError("");
              setInvalid(false);
            }}
          />
          {widening && (
            <fieldset className="dialog-group">
              <legend className="dialog-label">{t("cardPlacement")}</legend>
              {(["deeper", "wider"] as const).map((d) => (
                <label key={d} className="dialog-check">
                  <input type="radio" name="topic-direction" checked={direction === d} disabled={busy} onChange={() => setDirection(d)} />
                  {t(d === "deeper" ? "deepenCard" : "expandLevel")}
                </label>
              ))}
            </fieldset>
          )}
          <DepthBlock depth={depth} deep={deep} disabled={busy} focus={false} onDepth={setDepth} onDeep={setDeep} />
          <div className="dialog-actions">
            <button type="button" className="button" disabled={busy} onClick={onClose}>
              {t("cancel")}
            </button>
            <button type="submit" className="button button-primary" disabled={busy}>
              {t("addCards")}
            </button>
          </div>
        </form>
      )}
    </Modal>
  );
}
