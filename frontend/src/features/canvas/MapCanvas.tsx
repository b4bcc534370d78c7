// The map as a canvas: every card at its place on an unbounded plane, the tree, sequence and
// related lines on a drawing surface, the relations as curves; panning, zooming, focusing,
// selecting cards and branches, and direct editing of the diagram (moving, creating, connecting
// and deleting cards) through edit_diagram.

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type MutableRefObject, type PointerEvent as ReactPointerEvent } from "react";
import type { Card, CardFields, DiagramEdit, StoredProject } from "../../api";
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
import { mapPaths, relatedPairs } from "../../state/layout/routing";
import { drawLines, fitScale, frameCard, viewMetrics, zoomLimits } from "./draw";
import type { LinkChoice } from "./DiagramLinkForm";
import { EMPTY_SELECTION, branchOf, selectBranch, toggleCard, type Selection } from "./selection";
import { shadeStrength, useReveal } from "./reveal";
import { fitHeights, stacking, unfoldedCards, visibleHeights } from "./unfold";
import { firstView, fullHeights, layoutNeighbours, resolveCards, type CardSize } from "./placement";
import { VISUAL } from "./visual";
import { RelationsLayer } from "./RelationsLayer";
import { previewPath, type Tool } from "./pickMode";
import { useCamera } from "./useCamera";
import { useGestures } from "./useGestures";
import { useCanvasSize, useCardSizes, useShiftHeld } from "./viewHooks";
import { CanvasCardElement, type CardContext } from "./CanvasCardElement";
import { CanvasTools, type ToolContext } from "./CanvasTools";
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
  toolbar?: HTMLElement | null;
  navigationRef?: MutableRefObject<CanvasNavigation | null>;
  // Given only while the card search is available: the link-target banner opens it.
  onFindCard?: () => void;
  // Asked once when a project is first shown: the view it was left with, if any.
  takeRestoredView?: () => { center: Point; scale: number } | null;
}

// What the views around the canvas call on it.
export interface CanvasNavigation {
  // New places for a branch laid out in a preset, from the current places and heights; null
  // when there is no room.
  layoutBranch: (root: string, ids: readonly string[], preset: number) => Map<string, Point> | null;
  // Shows exactly these cards (once the project in hand has them placed).
  fitBranch: (ids: readonly string[]) => void;
  addCard: () => void;
  showWhole: () => void;
  // The world point at the canvas centre and the scale of the current camera.
  view: () => { center: Point; scale: number };
  focusedCard: () => string | null;
  // Activates the focused card's previous ("back") or next neighbour along the lines; false
  // when there is no focused card or no such neighbour.
  stepCard: (direction: "back" | "forward") => boolean;
  // Focuses the card; while a link target is picked, brings it into view and chooses it.
  focusCard: (id: string) => void;
  // Where the card search may look: null while a card is edited or a tool other than picking a
  // link target is open; else the card to leave out (the link's source while picking).
  searchScope: () => { exclude: string | null } | null;
}


const inField = (el: Element | null) => !!el?.closest("input, textarea, select, [contenteditable='true'], .canvas-panel");

