// One card of the map: its icon and step label, its body in card mode, its actions, and the
// in-place editor (heading field, icon picker, rich-text body) with the save rules.

import { Check, ChevronLeft, ChevronRight, ClockFading, Pencil, RefreshCw, SlidersHorizontal, Sparkles, Telescope, TriangleAlert, X } from "lucide-react";
import { useLayoutEffect, useMemo, useRef, useState, type ClipboardEvent, type KeyboardEvent } from "react";
import type { Card, CardFields } from "../../api";
import { failureText, useLanguage } from "../../i18n";
import { stepLabel, type CardExplanation } from "../../state/mapGraph";
import { selectionPassage, type SelectionPassage } from "../chat/selection";
import { SelectionQuestion } from "../chat/SelectionQuestion";
import { MarkdownView } from "../markdown/MarkdownView";
import { DropdownSelect } from "../../ui/DropdownSelect";
import { IconButton } from "../../ui/IconButton";
import { CARD_ICONS, CardIcon, iconLabel } from "./icons";

export const HEADING_LIMIT = 160;
export const BODY_LIMIT = 12_000;

// The card edit the editor sends; null when the heading or the body is out of bounds.
export function cardEdit(card: Card, heading: string, icon: string, body: string | null): CardFields | null {
  const next = heading.trim();
  const changed = next !== stepLabel(card);
  const edit: CardFields = {
    title: changed ? next : card.title,
    layerTitle: changed && card.layerTitle ? next : (card.layerTitle ?? ""),
    layerIcon: icon,
    body: body ?? card.body,
  };
  if (next === "" || next.length > HEADING_LIMIT || edit.body.length > BODY_LIMIT) return null;
  return edit;
}

export function CardIconPicker({ value, onChange, iconOnly, disabled }: { value: string; onChange: (key: string) => void; iconOnly?: boolean; disabled?: boolean }) {
  const { t, language } = useLanguage();
  const options = useMemo(
    () => [
      ...(iconOnly ? [{ value: "", label: t("cardIconDefault"), icon: <CardIcon icon="layers" /> }] : []),
      ...CARD_ICONS.map((e) => ({ value: e.key, label: iconLabel(e, language), keywords: e.key, icon: <CardIcon icon={e.key} /> })),
    ],
    [iconOnly, language, t],
  );
  return <DropdownSelect className="card-icon-picker" label={t("cardIcon")} value={value} options={options} onChange={onChange} iconOnly={iconOnly} disabled={disabled} searchable />;
}

export interface MapCardProps {
  card: Card;
  root: boolean;
  stale: boolean;
  focused: boolean;
  // The body is rendered, opened by `reveal` (0–1) of its height; without it the card shows
  // its heading only. Both default to a whole body.
  shown?: boolean;
  reveal?: number;
  readOnly: boolean;
  busy: boolean;
  editing: boolean;
  canEdit: boolean;
  previous?: string | null;
  next?: string | null;
  explanations: readonly CardExplanation[];
  onCard: (id: string) => void;
  onEdit: (id: string) => void;
  onHistory: (id: string) => void;
  onSave: (id: string, edit: CardFields) => Promise<void>;
  onCancelEdit: () => void;
  onSource?: (id: string, index: number) => void;
  onWebSource?: (id: string, url: string) => void;
  // A model is connected (and the project may be changed by it).
  aiConnected?: boolean;
  // Opens the research of the card (a topic study, or the project's research on a new map).
  onResearch?: (id: string) => void;
  // Regenerates the card alone at once, or opens the regeneration dialog with its options.
  onRegenerate?: (id: string, withOptions: boolean) => void;
  // Offered on a writable project while no model is connected.
  onConnectAi?: () => void;
  // A question about a passage of the body; its failure is shown under the card.
  onQuestion?: (id: string, passage: { text: string; occurrence: number }, question: string) => Promise<void>;
  // The card's measured size, on every change: heading = 2 + its header, height = heading + body.
  onSize?: (id: string, size: { heading: number; height: number }) => void;
}

function pastePlain(e: ClipboardEvent<HTMLElement>) {
  e.preventDefault();
  const plain = e.clipboardData.getData("text/plain");
  document.execCommand("insertText", false, plain);
}

