// The regeneration dialog and its quick form, the refresh with its result, the step order, the
// card's remembered prompts and the one-question dialog.

import { ArrowDown, ArrowUp } from "lucide-react";
import { useEffect, useId, useRef, useState, type FormEvent } from "react";
import { commands, type CardPrompt, type RefreshResult, type StoredProject } from "../../api";
import { failureText, text, translateMessage, useLanguage, type TextKey } from "../../i18n";
import { branch, mapGraph, stepLabel } from "../../state/mapGraph";
import { Modal } from "../../ui/Modal";
import { IconButton } from "../../ui/IconButton";
import type { DialogProps } from "../overlay/dialogProps";
import { useShell, type Shell } from "../shell/context";
import { displayedSteps, moveStep, stepCandidates, toggleStep } from "./stepOrder";
import { ProgressPanel, useProgressOperation } from "./progress";
import { QuestionField, useQuestionField } from "./questionField";
import { DepthBlock } from "./StudyDialogs";
import "./study-dialogs.css";

export const regenerationLabel = (depth: number): TextKey => (depth > 0 ? "regeneratingBranch" : "regeneratingCard");

// The cards a regeneration of this card reaches, each with its distance below it.
export function regenerationReach(stored: StoredProject, cardId: string): Map<string, number> {
  return branch(mapGraph(stored.project), cardId);
}

export function cardsToUpdate(reach: Map<string, number>, depth: number): number {
  let count = 0;
  for (const distance of reach.values()) if (distance <= depth) count++;
  return count;
}

export function refreshSummary(result: Pick<RefreshResult, "checked" | "updated" | "relocated">): string {
  return text("refreshSummary", result.checked, result.updated, result.relocated);
}

// After a regeneration: apply in place, read the library, tell what was updated, synchronise.
function finishRegeneration(shell: Shell, stored: StoredProject, depth: number, onClose: () => void) {
  shell.applyProject(stored, false);
  onClose();
  void shell.refreshLibrary().catch(() => {});
  shell.showNotice(text(depth > 0 ? "branchUpdated" : "cardUpdated"));
  shell.syncAfterChange();
}

export function RegenerateDialog(props: DialogProps) {
  const shell = useShell();
  const cardId = String(props.overlay.payload?.cardId ?? "");
  if (!shell.openProject?.project.cards.some((c) => c.id === cardId)) return null;
  return props.overlay.payload?.quick ? <QuickRegeneration {...props} cardId={cardId} /> : <RegenerateForm {...props} cardId={cardId} />;
}

// The card alone, at once: depth 0, no note, in a dialog titled with the busy label.
function QuickRegeneration({ onClose, cardId }: DialogProps & { cardId: string }) {
  const { t } = useLanguage();
  const shell = useShell();
  const op = useProgressOperation();
  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    const stored = shell.openProject as StoredProject;
    void (async () => {
      try {
        const saved = await op.run(regenerationLabel(0), (onProgress) =>
          commands.regenerate(stored.project.projectId, cardId, { depth: 0, deepResearch: false }, "", onProgress),
        );
        finishRegeneration(shell, saved, 0, onClose);
      } catch (failure) {
        onClose();
        shell.showFailure(failure);
      }
    })();
  });
  return (
    <Modal title={t(regenerationLabel(0))} dismissible={false} className="study-dialog">
      <div className="modal-content">
        <ProgressPanel kind="regenerate" progress={op.progress} preview={null} />
      </div>
    </Modal>
  );
}

function RegenerateForm({ onClose, cardId }: DialogProps & { cardId: string }) {
  const { t } = useLanguage();
  const shell = useShell();
  const stored = shell.openProject as StoredProject;
  const card = stored.project.cards.find((c) => c.id === cardId)!;
  const reach = regenerationReach(stored, cardId);
  const maximum = Math.max(0, ...reach.values());
  const note = useQuestionField();
  const [depth, setDepth] = useState(0);
  const [deep, setDeep] = useState(false);
  const op = useProgressOperation();
  const busy = shell.busy !== "";

  const submit = async (e: FormEvent) => {
    if (!note.accept(e, busy)) return;
    try {
      const saved = await op.run(regenerationLabel(depth), (onProgress) =>
        commands.regenerate(stored.project.projectId, cardId, { depth, deepResearch: deep }, note.text, onProgress),
      );
      finishRegeneration(shell, saved, depth, onClose);
    } catch (failure) {
      note.setError(failureText(failure));
    }
  };

  return (
    <Modal title={t("regenerateCard")} onClose={onClose} dismissible={!op.running && !busy} className="study-dialog regenerate-dialog">
      {op.running ? (
        <div className="modal-content">
          <ProgressPanel kind="regenerate" progress={op.progress} preview={null} />
        </div>
      ) : (
        <form className="modal-content dialog-form" onSubmit={submit}>
          <p className="study-hint study-card">{stepLabel(card)}</p>
          <QuestionField field={note} label={t("modelNote")} rows={3} focus disabled={busy} />
          <DepthBlock depth={depth} deep={deep} disabled={busy} focus={false} maximum={maximum} onDepth={setDepth} onDeep={setDeep} />
          <p className="study-hint study-reach">{t("cardsToUpdate", cardsToUpdate(reach, depth))}</p>
          <div className="dialog-actions">
            <button type="button" className="button" disabled={busy} onClick={onClose}>
              {t("cancel")}
            </button>
            <button type="submit" className="button button-primary" disabled={busy}>
              {busy ? t("updating") : t("regenerate")}
            </button>
          </div>
        </form>
      )}
    </Modal>
  );
}

