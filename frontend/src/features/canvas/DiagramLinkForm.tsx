// The link form: the kind, direction and label of the relation between two cards, saved as one
// relation edit; removing sends the kind null.

import { useEffect, useRef, useState } from "react";
import type { RelationDirection, RelationKind } from "../../api";
import { failureText, useLanguage, type TextKey } from "../../i18n";
import type { Point } from "../../state/layout/layout";
import type { PairRelation } from "./selection";
import { panelStyle } from "./panels";

export interface LinkChoice {
  kind?: RelationKind;
  direction?: RelationDirection;
  label?: string;
}

export const KINDS: { kind: RelationKind; text: TextKey }[] = [
  { kind: "flow", text: "diagramFlow" },
  { kind: "dependency", text: "diagramDependency" },
  { kind: "association", text: "diagramAssociation" },
];

export const DIRECTIONS: { direction: RelationDirection; text: TextKey; arrow: string }[] = [
  { direction: "forward", text: "diagramForward", arrow: "→" },
  { direction: "reverse", text: "diagramReverse", arrow: "←" },
  { direction: "both", text: "diagramBoth", arrow: "↔" },
  { direction: "none", text: "diagramNone", arrow: "—" },
];

export interface DiagramLinkFormProps {
  fromLabel: string;
  toLabel: string;
  existing: PairRelation | null;
  defaults?: LinkChoice;
  draft?: LinkChoice;
  point: Point;
  width: number;
  height: number;
  onCancel: () => void;
  onChangeTarget: (draft: LinkChoice) => void;
  // `kind` null removes the relation; `again` starts choosing the next target from the same card.
  onSave: (relation: { kind: RelationKind | null; direction: RelationDirection; label: string }, again: boolean) => Promise<void>;
}

export function DiagramLinkForm(props: DiagramLinkFormProps) {
  const { t } = useLanguage();
  const { existing, defaults, draft } = props;
  const [kind, setKind] = useState<RelationKind>(draft?.kind ?? existing?.kind ?? defaults?.kind ?? "flow");
  const [direction, setDirection] = useState<RelationDirection>(draft?.direction ?? existing?.direction ?? defaults?.direction ?? "forward");
  const [label, setLabel] = useState(draft?.label ?? existing?.label ?? "");
  const [running, setRunning] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.focus(), []);
  const shown = DIRECTIONS.find((d) => d.direction === direction)!;

  const save = (remove: boolean, again: boolean) => {
    if (running) return;
    setRunning(true);
    setFailure(null);
    props.onSave({ kind: remove ? null : kind, direction, label }, again).catch((f) => {
      setFailure(failureText(f));
      setRunning(false);
    });
  };

  return (
    <form
      className={`canvas-panel canvas-link-form canvas-link-${kind}`}
      style={panelStyle(props.point, props.width, props.height, 312, 352)}
      aria-label={t("diagramEditLink")}
      onPointerDown={(e) => e.stopPropagation()}
      onKeyDown={(e) => {
        if (e.key === "Escape" && !running) {
          e.stopPropagation();
          props.onCancel();
        } else if (e.key === "Enter" && (e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && !e.repeat) {
          e.preventDefault();
          save(false, true);
        }
      }}
      onSubmit={(e) => {
        e.preventDefault();
        save(false, false);
      }}
    >
      <h2 className="canvas-panel-title">{t("diagramEditLink")}</h2>
      <fieldset className="canvas-link-pair" disabled={running}>
        <span className="canvas-link-end">{props.fromLabel}</span>
        <span className="canvas-link-arrow" aria-hidden>
          {shown.arrow}
        </span>
        <button
          type="button"
          className="button button-quiet canvas-link-end"
          title={t("diagramChangeTarget", props.toLabel)}
          aria-label={t("diagramChangeTarget", props.toLabel)}
          onClick={() => props.onChangeTarget({ kind, direction, label })}
        >
          {props.toLabel}
        </button>
      </fieldset>
      <fieldset className="canvas-link-choices" disabled={running}>
        <legend>{t("diagramLinkType")}</legend>
        {KINDS.map((k) => (
          <button key={k.kind} type="button" className={`button canvas-link-kind-${k.kind}`} aria-pressed={kind === k.kind} onClick={() => setKind(k.kind)}>
            {t(k.text)}
          </button>
        ))}
      </fieldset>
      <fieldset className="canvas-link-choices" disabled={running}>
        <legend>{t("diagramDirection")}</legend>
        {DIRECTIONS.map((d) => (
          <button key={d.direction} type="button" className="button canvas-link-direction" aria-pressed={direction === d.direction} aria-label={t(d.text)} title={t(d.text)} onClick={() => setDirection(d.direction)}>
            {d.arrow}
          </button>
        ))}
        <p className="canvas-link-direction-text">{t(shown.text)}</p>
      </fieldset>
      <label className="field">
        <span>{t("diagramLabel")}</span>
        <input ref={field} maxLength={100} value={label} disabled={running} onChange={(e) => setLabel(e.target.value)} />
      </label>
      {failure && (
        <p className="field-error" role="alert">
          {failure}
        </p>
      )}
      <div className="canvas-panel-actions canvas-link-actions">
        {existing && (
          <button type="button" className="button button-danger" disabled={running} onClick={() => save(true, false)}>
            {t("diagramRemoveLink")}
          </button>
        )}
        <button type="button" className="button" disabled={running} title={t("diagramSaveAndContinueShortcut")} onClick={() => save(false, true)}>
          {t("diagramSaveAndContinue")}
        </button>
        <button type="submit" className="button button-primary" disabled={running}>
          {t("diagramSaveLink")}
        </button>
      </div>
    </form>
  );
}
