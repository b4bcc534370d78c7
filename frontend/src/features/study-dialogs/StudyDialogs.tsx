// The research and topic dialogs, and the depth block they share with the regeneration.

import { useId, useState, type FormEvent } from "react";
import { commands, type ResearchResult, type StoredProject } from "../../api";
import { failureText, text, translateMessage, useLanguage, type TextKey } from "../../i18n";
import { isFlatRouteStep, stepLabel } from "../../state/mapGraph";
import { isPlaceholderMap } from "../../state/mapTests";
import { DropdownSelect } from "../../ui/DropdownSelect";
import { Modal } from "../../ui/Modal";
import type { DialogProps } from "../overlay/dialogProps";
import { useShell } from "../shell/context";
import { foldersOf } from "../project-dialogs/exportEntries";
import { ProgressPanel, useProgressOperation } from "./progress";
import { QuestionField, useDialogFocus, useQuestionField } from "./questionField";
import "./study-dialogs.css";

// The closing notice of a research or topic study.
export function researchNotice(added: number, result: Pick<ResearchResult, "pendingBranches" | "webSearchUnavailable" | "expansionError">): string {
  let notice = text("cardsAdded", added);
  if (result.pendingBranches > 0) notice += text("pendingBranches", result.pendingBranches);
  if (result.webSearchUnavailable) notice += ` · ${text("webSearchUnavailable")}`;
  if (result.expansionError) notice += ` · ${text("answerExpansionFailed", translateMessage(result.expansionError))}`;
  return notice;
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
  const question = useQuestionField();
  const [folderId, setFolderId] = useState(folders[0]?.id ?? null);
  const [depth, setDepth] = useState(1);
  const [deep, setDeep] = useState(false);
  const op = useProgressOperation();
  const busy = shell.busy !== "";

  const submit = async (e: FormEvent) => {
    if (!question.accept(e, busy || (required && !question.text.trim()))) return;
    try {
      const result = await op.run("buildingProjectMap", (onProgress, onPreview) =>
        commands.research(
          stored.project.projectId,
          { depth, deepResearch: deep, question: question.text, ...(folderId ? { folderId } : {}) },
          onProgress,
          onPreview,
        ),
      );
      finishResearch(shell, result, onClose);
    } catch (failure) {
      question.setError(failureText(failure));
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
            field={question}
            label={t(required ? "question" : "optionalClarification")}
            placeholder={t(required ? "whatToStudy" : "whatToExplore")}
            rows={3}
            focus={required}
            disabled={busy}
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
            <button type="submit" className="button button-primary" disabled={busy || (required && !question.text.trim())}>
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
  const question = useQuestionField();
  const [direction, setDirection] = useState<"deeper" | "wider">("deeper");
  const [depth, setDepth] = useState(1);
  const [deep, setDeep] = useState(false);
  const op = useProgressOperation();
  const busy = shell.busy !== "";

  const submit = async (e: FormEvent) => {
    if (!question.accept(e, busy)) return;
    const id = stored.project.projectId;
    try {
      if (foldersOf(stored).length > 0 && !stored.project.topic) {
        const result = await op.run("buildingProjectMap", (onProgress, onPreview) =>
          commands.research(id, { depth, deepResearch: deep, cardId, question: question.text, wider: direction === "wider" }, onProgress, onPreview),
        );
        finishResearch(shell, result, onClose, cardId);
        return;
      }
      const result = await op.run("researchQuestion", (onProgress, onPreview) =>
        commands.studyTopic(id, { depth, deepResearch: deep, cardId, question: question.text, selection: "", direction }, onProgress, onPreview),
      );
      shell.applyProject(result.project, false);
      onClose();
      shell.navigateTrail?.(trailToFocus(shell.route ?? [], stored.project.rootCardId, cardId, result.cardId));
      void shell.refreshLibrary().catch(() => {});
      shell.showNotice(researchNotice(result.added, result));
      shell.syncAfterChange();
    } catch (failure) {
      question.setError(failureText(failure));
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
            field={question}
            label={t("optionalClarification")}
            placeholder={t(direction === "wider" ? "widerQuestion" : "deeperQuestion")}
            rows={4}
            focus
            disabled={busy}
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
