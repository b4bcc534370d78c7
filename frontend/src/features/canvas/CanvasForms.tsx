// The canvas's own forms: the new-card form (title and icon) and the delete confirmation; each
// shows the back end's refusal in place and stays open with what was typed.

import { useEffect, useRef, useState } from "react";
import { failureText, useLanguage } from "../../i18n";
import type { Point } from "../../state/layout/layout";
import { CardIconPicker } from "../cards/MapCard";
import { panelStyle } from "./panels";

export function CardForm({ point, width, height, onCancel, onSubmit }: { point: Point; width: number; height: number; onCancel: () => void; onSubmit: (title: string, icon: string) => Promise<void> }) {
  const { t } = useLanguage();
  const [title, setTitle] = useState("");
  const [icon, setIcon] = useState("component");
  const [running, setRunning] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  return (
    <form
      className="canvas-panel"
      style={panelStyle(point, width, height, 312, 352)}
      aria-label={t("diagramCreateCard")}
      onPointerDown={(e) => e.stopPropagation()}
      onKeyDown={(e) => e.key === "Escape" && !running && onCancel()}
      onSubmit={(e) => {
        e.preventDefault();
        const trimmed = title.trim();
        if (trimmed === "" || running) return;
        setRunning(true);
        setFailure(null);
        onSubmit(trimmed, icon).catch((f) => {
          setFailure(failureText(f));
          setRunning(false);
        });
      }}
    >
      <h2 className="canvas-panel-title">{t("diagramCreateCard")}</h2>
      <label className="field">
        <span>{t("cardTitle")}</span>
        <input autoFocus required maxLength={160} value={title} disabled={running} onChange={(e) => setTitle(e.target.value)} />
      </label>
      <div className="field">
        <span>{t("cardIcon")}</span>
        <CardIconPicker value={icon} onChange={setIcon} disabled={running} />
      </div>
      {failure && (
        <p className="field-error" role="alert">
          {failure}
        </p>
      )}
      <div className="canvas-panel-actions">
        <button type="button" className="button" disabled={running} onClick={onCancel}>
          {t("cancel")}
        </button>
        <button type="submit" className="button button-primary" disabled={running}>
          {t("diagramCreateCard")}
        </button>
      </div>
    </form>
  );
}

export function DeleteDialog({ heading, onCancel, onConfirm }: { heading: string; onCancel: () => void; onConfirm: () => Promise<void> }) {
  const { t } = useLanguage();
  const [running, setRunning] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  useEffect(() => cancel.current?.focus(), []);
  return (
    <div className="canvas-modal" role="dialog" aria-modal="true" aria-label={t("diagramDeleteCard")} onPointerDown={(e) => e.stopPropagation()}>
      <div className="canvas-panel canvas-delete">
        <h2 className="canvas-panel-title">{t("diagramDeleteCard")}</h2>
        <p>{t("diagramDeleteCardConfirm", heading)}</p>
        {failure && (
          <p className="field-error" role="alert">
            {failure}
          </p>
        )}
        <div className="canvas-panel-actions">
          <button ref={cancel} type="button" className="button" disabled={running} onClick={onCancel}>
            {t("cancel")}
          </button>
          <button
            type="button"
            className="button button-danger"
            disabled={running}
            onClick={() => {
              setRunning(true);
              onConfirm().catch((f) => {
                setFailure(failureText(f));
                setRunning(false);
              });
            }}
          >
            {t("diagramDeleteCard")}
          </button>
        </div>
      </div>
    </div>
  );
}
