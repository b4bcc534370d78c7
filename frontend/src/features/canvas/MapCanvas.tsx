// The map as a canvas: every card at its place on an unbounded plane, the tree, sequence and
// related lines on a drawing surface, the relations as curves; panning, zooming, focusing,
// selecting cards and branches, and direct editing of the diagram (moving, creating, connecting
// and deleting cards) through edit_diagram.

import { useCallback, useMemo, useRef, useState, type MutableRefObject } from "react";
import type { CardFields, DiagramEdit, StoredProject } from "../../api";
import { useLanguage } from "../../i18n";
import { isBlankCanvas } from "../../state/mapTests";
import { mapGraph, stepLabel } from "../../state/mapGraph";
import {
  CARD_WIDTH,
  DEFAULT_HEIGHT,
  clampCoordinate,
  estimateCardSize,
  layoutBranch,
  layoutMap,
  relinkMovedConnections,
  type Point,
} from "../../state/layout/layout";
import { fitScale, viewMetrics, zoomLimits } from "./draw";
import { EMPTY_SELECTION, branchOf, type Selection } from "./selection";
import { fitHeights } from "./unfold";
import { fullHeights, layoutNeighbours, resolveCards } from "./placement";
import { VISUAL } from "./visual";
import { RelationsLayer } from "./RelationsLayer";
import { previewPath, type Tool } from "./pickMode";
import { useCamera } from "./useCamera";
import { useCanvasKeys } from "./canvasKeys";
import { useCardClicks } from "./useCardClicks";
import { useFocus } from "./useFocus";
import { createPoint, useNavigation, type CanvasNavigation } from "./useNavigation";
import { useViewFollow } from "./useViewFollow";
import { useScene } from "./useScene";
import { useGestures } from "./useGestures";
import { useCanvasSize, useCardSizes, useShiftHeld, useStableHandlers } from "./viewHooks";
import { CanvasCardElement, type CardActions, type CardContext } from "./CanvasCardElement";
import { CanvasTools, type ToolContext } from "./CanvasTools";
import { useFrameSlot, type FrameSlot } from "../shell/workspaceParts";
import "./canvas.css";

export { VISUAL };

export interface MapCanvasProps {
  project: StoredProject;
  activeId: string | null;
  busy: boolean;
  readOnly: boolean;
  preset: number;
  reset: number;
  onCard: (id: string) => void;
  editingId?: string | null;
  onEdit?: (id: string) => void;
  onHistory?: (id: string) => void;
  onSave?: (id: string, edit: CardFields) => Promise<void>;
  onCancelEdit?: () => void;
  // Passed on to the cards.
  aiConnected?: boolean;
  onRegenerate?: (id: string, withOptions: boolean) => void;
  onResearch?: (id: string) => void;
  onConnectAi?: () => void;
  onQuestion?: (id: string, passage: { text: string; occurrence: number }, question: string) => Promise<void>;
  onSource?: (id: string, index: number) => void;
  onWebSource?: (id: string, url: string) => void;
  // Given only when the project may be edited; rejects with the back end's error text.
  onDiagramEdit?: (edit: DiagramEdit) => Promise<void>;
  // The selection the frame holds; without it nothing can be selected.
  selection?: Selection & { change: (next: Selection) => void };
  // Every card unfolds (outside the compact overview), and the whole map is fitted whole.
  expandAll?: boolean;
  // The map footer: a focused card or the fitted map stays above its top.
  toolbar?: FrameSlot | null;
  navigationRef?: MutableRefObject<CanvasNavigation | null>;
  // Given only while the card search is available: the link-target banner opens it.
  onFindCard?: () => void;
  // Asked once when a project is first shown: the view it was left with, if any.
  takeRestoredView?: () => { center: Point; scale: number } | null;
}

export type { CanvasNavigation };

