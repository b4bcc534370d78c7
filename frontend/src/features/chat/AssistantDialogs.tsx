// The two dialogs of an assistant turn: the approval of a tool call (shown while the run is
// running and the back end holds the request) and the answer to a clarifying question.

import { ShieldQuestion } from "lucide-react";
import { useId, useState } from "react";
import { failureText, useLanguage } from "../../i18n";
import { toolAction } from "../../state/assistant";
import { Modal } from "../../ui/Modal";
import type { Assistant } from "./useAssistant";

export function ApprovalDialog({ assistant }: { assistant: Assistant }) {
  const { t } = useLanguage();
  const approval = assistant.approval!;
  const [sending, setSending] = useState(false);
  const [error, setError] = useState("");
  const action = toolAction(approval.request.name);
  const answer = async (allowed: boolean) => {
    if (sending) return;
    setSending(true);
    setError("");
    try {
      await assistant.answerApproval(allowed);
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      setSending(false);
    }
  };
  return (
    <Modal
      key={approval.request.id}
      title={t("toolApprovalTitle")}
      icon={<ShieldQuestion size={18} aria-hidden />}
      dismissible={!sending}
      className="tool-approval"
      onClose={() => void answer(false)}
    >
      {action && <p className="tool-approval-action">{t(action)}</p>}
      <pre className="tool-approval-call">
        <strong>{approval.request.name}</strong>
        {"\n"}
        {approval.request.arguments}
      </pre>
      {error && (
        <p className="chat-error" role="alert">
          {error}
        </p>
      )}
      <div className="modal-actions">
        <button type="button" className="button" disabled={sending} onClick={() => void answer(false)}>
          {t("toolApprovalDeny")}
        </button>
        <button type="button" className="button button-primary" disabled={sending} onClick={() => void answer(true)}>
          {t("toolApprovalAllow")}
        </button>
      </div>
    </Modal>
  );
}

const CUSTOM = -1;

export function ClarificationDialog({ assistant, busy }: { assistant: Assistant; busy: boolean }) {
  const { t } = useLanguage();
  const c = assistant.clarification!;
  const [choice, setChoice] = useState<number | null>(null);
  const [typed, setTyped] = useState("");
  const [sending, setSending] = useState(false);
  const [error, setError] = useState("");
  const name = useId();
  const answer = [choice !== null && choice !== CUSTOM ? c.options[choice] : "", typed.trim()].filter((s) => s !== "").join("\n");
  const send = async () => {
    setSending(true);
    setError("");
    // The turn closes this dialog once it starts; a turn that cannot start leaves it open with
    // its answer and the reason.
    try {
      await assistant.runTurn({ projectId: c.projectId, text: answer, card: c.card, scope: c.scope, view: c.view, history: c.history });
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      setSending(false);
    }
  };
  return (
    <Modal title={t("mapClarification")} className="map-clarification" onClose={assistant.closeClarification} dismissible={!sending}>
      <p className="clarification-question">{c.question}</p>
      {c.options.length > 0 && (
        <fieldset className="clarification-options">
          <legend className="visually-hidden">{c.question}</legend>
          {[...c.options.map((o, i) => [i, o] as const), [CUSTOM, t("mapCustomChoice")] as const].map(([i, label]) => (
            <label key={i}>
              <input type="radio" name={name} checked={choice === i} onChange={() => setChoice(i)} />
              <span>{label}</span>
            </label>
          ))}
        </fieldset>
      )}
      <textarea
        aria-label={t("mapClarificationInput")}
        placeholder={t("mapClarificationInput")}
        maxLength={4000}
        rows={3}
        autoFocus={c.options.length === 0}
        value={typed}
        onChange={(e) => setTyped(e.target.value)}
      />
      {error && (
        <p className="chat-error" role="alert">
          {error}
        </p>
      )}
      <div className="modal-actions">
        <button type="button" className="button button-primary" disabled={answer === "" || busy || sending} onClick={() => void send()}>
          {t("sendQuestion")}
        </button>
      </div>
    </Modal>
  );
}