// The refresh: started when the dialog opens without a result; a result with cards still stale
// or with errors stays to be read, anything else ends in the summary notice.
export function RefreshDialog({ overlay, onClose }: DialogProps) {
  const { t } = useLanguage();
  const shell = useShell();
  const given = overlay.payload?.result as RefreshResult | undefined;
  const [result, setResult] = useState<RefreshResult | null>(given ?? null);
  const op = useProgressOperation();
  const started = useRef(false);
  useEffect(() => {
    if (given || started.current) return;
    started.current = true;
    const stored = shell.openProject;
    if (!stored) return onClose();
    void (async () => {
      try {
        const answer = await op.run("refreshProjectTitle", (onProgress) => commands.refresh(stored.project.projectId, onProgress));
        shell.applyProject(answer.project, false);
        void shell.refreshLibrary().catch(() => {});
        if (answer.project.stale.length > 0 || answer.errors.length > 0) setResult(answer);
        else {
          onClose();
          shell.showNotice(refreshSummary(answer));
        }
        shell.syncAfterChange();
      } catch (failure) {
        onClose();
        shell.showFailure(failure);
      }
    })();
  });
  return (
    <Modal title={t("refreshProjectTitle")} onClose={onClose} dismissible={!!result} className="study-dialog refresh-dialog">
      <div className="modal-content">
        {result ? <RefreshResultView result={result} onClose={onClose} /> : <ProgressPanel kind="refresh" progress={op.progress} preview={null} />}
      </div>
    </Modal>
  );
}

function RefreshResultView({ result, onClose }: { result: RefreshResult; onClose: () => void }) {
  const { t } = useLanguage();
  const heading = useId();
  const stale = new Set(result.project.stale);
  const cards = result.project.project.cards.filter((c) => stale.has(c.id));
  return (
    <div className="dialog-form refresh-result">
      <p className="refresh-summary">{refreshSummary(result)}</p>
      {cards.length > 0 && (
        <section className="dialog-group" aria-labelledby={heading}>
          <h3 className="dialog-label" id={heading}>
            {t("needsAttention")}
          </h3>
          <ul className="refresh-stale">
            {cards.map((c) => (
              <li key={c.id} data-card={c.id}>
                {stepLabel(c)}
              </li>
            ))}
          </ul>
        </section>
      )}
      {result.errors.length > 0 && (
        <details className="refresh-errors">
          <summary>{t("moreDetails")}</summary>
          <ul>
            {result.errors.map((e, i) => (
              <li key={i}>{translateMessage(e)}</li>
            ))}
          </ul>
        </details>
      )}
      <div className="dialog-actions">
        <button type="button" className="button button-primary" onClick={onClose}>
          {t("close")}
        </button>
      </div>
    </div>
  );
}

export function SequenceDialog(props: DialogProps) {
  const shell = useShell();
  const cardId = String(props.overlay.payload?.cardId ?? "");
  if (!shell.openProject?.project.cards.some((c) => c.id === cardId)) return null;
  return <SequenceForm {...props} cardId={cardId} />;
}