export function MapCanvas(props: MapCanvasProps) {
  const { project: stored, activeId, busy, readOnly, preset, reset, onCard, onDiagramEdit, selection, toolbar } = props;
  const expandAll = props.expandAll ?? true;
  const { t } = useLanguage();
  const project = stored.project;
  const host = useRef<HTMLDivElement>(null);
  const surface = useRef<HTMLCanvasElement>(null);
  const size = useCanvasSize(host, useFrameSlot(toolbar));
  const shiftHeld = useShiftHeld();
  const [dragPosition, setDragPosition] = useState<{ id: string; position: Point } | null>(null);
  const lastPan = useRef(0);
  const [tool, setTool] = useState<Tool>(null);
  const [error, setError] = useState<string | null>(null);
  const blank = isBlankCanvas(project);
  const stale = useMemo(() => new Set(stored.stale), [stored.stale]);
  const editable = !!onDiagramEdit && !readOnly && !busy && !props.editingId;
  const selecting = !!selection && !busy && !props.editingId && !tool && !blank;
  const selected = useMemo(() => new Set(selection?.ids ?? []), [selection?.ids]);

  const graph = useMemo(() => mapGraph(project), [project]);
  const byId = useMemo(() => new Map(project.cards.map((c) => [c.id, c])), [project]);
  const collapsed = useMemo(() => new Map(project.cards.map((c) => [c.id, estimateCardSize(c).heading])), [project]);
  const { measured, onSize } = useCardSizes();
  // A card's full height and heading: as measured once it has been drawn, else estimated.
  const full = useMemo(() => fullHeights(project.cards, measured), [project, measured]);
  const headings = useMemo(() => new Map(project.cards.map((c) => [c.id, measured.get(c.id)?.heading ?? collapsed.get(c.id)!])), [project, collapsed, measured]);
  const fitBox = useMemo(() => fitHeights(expandAll, full), [expandAll, full]);
  // Placement follows the full heights: a card that measures taller than its estimate pushes
  // the cards below it away. The layout does not depend on a dragged card; only the resolution
  // of places does.
  const layout = useMemo(() => layoutMap(project, graph, full, preset), [project, graph, full, preset]);
  const positions = useMemo(() => resolveCards(project, layout, full, dragPosition), [project, layout, full, dragPosition]);
  const connections = useMemo(() => relinkMovedConnections(layout.connections, layout.positions, positions, collapsed), [layout, positions, collapsed]);
  const neighbours = useMemo(() => layoutNeighbours(project.cards, connections), [project, connections]);

  const view = useMemo(() => viewMetrics(size.width, size.height, size.footerTop), [size]);

  // The camera: placed at once or gliding towards a target, with the background grid's parallax.
  const { camera, cameraRef, grid, moving, place, glide, heading, shiftCamera } = useCamera(size);

  const fitWhole = useCallback(
    (now = false) => {
      if (size.width === 0) return;
      if (positions.size === 0) return;
      (now ? place : glide)(fitScale(positions, fitBox, view));
    },
    [positions, fitBox, size, view, place, glide],
  );

  const { focusedId, setFocusedId, setFraming, unfocus, select, activate } = useFocus({ host, activeId, onCard, measured, positions, size, view, glide, lastPan });
  useViewFollow({
    project, blank, activeId, focusedId, editingId: props.editingId, positions, size, reset, dragging: !!dragPosition,
    takeRestoredView: props.takeRestoredView, fitWhole, place, shiftCamera, setFocusedId, setFraming, unfocus,
  });
  const showWhole = () => {
    unfocus();
    fitWhole();
  };

  const toWorld = (sx: number, sy: number): Point => ({
    x: clampCoordinate((sx - camera.x) / camera.scale),
    y: clampCoordinate((sy - camera.y) / camera.scale),
  });

  const localPoint = (e: { clientX: number; clientY: number }): Point => {
    const r = host.current!.getBoundingClientRect();
    return { x: e.clientX - r.left, y: e.clientY - r.top };
  };

  // A pointer that is no longer down cannot be captured; the gesture goes on without it.
  const capture = (pointer: number) => {
    try {
      host.current?.setPointerCapture?.(pointer);
    } catch {
      // not capturable
    }
  };

  // ---- panning and zooming ----
  const wholeScale = useMemo(() => (size.width && positions.size ? fitScale(positions, fitBox, view).scale : 1), [positions, fitBox, size, view]);
  const clampScale = (scale: number) => {
    const { min, max } = zoomLimits(wholeScale, size.width);
    return Math.max(min, Math.min(max, scale));
  };
  const zoomAbout = (factor: number, at: Point) => {
    if (props.editingId) return;
    const c = heading();
    const scale = clampScale(c.scale * factor);
    if (scale === c.scale) return;
    unfocus();
    glide({ scale, x: at.x - ((at.x - c.x) * scale) / c.scale, y: at.y - ((at.y - c.y) * scale) / c.scale });
  };

  // The screen rectangle of a placed card at its visible height.
  const screenRect = (id: string) => {
    const p = positions.get(id);
    if (!p) return null;
    const c = cameraRef.current;
    const h = visibleH.get(id) ?? DEFAULT_HEIGHT;
    return { id, x: c.x + p.x * c.scale, y: c.y + p.y * c.scale, width: CARD_WIDTH * c.scale, height: h * c.scale };
  };

  const { changeSelection, branchSelect, startPick, chooseTarget, pickPointer, openMenu, cardClick, cardKey, contextMenu } = useCardClicks({
    tool, setTool, setError, busy, editable, selecting, selection, graph, unfocus, localPoint, screenRect,
  });

  const { area, areaRef, cancelArea, pointerDown, pointerMove, pointerUp, pointerCancel, gripDown } = useGestures({
    host, size, cameraRef, place, clampScale, zoomAbout, unfocus, activate, editingId: props.editingId, editable, selecting, selection,
    changeSelection, graph, positions, screenRect, localPoint, capture, tool, setTool, pickPointer, setError, setDragPosition, onDiagramEdit, lastPan,
  });

  const onKey = useCanvasKeys({
    host,
    state: () => ({ activeId, focusedId, tool, busy, editing: !!props.editingId, editable, selecting, selected: selection?.ids.length ?? 0, areaSelecting: !!areaRef.current }),
    openMenu: (card, at) => openMenu(card, localPoint(at)),
    branchSelect,
    closeTool: () => setTool(null),
    cancelArea,
    clearSelection: () => changeSelection(EMPTY_SELECTION),
    showWhole,
    zoom: (factor) => zoomAbout(factor, { x: size.width / 2, y: size.height / 2 }),
    pan: (by) => {
      unfocus();
      const c = heading();
      glide({ ...c, x: c.x + by.x, y: c.y + by.y });
    },
  });

  const openCreate = () => {
    const point = createPoint(size, camera, positions, blank);
    setTool({ kind: "create", point, position: toWorld(point.x, point.y) });
  };

  useNavigation({
    navigationRef: props.navigationRef, host, size, view, cameraRef, positions, fitBox, neighbours, focusedId, editingId: props.editingId, tool,
    layoutBranch: (root, ids, branchPreset) => layoutBranch(project, graph, positions, full, root, ids, branchPreset),
    openCreate, showWhole, unfocus, select, place, glide, screenRect, chooseTarget,
  });

  const editingId = props.editingId ?? null;
  const { compact, reveals, visibleH, paths, elements, shade, inFocus, stack } = useScene({
    surface, project, graph, byId, positions, connections, headings, full, camera, size, blank, expandAll, focusedId, editingId,
    draggedId: dragPosition?.id ?? null,
  });

  const deleting = tool?.kind === "delete" ? project.cards.find((c) => c.id === tool.cardId) : undefined;
  const headingOf = (id: string) => {
    const card = byId.get(id);
    return card ? stepLabel(card) : id;
  };
  const relationsEditable = editable && tool?.kind !== "pick";
  const picking = tool?.kind === "pick" ? tool : null;

  // The preview of a connection being drawn: from the source's side facing the target card (or
  // the pointer) to the target's facing side (or the pointer).
  const pickSource = picking?.point ? screenRect(picking.from) : null;
  const preview = picking?.point && pickSource ? previewPath(pickSource, picking.target ? screenRect(picking.target) : null, picking.point) : null;

  // What the open tool and the banners draw with.
  const toolContext: ToolContext = {
    tool,
    setTool,
    picking,
    headingOf,
    onFindCard: props.onFindCard,
    blank,
    creatable: blank && !!onDiagramEdit && !readOnly && !tool,
    busy,
    createLeft: Math.max(12, (size.width - CARD_WIDTH * camera.scale) / 2),
    width: size.width,
    height: size.height,
    openCreate,
    error,
    setError,
    branchSelectable: (id) => branchOf(graph, id).length > 1 && !!selection,
    startPick,
    branchSelect,
    onEditCard: (id) => {
      if (id !== activeId) onCard(id);
      props.onEdit?.(id);
    },
    toWorld,
    onDiagramEdit,
    project,
    deleting,
  };
  // What every card element draws with, the same while none of it changes: a pan draws the
  // canvas again on every frame, and no card element with it.
  const cardActions = useStableHandlers<CardActions>({
    cardClick,
    cardKey,
    activate,
    onSize,
    gripDown,
    startPick,
    openMenu,
    localPoint,
    onDelete: (id) => setTool({ kind: "delete", cardId: id }),
  });
  const draggedId = dragPosition?.id ?? null;
  const toolOpen = !!tool;
  const cardContext = useMemo<CardContext>(
    () => ({ activeId, selected, picking, draggedId, focusedId, scale: camera.scale, project, stale, inFocus, readOnly, busy, card: props, neighbours, editable, toolOpen, actions: cardActions }),
    [activeId, selected, picking, draggedId, focusedId, camera.scale, project, stale, inFocus, readOnly, busy, props, neighbours, editable, toolOpen, cardActions],
  );

  return (
    <div
      ref={host}
      className={`map-canvas map-board${picking ? " map-canvas-picking" : ""}${area ? " map-canvas-area" : ""}`}
      role="application"
      aria-label={t("mapCanvas")}
      aria-roledescription={t("mapCanvas")}
      aria-description={selecting ? t("mapSelectionHint") : undefined}
      tabIndex={0}
      data-scale={camera.scale.toFixed(4)}
      data-moving={moving || undefined}
      data-overview={compact ? "compact" : undefined}
      data-focused={focusedId ?? undefined}
      data-in-focus={inFocus || undefined}
      data-shift={shiftHeld || undefined}
      onPointerDown={pointerDown}
      onPointerMove={pointerMove}
      onPointerUp={pointerUp}
      onPointerCancel={pointerCancel}
      onKeyDown={onKey}
      onContextMenu={contextMenu}
    >
      {/* The grid's offset is set on the grid alone: on the canvas it would be inherited by every
          card element and restyle them all on every frame of a pan. */}
      <div className="map-canvas-grid" aria-hidden style={{ ["--grid-offset-x" as string]: `${grid.x}px`, ["--grid-offset-y" as string]: `${grid.y}px` }} />
      <canvas ref={surface} className="map-canvas-surface" aria-hidden />
      <RelationsLayer
        relations={paths.diagramPaths}
        camera={camera}
        width={size.width}
        height={size.height}
        editable={relationsEditable}
        headingOf={headingOf}
        preview={preview}
        onOpen={(from, to, point) => setTool({ kind: "link", from, to, point })}
      />
      <div className="map-canvas-world" style={{ transform: `translate(${camera.x}px, ${camera.y}px) scale(${camera.scale})` }}>
      <div
        className="canvas-focus-shade"
        aria-hidden
        style={{
          left: -camera.x / camera.scale,
          top: -camera.y / camera.scale,
          width: size.width / camera.scale,
          height: size.height / camera.scale,
          zIndex: stack.shade,
          opacity: shade,
          background: `color-mix(in srgb, var(--theme-shade, #0d0a12) ${VISUAL.focusShadeOpacity * 100}%, transparent)`,
          backdropFilter: shade > 0 ? `blur(${(shade * VISUAL.focusBlurPx) / camera.scale}px)` : undefined,
        }}
      />
      {elements.map(({ card, at, h }) => (
        <CanvasCardElement key={card.id} card={card} at={at} h={h} z={stack.z.get(card.id)} shown={reveals.has(card.id)} reveal={reveals.get(card.id) ?? 0} c={cardContext} />
      ))}
      </div>
      {area && (
        <div
          className="canvas-area"
          aria-hidden
          style={{
            left: Math.min(area.start.x, area.end.x),
            top: Math.min(area.start.y, area.end.y),
            width: Math.abs(area.end.x - area.start.x),
            height: Math.abs(area.end.y - area.start.y),
          }}
        />
      )}
      <CanvasTools c={toolContext} />
    </div>
  );
}
