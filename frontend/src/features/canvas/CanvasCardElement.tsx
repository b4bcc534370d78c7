// One card on the canvas: the map card at its place, scaled with the camera, its selection mark,
// the outlines of picking a link target and, where the diagram may be edited, its tool bar (grip,
// connect, menu, delete).

import { Check, Ellipsis, GripVertical, Spline, Trash2 } from "lucide-react";
import { memo, type KeyboardEvent, type MouseEvent, type PointerEvent as ReactPointerEvent } from "react";
import type { Card, Project } from "../../api";
import { useLanguage } from "../../i18n";
import type { Point } from "../../state/layout/layout";
import { explanationsOf, stepLabel } from "../../state/mapGraph";
import { MapCard } from "../cards/MapCard";
import type { MapCanvasProps } from "./MapCanvas";
import type { Neighbours, CardSize } from "./placement";
import type { LinkChoice } from "./DiagramLinkForm";

const NO_EXPLANATIONS: never[] = [];

// What a card element does on the user's actions.
export interface CardActions {
  cardClick: (e: MouseEvent, id: string) => void;
  cardKey: (e: KeyboardEvent, id: string) => void;
  activate: (id: string) => void;
  onSize: (id: string, size: CardSize) => void;
  gripDown: (e: ReactPointerEvent, id: string) => void;
  startPick: (from: string, defaults?: LinkChoice, draft?: LinkChoice) => void;
  openMenu: (cardId: string | undefined, point: Point) => void;
  localPoint: (e: { clientX: number; clientY: number }) => Point;
  onDelete: (id: string) => void;
}

// What every card element draws with; the same object while none of it changes, so that
// panning draws no card element again.
export interface CardContext {
  activeId: string | null;
  selected: ReadonlySet<string>;
  picking: { from: string; target?: string } | null;
  draggedId: string | null;
  focusedId: string | null;
  scale: number;
  project: Project;
  stale: ReadonlySet<string>;
  inFocus: boolean;
  readOnly: boolean;
  busy: boolean;
  // The callbacks and flags the canvas passes on to its cards.
  card: MapCanvasProps;
  neighbours: ReadonlyMap<string, Neighbours>;
  editable: boolean;
  toolOpen: boolean;
  actions: CardActions;
}

export interface CardElementProps {
  card: Card;
  at: Point;
  h: number;
  z: number | undefined;
  // Unfolded (its body drawn), and how far.
  shown: boolean;
  reveal: number;
  c: CardContext;
}

// Drawn again only when its own props change.
export const CanvasCardElement = memo(function CanvasCardElement({ card, at, h, z, shown, reveal, c }: CardElementProps) {
  const { t } = useLanguage();
  const { activeId, selected, picking, draggedId, focusedId, scale, project, stale, inFocus, readOnly, busy, card: cardProps, neighbours, editable, toolOpen } = c;
  const { cardClick, cardKey, activate, onSize, gripDown, startPick, openMenu, localPoint, onDelete } = c.actions;
  const label = stepLabel(card);
  const active = card.id === activeId;
  const isSelected = selected.has(card.id);
  const pickClass = picking ? (card.id === picking.from ? " canvas-card-pick-source" : card.id === picking.target ? " canvas-card-pick-target" : " canvas-card-pick-candidate") : "";
  return (
    <article
      className={`canvas-card${active ? " canvas-card-active" : ""}${draggedId === card.id ? " canvas-card-dragged" : ""}${isSelected ? " canvas-card-selected" : ""}${pickClass}`}
      data-card-id={card.id}
      data-selected={isSelected || undefined}
      data-focused={card.id === focusedId || undefined}
      style={{
        zIndex: z,
        left: at.x,
        top: at.y,
        minHeight: h,
        ["--diagram-control-scale" as string]: Math.min(3, 1 / scale),
      }}
      onClickCapture={(e) => cardClick(e, card.id)}
      onKeyDownCapture={(e) => cardKey(e, card.id)}
    >
      {isSelected && (
        <span className="canvas-card-check" aria-hidden>
          <Check size={16} />
        </span>
      )}
      <MapCard
        card={card}
        root={card.id === project.rootCardId}
        stale={stale.has(card.id)}
        focused={card.id === focusedId && inFocus}
        shown={shown}
        reveal={reveal}
        readOnly={readOnly}
        busy={busy}
        editing={card.id === (cardProps.editingId ?? null)}
        canEdit={(cardProps.editingId ?? null) === null}
        previous={card.id === focusedId ? neighbours.get(card.id)?.previous : null}
        next={card.id === focusedId ? neighbours.get(card.id)?.next : null}
        explanations={active ? explanationsOf(project, card.id) : NO_EXPLANATIONS}
        onCard={activate}
        onSize={onSize}
        onEdit={cardProps.onEdit ?? (() => {})}
        onHistory={cardProps.onHistory ?? (() => {})}
        onSave={cardProps.onSave ?? (async () => {})}
        onCancelEdit={cardProps.onCancelEdit ?? (() => {})}
        aiConnected={cardProps.aiConnected}
        onRegenerate={cardProps.onRegenerate}
        onResearch={cardProps.onResearch}
        onConnectAi={cardProps.onConnectAi}
        onQuestion={cardProps.onQuestion}
        onSource={cardProps.onSource}
        onWebSource={cardProps.onWebSource}
      />
      {editable && (!toolOpen || draggedId === card.id) && (
        <div className="canvas-card-tools">
          <span
            className="canvas-card-grip"
            role="button"
            tabIndex={-1}
            aria-label={t("diagramMoveCard")}
            title={t("diagramMoveCard")}
            onPointerDown={(e) => gripDown(e, card.id)}
          >
            <GripVertical size={16} aria-hidden />
          </span>
          <button type="button" className="canvas-card-tool" aria-label={`${label} · ${t("diagramConnectCard")}`} title={t("diagramConnectCard")} onClick={() => startPick(card.id)}>
            <Spline size={15} aria-hidden />
          </button>
          <button
            type="button"
            className="canvas-card-tool canvas-card-actions"
            aria-label={`${label} · ${t("actions")}`}
            title={label}
            onClick={(e) => {
              const r = e.currentTarget.getBoundingClientRect();
              openMenu(card.id, localPoint({ clientX: r.left, clientY: r.bottom + 4 }));
            }}
          >
            <Ellipsis size={15} aria-hidden />
          </button>
          <button type="button" className="canvas-card-tool" aria-label={`${label} · ${t("diagramDeleteCard")}`} title={t("diagramDeleteCard")} onClick={() => onDelete(card.id)}>
            <Trash2 size={15} aria-hidden />
          </button>
        </div>
      )}
    </article>
  );
});