export function MapCanvas(props: MapCanvasProps) {
  const { project: stored, activeId, busy, readOnly, preset, reset, onCard, onDiagramEdit, selection, toolbar } = props;
  const expandAll = props.expandAll ?? true;
  const { t } = useLanguage();
  const project = stored.project;
  const host = useRef<HTMLDivElement>(null);
  const surface = useRef<HTMLCanvasElement>(null);
  const size = useCanvasSize(host, toolbar);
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

  // The focused card, framed once its measured size is known and again whenever that size or
  // the canvas size changes while it is framed.
  const [focusedId, setFocusedId] = useState<string | null>(null);
  const [framing, setFraming] = useState<string | null>(null);
  const unfocus = () => {
    setFocusedId(null);
    setFraming(null);
  };
  const focus = (id: string) => {
    setFocusedId(id);
    setFraming(id);
  };
  const framedHeight = framing ? measured.get(framing)?.height : undefined;
  const framedAt = framing ? positions.get(framing) : undefined;
  useEffect(() => {
    if (!framing || framedHeight === undefined || !framedAt || size.width === 0) return;
    glide(frameCard(framedAt, framedHeight, view, VISUAL.desktopFocusWidthPx));
  }, [framing, framedHeight, framedAt, size, view, glide]);
  // A new active card (from the reading trail, the card search, the selection panel) is focused.
  const lastActive = useRef(activeId);
  useEffect(() => {
    if (lastActive.current === activeId) return;
    lastActive.current = activeId;
    if (activeId) focus(activeId);
  }, [activeId]);
  // Activating a card: the canvas takes the keyboard focus, the card is focused and framed, and
  // it joins the reading trail unless it is already its last card.
  // Focuses a card and makes it the active one (the end of the trail).
  const select = (id: string) => {
    focus(id);
    if (id !== activeId) onCard(id);
  };
  const activate = (id: string) => {
    if (performance.now() - lastPan.current <= VISUAL.clickSuppressionMs) return;
    host.current?.focus({ preventScroll: true });
    select(id);
  };

  // The first view of a project, at once: the view it was left with; the whole map when the
  // map has places and the active card is the root; else the active card near the top, focused
  // unless it is the root. Every later reset shows the whole map.
  const fitted = useRef<number | null>(null);
  const opened = useRef<string | null>(null);
  useEffect(() => {
    if (size.width === 0) return;
    if (opened.current !== project.projectId) {
      opened.current = project.projectId;
      fitted.current = reset;
      const first = firstView({ project, blank, activeId, positions, width: size.width, height: size.height, restored: blank ? null : props.takeRestoredView?.() });
      setFraming(null);
      if (first.kind === "whole") {
        setFocusedId(null);
        fitWhole(true);
      } else {
        setFocusedId(first.focus);
        place(first.camera);
      }
      return;
    }
    if (fitted.current === reset) return;
    fitted.current = reset;
    if (props.editingId) return;
    unfocus();
    if (!blank) return fitWhole();
    const again = firstView({ project, blank, activeId, positions, width: size.width, height: size.height });
    if (again.kind === "card") place(again.camera);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [size, reset, project.projectId, fitWhole, place]);

  // When the places change (cards measured, a layout edit), the camera follows the focused card,
  // else the active one, so that it stays where it was on the screen; not across a drag, whose
  // card follows the pointer.
  const anchor = useRef<{ project: string; id: string; at: Point; dragging: boolean } | null>(null);
  useLayoutEffect(() => {
    const id = focusedId ?? activeId;
    const at = id ? positions.get(id) : undefined;
    const was = anchor.current;
    const dragging = !!dragPosition;
    anchor.current = id && at ? { project: project.projectId, id, at, dragging } : null;
    if (!was || !at || was.id !== id || was.project !== project.projectId || was.dragging || dragging || size.width === 0) return;
    const dx = at.x - was.at.x;
    const dy = at.y - was.at.y;
    if (dx !== 0 || dy !== 0) shiftCamera((c) => ({ x: -dx * c.scale, y: -dy * c.scale }));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [positions, focusedId, activeId, project.projectId, dragPosition]);
  // A canvas that grows or shrinks moves the camera by half the change, so that what was in the
  // middle stays there (a framed card is framed again as well).
  const lastSize = useRef(size);
  useLayoutEffect(() => {
    const was = lastSize.current;
    lastSize.current = size;
    if (was.width === 0 || was.height === 0 || dragPosition) return;
    const dx = (size.width - was.width) / 2;
    const dy = (size.height - was.height) / 2;
    if (dx !== 0 || dy !== 0) shiftCamera(() => ({ x: dx, y: dy }));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [size]);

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

  const changeSelection = (next: Selection | null) => {
    if (next && selection) selection.change(next);
  };
  const branchSelect = (id: string, add: boolean) => {
    if (!selection) return;
    changeSelection(selectBranch(selection, graph, id, add));
  };

  // ---- connecting cards ----
  // Picking unfocuses, so that no shade lies over the cards to choose from.
  const startPick = (from: string, defaults?: LinkChoice, draft?: LinkChoice) => {
    unfocus();
    setError(null);
    setTool({ kind: "pick", from, defaults, draft });
  };
  const chooseTarget = (to: string, point: Point) => {
    if (tool?.kind !== "pick" || to === tool.from || busy) return;
    setTool({ kind: "link", from: tool.from, to, point, defaults: tool.defaults, draft: tool.draft });
  };
  // Pointer moves while picking are applied once a frame.
  const pickFrame = useRef(0);
  const pickPointer = (e: ReactPointerEvent) => {
    const point = localPoint(e);
    const over = (e.target as HTMLElement).closest<HTMLElement>("[data-card-id]")?.dataset.cardId;
    cancelAnimationFrame(pickFrame.current);
    pickFrame.current = requestAnimationFrame(() =>
      setTool((t) => (t?.kind === "pick" ? { ...t, point, target: over && over !== t.from ? over : undefined } : t)),
    );
  };
  useEffect(() => () => cancelAnimationFrame(pickFrame.current), []);

  const openMenu = (cardId: string | undefined, point: Point) => {
    if (!editable) return;
    setTool({ kind: "menu", cardId, point });
  };

  const { area, areaRef, cancelArea, pointerDown, pointerMove, pointerUp, pointerCancel, gripDown } = useGestures({
    host,
    size,
    cameraRef,
    place,
    clampScale,
    zoomAbout,
    unfocus,
    activate,
    editingId: props.editingId,
    editable,
    selecting,
    selection,
    changeSelection,
    graph,
    positions,
    screenRect,
    localPoint,
    capture,
    tool,
    setTool,
    pickPointer,
    setError,
    setDragPosition,
    onDiagramEdit,
    lastPan,
  });

  // Clicks on a card: the target of a connection being drawn, Ctrl/⌘ toggling, and a plain click
  // clearing the selection before the card acts as usual.
  const cardClick = (e: React.MouseEvent, id: string) => {
    const target = e.target as HTMLElement;
    if (tool?.kind === "pick") {
      e.stopPropagation();
      e.preventDefault();
      chooseTarget(id, localPoint(e));
      return;
    }
    if (target.closest(".canvas-card-tools") || !selecting || !selection) return;
    if (e.ctrlKey || e.metaKey) {
      e.stopPropagation();
      e.preventDefault();
      changeSelection(toggleCard(selection, id, graph));
      return;
    }
    if (inField(target) || (target.closest("button, a") && !target.closest(".map-card-focus"))) return;
    if (selection.ids.length) changeSelection(EMPTY_SELECTION);
  };
  const cardKey = (e: React.KeyboardEvent, id: string) => {
    if (e.key !== "Enter" && e.key !== " ") return;
    if (inField(e.target as HTMLElement) || (e.target as HTMLElement).closest(".canvas-card-tools")) return;
    if (tool?.kind === "pick") {
      e.preventDefault();
      e.stopPropagation();
      const r = screenRect(id);
      if (r) chooseTarget(id, { x: r.x + r.width, y: r.y + r.height });
    } else if ((e.ctrlKey || e.metaKey) && selecting && selection) {
      e.preventDefault();
      e.stopPropagation();
      changeSelection(toggleCard(selection, id, graph));
    }
  };

  const contextMenu = (e: React.MouseEvent) => {
    const target = e.target as HTMLElement;
    if (!editable || inField(target)) return;
    // A text selection in an unfolded card's body keeps its own menu.
    if (target.closest(".map-card-body") && !(window.getSelection()?.isCollapsed ?? true)) return;
    e.preventDefault();
    openMenu(target.closest<HTMLElement>("[data-card-id]")?.dataset.cardId, localPoint(e));
  };

  const onKey = (e: React.KeyboardEvent) => {
    const focusedCard = (document.activeElement as HTMLElement | null)?.closest<HTMLElement>(".canvas-card")?.dataset.cardId;
    if (e.key === "ContextMenu" || (e.key === "F10" && e.shiftKey)) {
      if (!editable || tool) return;
      e.preventDefault();
      const el = focusedCard ? host.current?.querySelector(`[data-card-id="${CSS.escape(focusedCard)}"]`) : host.current;
      const r = el?.getBoundingClientRect();
      if (r) openMenu(focusedCard, localPoint({ clientX: r.left + 0.4 * r.width, clientY: r.top + 0.45 * r.height }));
      return;
    }
    if ((e.key === "b" || e.key === "B") && !e.ctrlKey && !e.metaKey && !e.altKey && !inField(e.target as HTMLElement)) {
      const id = focusedCard ?? activeId;
      if (!selecting || !id) return;
      e.preventDefault();
      branchSelect(id, e.shiftKey);
      return;
    }
    if (e.key === "Escape" && e.target !== host.current) {
      if (tool && tool.kind !== "delete" && !busy) setTool(null);
      else if (selection?.ids.length && !tool) changeSelection(EMPTY_SELECTION);
      else if (!tool && focusedId && !inField(e.target as HTMLElement) && !props.editingId) {
        unfocus();
        fitWhole();
      }
      return;
    }
    if (e.target !== host.current) return;
    const centre = { x: size.width / 2, y: size.height / 2 };
    const step = VISUAL.keyboardPanStep;
    const moves: Record<string, Point> = { ArrowLeft: { x: step, y: 0 }, ArrowRight: { x: -step, y: 0 }, ArrowUp: { x: 0, y: step }, ArrowDown: { x: 0, y: -step } };
    if (e.key === "+" || e.key === "=") zoomAbout(VISUAL.keyboardZoomStep, centre);
    else if (e.key === "-") zoomAbout(1 / VISUAL.keyboardZoomStep, centre);
    else if (e.key === "Escape") {
      if (tool && tool.kind !== "delete") {
        if (!busy) setTool(null);
      } else if (areaRef.current) cancelArea();
      else if (selection?.ids.length) changeSelection(EMPTY_SELECTION);
      else {
        unfocus();
        fitWhole();
      }
    } else if (e.key === "0") {
      unfocus();
      fitWhole();
    } else if (moves[e.key]) {
      unfocus();
      const c = heading();
      glide({ ...c, x: c.x + moves[e.key].x, y: c.y + moves[e.key].y });
    }
    else return;
    e.preventDefault();
  };

  // ---- new cards ----
  const openCreate = () => {
    const y = 0.44 * size.height;
    let x = 0;
    if (!blank) {
      const worldY = (y - camera.y) / camera.scale;
      for (const [, p] of positions)
        if (Math.abs(p.y - worldY) <= 92) x = Math.max(x, camera.x + (p.x + CARD_WIDTH + 40) * camera.scale);
    }
    const point = x + CARD_WIDTH * camera.scale <= size.width ? { x: Math.max(0.16 * size.width, x), y } : { x: 0.16 * size.width, y: 0.72 * size.height };
    setTool({ kind: "create", point, position: toWorld(point.x, point.y) });
  };

  // A branch is fitted once the project in hand places its cards: after a layout edit the new
  // places arrive with the next project.
  const [fitRequest, setFitRequest] = useState<readonly string[] | null>(null);
  useEffect(() => {
    if (!fitRequest || size.width === 0) return;
    setFitRequest(null);
    const shown = new Map([...positions].filter(([id]) => fitRequest.includes(id)));
    if (shown.size) glide(fitScale(shown, fitBox, view));
  }, [fitRequest, positions, fitBox, size, view, glide]);

  const navigation: CanvasNavigation = {
    layoutBranch: (root, ids, branchPreset) => layoutBranch(project, graph, positions, full, root, ids, branchPreset),
    fitBranch: (ids) => {
      unfocus();
      setFitRequest([...ids]);
    },
    addCard: openCreate,
    showWhole: () => {
      unfocus();
      fitWhole();
    },
    view: () => {
      const c = cameraRef.current;
      return { center: { x: (size.width / 2 - c.x) / c.scale, y: (size.height / 2 - c.y) / c.scale }, scale: c.scale };
    },
    focusedCard: () => focusedId,
    stepCard: (direction) => {
      const n = focusedId ? neighbours.get(focusedId) : undefined;
      const to = direction === "back" ? n?.previous : n?.next;
      if (!to) return false;
      select(to);
      return true;
    },
    focusCard: (id) => {
      if (tool?.kind !== "pick") {
        host.current?.focus({ preventScroll: true });
        select(id);
        return;
      }
      // An off-screen target is panned into view at once, at the same scale, before the form
      // opens at the canvas centre.
      const r = screenRect(id);
      const p = positions.get(id);
      if (r && p && (r.x + r.width < 0 || r.x > size.width || r.y + r.height < 0 || r.y > size.height)) {
        const c = cameraRef.current;
        place({ scale: c.scale, x: size.width / 2 - (p.x + CARD_WIDTH / 2) * c.scale, y: Math.max(view.focusTop, 0.36 * size.height) - p.y * c.scale });
      }
      chooseTarget(id, { x: size.width / 2, y: size.height / 2 });
    },
    searchScope: () => (props.editingId || (tool && tool.kind !== "pick") ? null : { exclude: tool?.kind === "pick" ? tool.from : null }),
  };
  useLayoutEffect(() => {
    if (props.navigationRef) props.navigationRef.current = navigation;
  });
  const navigationRef = props.navigationRef;
  useEffect(
    () => () => {
      if (navigationRef) navigationRef.current = null;
    },
    [navigationRef],
  );

  // The compact overview of a large map, far out: only how the cards unfold changes there.
  const compact = project.cards.length >= 180 && camera.scale < 0.4;
  // The cards whose rectangle at their heading's height lies within the visibility margin.
  const near = useMemo(() => {
    const out: string[] = [];
    if (size.width === 0 || blank) return out;
    const m = VISUAL.visibilityMargin;
    for (const [id, p] of positions) {
      const h = headings.get(id) ?? DEFAULT_HEIGHT;
      const sx = camera.x + p.x * camera.scale;
      const sy = camera.y + p.y * camera.scale;
      const away = sx > size.width + m || sy > size.height + m || sx + CARD_WIDTH * camera.scale < -m || sy + h * camera.scale < -m;
      if (!away) out.push(id);
    }
    return out;
  }, [positions, headings, camera, size, blank]);
  // The focused card unfolds and the rest of the canvas is shaded under it once it is nearly
  // unfolded and in view; with all cards unfolding every card near the view is whole.
  const reveal = useReveal(focusedId, VISUAL.revealMs, VISUAL.foldMs, VISUAL.frameCapMs);
  const focusedReveal = focusedId ? { id: focusedId, value: reveal.id === focusedId ? reveal.value : 0 } : null;
  const editingId = props.editingId ?? null;
  const reveals = unfoldedCards({ expandAll, compact, near, focused: focusedReveal, fold: reveal.fold, editingId });
  const allUnfold = expandAll && !compact;
  // Only the reveals of the cards that open and close move the visible heights; kept as one key
  // so that panning does not recompute the lines.
  const revealKey = allUnfold ? "all" : [...reveals].map(([id, r]) => `${id}:${r}`).join();
  const visibleH = useMemo(
    () => visibleHeights(positions.keys(), headings, full, allUnfold, reveals),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [positions, headings, full, allUnfold, revealKey],
  );
  // The lines follow the cards' heights once these rest: routing a large map takes longer than a
  // frame, and cards measuring themselves while the view pans, or a card opening, would pay it on
  // every frame.
  const [lineHeights, setLineHeights] = useState({ visible: visibleH, full });
  useEffect(() => {
    const timer = setTimeout(() => setLineHeights({ visible: visibleH, full }), VISUAL.lineSettleMs);
    return () => clearTimeout(timer);
  }, [visibleH, full]);
  const paths = useMemo(
    () => mapPaths(project.cards, connections, relatedPairs(project, graph), positions, lineHeights.visible, lineHeights.full),
    [connections, positions, lineHeights, project, graph],
  );
  // Card elements: every card near the view and the unfolded cards.
  const elements = useMemo(() => {
    const out: { card: Card; at: Point; h: number }[] = [];
    if (size.width === 0 || blank) return out;
    const ids = new Set(near);
    for (const id of reveals.keys()) ids.add(id);
    for (const id of ids) {
      const at = positions.get(id);
      const card = byId.get(id);
      if (at && card) out.push({ card, at, h: headings.get(id) ?? DEFAULT_HEIGHT });
    }
    return out;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [near, revealKey, focusedId, editingId, positions, headings, byId, size.width, blank]);
  const focusedRect = focusedId ? positions.get(focusedId) : undefined;
  const focusedInView =
    !!focusedRect &&
    camera.x + (focusedRect.x + CARD_WIDTH) * camera.scale > 0 &&
    camera.x + focusedRect.x * camera.scale < size.width &&
    camera.y + (focusedRect.y + (visibleH.get(focusedId!) ?? DEFAULT_HEIGHT)) * camera.scale > 0 &&
    camera.y + focusedRect.y * camera.scale < size.height;
  const shade = focusedId && reveal.id === focusedId && focusedInView ? shadeStrength(reveal.value) : 0;
  // The card shows its actions only while it is the focused card with the shade showing.
  const inFocus = shade > 0.02;
  const stack = stacking(reveals, focusedId, shade > 0, dragPosition?.id ?? null);

  // Lines are redrawn whenever the camera or the paths change, at most once a frame.
  useEffect(() => {
    const canvas = surface.current;
    if (!canvas || size.width === 0) return;
    const frame = requestAnimationFrame(() => drawLines(canvas, size.width, size.height, camera, paths, blank));
    return () => cancelAnimationFrame(frame);
  }, [camera, paths, size, blank]);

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
  // What every card element draws with.
  const cardContext: CardContext = {
    activeId,
    selected,
    picking,
    draggedId: dragPosition?.id ?? null,
    focusedId,
    z: stack.z,
    scale: camera.scale,
    cardClick,
    cardKey,
    project,
    stale,
    inFocus,
    reveals,
    readOnly,
    busy,
    card: props,
    neighbours,
    activate,
    onSize,
    editable,
    toolOpen: !!tool,
    gripDown,
    startPick,
    openMenu,
    localPoint,
    onDelete: (id) => setTool({ kind: "delete", cardId: id }),
  };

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
      style={{ ["--grid-offset-x" as string]: `${grid.x}px`, ["--grid-offset-y" as string]: `${grid.y}px` }}
      onPointerDown={pointerDown}
      onPointerMove={pointerMove}
      onPointerUp={pointerUp}
      onPointerCancel={pointerCancel}
      onKeyDown={onKey}
      onContextMenu={contextMenu}
    >
      <div className="map-canvas-grid" aria-hidden />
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
        <CanvasCardElement key={card.id} card={card} at={at} h={h} c={cardContext} />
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
