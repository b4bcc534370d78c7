// The open tool of the diagram and the banners over the canvas: the link-target banner while
// picking, the first card's button on a blank canvas, the error banner of a failed drag, the card
// or canvas menu, the link form, the new-card form and the delete confirmation.

import { Plus } from "lucide-react";
import type { DiagramEdit, Project } from "../../api";
import { useLanguage } from "../../i18n";
import type { Point } from "../../state/layout/layout";
import { stepLabel } from "../../state/mapGraph";
import { CardForm, DeleteDialog } from "./CanvasForms";
import { DiagramLinkForm, type LinkChoice } from "./DiagramLinkForm";
import { CardMenu } from "./panels";
import type { Tool } from "./pickMode";
import { pairRelation } from "./selection";

export interface ToolContext {
  tool: Tool;
  setTool: (tool: Tool) => void;
  picking: { from: string } | null;
  headingOf: (id: string) => string;
  onFindCard: (() => void) | undefined;
  blank: boolean;
  // The blank canvas's button for its first card is offered, at this left edge.
  creatable: boolean;
  createLeft: number;
  busy: boolean;
  width: number;
  height: number;
  openCreate: () => void;
  error: string | null;
  setError: (error: string | null) => void;
  branchSelectable: (id: string) => boolean;
  startPick: (from: string, defaults?: LinkChoice, draft?: LinkChoice) => void;
  branchSelect: (id: string, add: boolean) => void;
  onEditCard: (id: string) => void;
  toWorld: (x: number, y: number) => Point;
  onDiagramEdit: ((edit: DiagramEdit) => Promise<void>) | undefined;
  project: Project;
  deleting: Project["cards"][number] | undefined;
}

export function CanvasTools({ c }: { c: ToolContext }) {
  const { t } = useLanguage();
  const { tool, setTool, picking, headingOf, onFindCard, blank, creatable, createLeft, busy, width, height, openCreate, error, setError, branchSelectable, startPick, branchSelect, onEditCard, toWorld, onDiagramEdit, project, deleting } = c;
  const has = (id: string) => project.cards.some((card) => card.id === id);
  return (
    <>
      {picking && (
        <div className="canvas-pick-banner" role="status" onPointerDown={(e) => e.stopPropagation()}>
          <span>{t("diagramSelectTarget", headingOf(picking.from))}</span>
          {onFindCard && (
            <button type="button" className="button" onClick={onFindCard}>
              {t("diagramFindTarget")}
            </button>
          )}
          <button type="button" className="button" onClick={() => setTool(null)}>
            {t("cancel")}
          </button>
        </div>
      )}
      {creatable && (
        <button
          type="button"
          className="button button-primary canvas-create-blank"
          style={{ left: createLeft, top: 0.44 * height }}
          disabled={busy}
          onClick={openCreate}
        >
          <Plus size={16} aria-hidden />
          {t("diagramCreateCard")}
        </button>
      )}
      {error && (
        <div className="canvas-error" role="alert">
          <span>{error}</span>
          <button type="button" className="icon-button" aria-label={t("close")} onClick={() => setError(null)}>
            ×
          </button>
        </div>
      )}
      {tool?.kind === "menu" && (
        <CardMenu
          title={tool.cardId ? headingOf(tool.cardId) : t("mapCanvas")}
          point={tool.point}
          width={width}
          height={height}
          card={tool.cardId ? { hasBranch: branchSelectable(tool.cardId) } : undefined}
          onConnect={() => tool.cardId && startPick(tool.cardId)}
          onSelectBranch={(add) => {
            setTool(null);
            if (tool.cardId) branchSelect(tool.cardId, add);
          }}
          onEdit={() => {
            setTool(null);
            if (tool.cardId) onEditCard(tool.cardId);
          }}
          onDelete={() => tool.cardId && setTool({ kind: "delete", cardId: tool.cardId })}
          onCreate={() => setTool({ kind: "create", point: tool.point, position: toWorld(tool.point.x, tool.point.y) })}
          onClose={() => setTool(null)}
        />
      )}
      {tool?.kind === "link" && onDiagramEdit && has(tool.from) && has(tool.to) && (
        <DiagramLinkForm
          key={`${tool.from}>${tool.to}`}
          fromLabel={headingOf(tool.from)}
          toLabel={headingOf(tool.to)}
          existing={pairRelation(project.cards, tool.from, tool.to)}
          defaults={tool.defaults}
          draft={tool.draft}
          point={tool.point}
          width={width}
          height={height}
          onCancel={() => setTool(null)}
          onChangeTarget={(draft) => startPick(tool.from, tool.defaults, draft)}
          onSave={async (relation, again) => {
            await onDiagramEdit({ relations: [{ fromId: tool.from, toId: tool.to, kind: relation.kind, direction: relation.direction, label: relation.label }] });
            if (again && relation.kind) startPick(tool.from, { kind: relation.kind, direction: relation.direction });
            else setTool(null);
          }}
        />
      )}
      {tool?.kind === "create" && onDiagramEdit && (
        <CardForm
          point={tool.point}
          width={width}
          height={height}
          onCancel={() => setTool(null)}
          onSubmit={async (title, icon) => {
            const id = blank ? project.rootCardId : `card-${crypto.randomUUID()}`;
            await onDiagramEdit({ cards: [{ id, title, icon, position: tool.position }] });
            setTool(null);
          }}
        />
      )}
      {deleting && onDiagramEdit && (
        <DeleteDialog
          heading={stepLabel(deleting)}
          onCancel={() => setTool(null)}
          onConfirm={async () => {
            await onDiagramEdit({ removeIds: [deleting.id] });
            setTool(null);
          }}
        />
      )}
    </>
  );
}