function SequenceForm({ overlay, onClose, cardId }: DialogProps & { cardId: string }) {
  const { t } = useLanguage();
  const shell = useShell();
  const stored = shell.openProject as StoredProject;
  const byId = new Map(stored.project.cards.map((c) => [c.id, c]));
  const card = byId.get(cardId)!;
  const given = overlay.payload?.children;
  const [candidates] = useState<string[]>(() =>
    Array.isArray(given) ? (given as string[]).filter((id) => byId.has(id)) : stepCandidates(stored.project, cardId),
  );
  const [sequence, setSequence] = useState<string[]>(card.sequence ?? []);
  const [error, setError] = useState("");
  const busy = shell.busy !== "";
  const shown = displayedSteps(candidates, sequence);
  const label = (id: string) => stepLabel(byId.get(id)!);

  const save = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    setError("");
    try {
      const saved = await shell.runOperation("savingStepOrder", () => commands.setCardSequence(stored.project.projectId, cardId, sequence));
      shell.applyProject(saved, false);
      onClose();
      void shell.refreshLibrary().catch(() => {});
      shell.syncAfterChange();
    } catch (failure) {
      setError(failureText(failure));
    }
  };

  return (
    <Modal title={t("stepOrder")} onClose={onClose} dismissible={!busy} className="study-dialog sequence-dialog">
      <form className="modal-content dialog-form" onSubmit={save}>
        <p className="study-hint study-card">{stepLabel(card)}</p>
        <p className="study-hint">{t("stepOrderHint")}</p>
        <div className="sequence-bulk">
          <button type="button" className="button" disabled={busy} onClick={() => setSequence(shown)}>
            {t("orderAll")}
          </button>
          <button type="button" className="button" disabled={busy} onClick={() => setSequence([])}>
            {t("makeAllParallel")}
          </button>
        </div>
        <ul className="sequence-list">
          {shown.map((id) => {
            const place = sequence.indexOf(id);
            return (
              <li key={id} className="sequence-row" data-card={id}>
                <label className="dialog-check">
                  <input
                    type="checkbox"
                    checked={place >= 0}
                    disabled={busy}
                    onChange={(e) => setSequence((s) => toggleStep(s, id, e.target.checked))}
                  />
                  <span className="sequence-label">{place >= 0 ? `${place + 1}. ${label(id)}` : label(id)}</span>
                </label>
                {place >= 0 && (
                  <span className="sequence-moves">
                    <IconButton
                      label={t("moveUp", label(id))}
                      disabled={busy || place === 0}
                      onClick={() => setSequence((s) => moveStep(s, id, -1))}
                    >
                      <ArrowUp size={15} aria-hidden />
                    </IconButton>
                    <IconButton
                      label={t("moveDown", label(id))}
                      disabled={busy || place === sequence.length - 1}
                      onClick={() => setSequence((s) => moveStep(s, id, 1))}
                    >
                      <ArrowDown size={15} aria-hidden />
                    </IconButton>
                  </span>
                )}
              </li>
            );
          })}
        </ul>
        {error && (
          <p className="dialog-error" role="alert">
            {error}
          </p>
        )}
        <div className="dialog-actions">
          <button type="button" className="button" disabled={busy} onClick={onClose}>
            {t("cancel")}
          </button>
          <button type="submit" className="button button-primary" disabled={busy}>
            {t("save")}
          </button>
        </div>
      </form>
    </Modal>
  );
}

const PROMPT_KINDS: Record<CardPrompt["kind"], TextKey> = {
  research: "researchPrompt",
  question: "question",
  regeneration: "regenerationPrompt",
};

export function PromptsDialog({ overlay, onClose }: DialogProps) {
  const { t } = useLanguage();
  const shell = useShell();
  const cardId = String(overlay.payload?.cardId ?? "");
  const card = shell.openProject?.project.cards.find((c) => c.id === cardId);
  const prompts = (overlay.payload?.prompts as CardPrompt[] | undefined) ?? [];
  return (
    <Modal title={t("privatePrompts")} onClose={onClose} className="study-dialog prompts-dialog">
      <div className="modal-content dialog-form">
        {card && <p className="study-hint study-card">{stepLabel(card)}</p>}
        {prompts.map((p) => (
          <fieldset key={p.id} className="dialog-group prompt-group">
            <legend className="dialog-label">{t(PROMPT_KINDS[p.kind] ?? "question")}</legend>
            <p className="prompt-text">{p.text}</p>
          </fieldset>
        ))}
      </div>
    </Modal>
  );
}

export interface QuestionDialogProps {
  title: string;
  label: string;
  action: string;
  busy: boolean;
  status?: string;
  onSubmit: (question: string) => Promise<void>;
  onClose: () => void;
}

// One question and one action, as the map question asks it.
export function QuestionDialog({ title, label, action, busy, status, onSubmit, onClose }: QuestionDialogProps) {
  const { t } = useLanguage();
  const question = useQuestionField();
  const empty = question.text.trim() === "";

  const submit = async (e: FormEvent) => {
    if (!question.accept(e, busy || empty)) return;
    try {
      await onSubmit(question.text);
    } catch (failure) {
      question.setError(failureText(failure));
    }
  };

  return (
    <Modal title={title} onClose={onClose} dismissible={!busy} className="study-dialog question-dialog">
      <form className="modal-content dialog-form" onSubmit={submit}>
        <QuestionField field={question} label={label} rows={4} focus disabled={busy} />
        {busy && status && (
          <p className="study-hint" role="status">
            {status}
          </p>
        )}
        <div className="dialog-actions">
          <button type="button" className="button" disabled={busy} onClick={onClose}>
            {t("cancel")}
          </button>
          <button type="submit" className="button button-primary" disabled={busy || empty}>
            {busy ? t("pleaseWait") : action}
          </button>
        </div>
      </form>
    </Modal>
  );
}