export function MapCard(props: MapCardProps) {
  const { t } = useLanguage();
  const { card, focused, editing } = props;
  const shown = props.shown ?? true;
  const reveal = Math.max(0, Math.min(1, props.reveal ?? 1));
  // Unfolded: the focused card's body nearly open; only then does the body take input.
  const unfolded = focused && shown && reveal >= 0.82;
  const [bodyHeight, setBodyHeight] = useState(0);
  const label = stepLabel(card);
  const area = useRef<HTMLDivElement>(null);
  const top = useRef<HTMLDivElement>(null);
  const onSize = useRef(props.onSize);
  onSize.current = props.onSize;
  const rendering = useRef<string>("");
  const [heading, setHeading] = useState(label);
  const [icon, setIcon] = useState(card.layerIcon ?? "");
  const [error, setError] = useState("");
  const shownBody = useRef<HTMLDivElement>(null);
  const [passage, setPassage] = useState<(SelectionPassage & { element: HTMLElement }) | null>(null);
  // The edited area's content is drawn once per body, so typing never meets a redraw.
  const editorBody = useMemo(
    () => <MarkdownView value={card.body} sources={card.sources} onCard={() => {}} onSource={() => {}} explanations={props.explanations} />,
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [card.body, editing],
  );

  useLayoutEffect(() => {
    if (!editing) return;
    setHeading(label);
    setIcon(card.layerIcon ?? "");
    setError("");
    rendering.current = area.current?.innerHTML ?? "";
    area.current?.focus({ preventScroll: true });
    // Only when editing starts.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [editing]);

  const measured = !!props.onSize;
  const opening = reveal < 1;
  useLayoutEffect(() => {
    const head = top.current;
    const body = (editing ? area : shownBody).current;
    if ((!measured && !opening) || !head || !body) return;
    const report = () => {
      const heading = 2 + head.offsetHeight;
      setBodyHeight(body.offsetHeight);
      onSize.current?.(card.id, { heading, height: heading + body.offsetHeight });
    };
    report();
    const observer = new ResizeObserver(report);
    observer.observe(head);
    observer.observe(body);
    return () => observer.disconnect();
  }, [measured, opening, card.id, editing, shown]);

  const save = async () => {
    if (props.busy) return;
    const el = area.current;
    let body: string | null = null;
    if (el && el.innerHTML !== rendering.current) {
      const { editedToMarkdown } = await import("./toMarkdown");
      body = editedToMarkdown(el);
    }
    const edit = cardEdit(card, heading, icon, body);
    if (!edit) {
      setError(t("cardEditValidation"));
      return;
    }
    setError("");
    try {
      await props.onSave(card.id, edit);
    } catch (failure) {
      setError(failureText(failure));
    }
  };

  const headingKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter" && !e.nativeEvent.isComposing) e.preventDefault();
  };

  const neighbour = (id: string | null | undefined, which: "previous" | "next") =>
    id ? (
      <IconButton
        label={t(which === "previous" ? "previousCard" : "nextCard")}
        tooltip={t(which === "previous" ? "previousOnRoute" : "nextOnRoute")}
        disabled={editing}
        onClick={() => props.onCard(id)}
      >
        {which === "previous" ? <ChevronLeft size={16} aria-hidden /> : <ChevronRight size={16} aria-hidden />}
      </IconButton>
    ) : null;

  const inert = !editing && !props.canEdit;
  const askable = unfolded && !editing && !props.busy && !!props.aiConnected && !!props.onQuestion;
  const takeSelection = () => {
    const el = shownBody.current;
    const found = askable && el ? selectionPassage(el) : null;
    if (found && el) setPassage({ ...found, element: el });
    return !!found;
  };
  const regenerate = !props.readOnly && !!props.aiConnected && !!props.onRegenerate;
  return (
    <article
      className={`map-card${focused ? " map-card-focused" : ""}${props.root ? " map-card-root" : ""}${editing ? " map-card-editing" : ""}`}
      data-card-id={card.id}
      aria-current={focused ? "true" : undefined}
      aria-labelledby={`card-title-${card.id}`}
      inert={inert || undefined}
      data-shown={shown ? "" : undefined}
      // A click anywhere on a card that is not focused activates it.
      onClickCapture={
        focused || editing
          ? undefined
          : (e) => {
              e.preventDefault();
              e.stopPropagation();
              props.onCard(card.id);
            }
      }
    >
      <div ref={top} className="map-card-heading">
        {editing ? (
          <>
            <CardIconPicker value={icon} onChange={setIcon} iconOnly disabled={props.busy} />
            <input
              id={`card-title-${card.id}`}
              className="map-card-title-field"
              aria-label={t("cardTitle")}
              value={heading}
              onChange={(e) => setHeading(e.target.value)}
              onKeyDown={headingKey}
            />
          </>
        ) : (
          <h3 className="map-card-title" id={`card-title-${card.id}`}>
            <button type="button" className="map-card-focus" onClick={() => props.onCard(card.id)}>
              <CardIcon icon={card.layerIcon} size={24} />
              <span>{label}</span>
            </button>
          </h3>
        )}
        {props.stale && (
          <span className="stale-mark" role="img" aria-label={t("cardSourcesChanged")} title={t("cardSourcesOrDependenciesChanged")}>
            <TriangleAlert size={16} aria-hidden />
          </span>
        )}
      </div>
      {/* Keyed apart: typing changes the editor's nodes behind React's back, so the shown body is
          drawn afresh after an edit rather than patched into nodes that are no longer there. */}
      {(shown || editing) && (
        <div
          className="map-card-reveal"
          inert={(!unfolded && !editing) || undefined}
          style={opening ? { height: reveal * bodyHeight, opacity: Math.min(1, 5 * reveal), overflow: "hidden" } : undefined}
        >
          {editing ? (
            <div
              key="editor"
              ref={area}
              className="map-card-body card-markdown map-card-editor"
              contentEditable
              suppressContentEditableWarning
              role="textbox"
              aria-multiline="true"
              aria-label={t("cardText")}
              onPaste={pastePlain}
              onDrop={(e) => e.preventDefault()}
              onClickCapture={(e) => {
                if ((e.target as HTMLElement).closest("a, [role=link]")) e.preventDefault();
              }}
            >
              {editorBody}
            </div>
          ) : (
            <div
              key="body"
              ref={shownBody}
              className="map-card-body card-markdown"
              data-question-selectable={askable ? "true" : undefined}
              // Pressing on an unfolded card's text selects it instead of panning the canvas.
              onPointerDown={unfolded ? (e) => e.button === 0 && e.stopPropagation() : undefined}
              onMouseUp={askable ? () => void takeSelection() : undefined}
              onKeyUp={askable ? (e) => e.shiftKey && takeSelection() : undefined}
              onContextMenu={
                askable
                  ? (e) => {
                      if (passage || !takeSelection()) return;
                      e.preventDefault();
                      e.stopPropagation();
                    }
                  : undefined
              }
            >
              <MarkdownView
                value={card.body}
                onCard={props.onCard}
                sources={card.sources}
                explanations={props.explanations}
                onSource={props.onSource ? (i) => props.onSource?.(card.id, i) : undefined}
                onWebSource={props.onWebSource ? (u) => props.onWebSource?.(card.id, u) : undefined}
              />
            </div>
          )}
        </div>
      )}
      {error && (
        <p className="map-card-error" role="alert">
          {error}
        </p>
      )}
      {focused && shown && (
        <div className="map-card-actions" inert={!unfolded || undefined}>
          {editing ? (
            <>
              <button type="button" className="button button-primary" disabled={props.busy} onClick={() => void save()}>
                <Check size={16} aria-hidden />
                {t("saveCard")}
              </button>
              <button type="button" className="button" onClick={props.onCancelEdit}>
                <X size={16} aria-hidden />
                {t("cancelChanges")}
              </button>
            </>
          ) : (
            <>
              {!props.readOnly && props.aiConnected && props.onResearch && (
                <IconButton
                  label={t("research")}
                  className="map-card-research"
                  disabled={props.busy || !props.canEdit}
                  onClick={() => props.onResearch?.(card.id)}
                >
                  <Telescope size={16} aria-hidden />
                </IconButton>
              )}
              {!props.readOnly && !props.aiConnected && props.onConnectAi && (
                <button type="button" className="button" onClick={props.onConnectAi}>
                  <Sparkles size={16} aria-hidden />
                  {t("connectAi")}
                </button>
              )}
              {regenerate && (
                <>
                  <button
                    type="button"
                    className="button"
                    title={t("rightClickOptions")}
                    disabled={props.busy || !props.canEdit}
                    onClick={() => props.onRegenerate?.(card.id, false)}
                    onContextMenu={(e) => {
                      e.preventDefault();
                      e.stopPropagation();
                      if (!props.busy && props.canEdit) props.onRegenerate?.(card.id, true);
                    }}
                  >
                    <RefreshCw size={16} aria-hidden />
                    {t("regenerate")}
                  </button>
                  <IconButton
                    label={t("regenerationOptions")}
                    disabled={props.busy || !props.canEdit}
                    onClick={() => props.onRegenerate?.(card.id, true)}
                  >
                    <SlidersHorizontal size={16} aria-hidden />
                  </IconButton>
                </>
              )}
              {!props.readOnly && (
                <IconButton
                  label={t("editCard")}
                  className="map-card-edit"
                  disabled={props.busy || !props.canEdit}
                  onClick={() => props.onEdit(card.id)}
                >
                  <Pencil size={16} aria-hidden />
                </IconButton>
              )}
              <IconButton
                label={t("historyCardTitle")}
                onClick={() => props.onHistory(card.id)}
              >
                <ClockFading size={16} aria-hidden />
              </IconButton>
            </>
          )}
          <span className="map-card-neighbours">
            {neighbour(props.previous, "previous")}
            {neighbour(props.next, "next")}
          </span>
        </div>
      )}
      {passage && askable && (
        <SelectionQuestion
          range={passage.range}
          textElement={passage.element}
          clipboard={passage.clipboard}
          onClose={() => setPassage(null)}
          onAsk={(question) => {
            setError("");
            props
              .onQuestion?.(card.id, { text: passage.text, occurrence: passage.occurrence }, question ?? t("explainSelection"))
              .catch((failure) => setError(failureText(failure)));
          }}
        />
      )}
    </article>
  );
}
