// The map as a canvas: every card at its place on an unbounded plane, the tree, sequence and
// related lines on a drawing surface, the relations as curves; panning, zooming, focusing,
// selecting cards and branches, and direct editing of the diagram (moving, creating, connecting
// and deleting cards) through edit_diagram.

import { Check, Ellipsis, GripVertical, Plus, Spline, Trash2 } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type MutableRefObject, type PointerEvent as ReactPointerEvent } from "react";
import type { Card, CardFields, DiagramEdit, StoredProject } from "../../api";
import { MapCard } from "../cards/MapCard";
import { CardForm, DeleteDialog } from "./CanvasForms";
import { explanationsOf } from "../../state/mapGraph";
import { failureText, useLanguage } from "../../i18n";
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
import { drawLines, fitScale, frameCard, viewMetrics, zoomLimits, type Camera } from "./draw";
import { DiagramLinkForm, type LinkChoice } from "./DiagramLinkForm";
import { CardMenu, panelStyle } from "./panels";
import { EMPTY_SELECTION, areaSelection, branchOf, pairRelation, selectBranch, toggleCard, type Selection } from "./selection";
import { shadeStrength, useReveal } from "./reveal";
import { fitHeights, stacking, unfoldedCards, visibleHeights } from "./unfold";
import { firstView, fullHeights, layoutNeighbours, resolveCards, type CardSize } from "./placement";
import { VISUAL } from "./visual";
import { RelationsLayer } from "./RelationsLayer";
import { previewPath, type Tool } from "./pickMode";
import { useCamera } from "./useCamera";
import "./canvas.css";

const NO_EXPLANATIONS: never[] = [];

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


interface Area {
  pointer: number;
  start: Point;
  end: Point;
  base: Selection;
}

const inField = (el: Element | null) => !!el?.closest("input, textarea, select, [contenteditable='true'], .canvas-panel");

interface Drag {
  id: string;
  pointer: number;
  start: Point;
  before: Point;
  moved: boolean;
  position?: Point;
}

export function MapCanvas(props: MapCanvasProps) {
  const { project: stored, activeId, busy, readOnly, preset, reset, onCard, onDiagramEdit, selection, toolbar } = props;
  const expandAll = props.expandAll ?? true;
  const { t } = useLanguage();
  const project = stored.project;
  const host = useRef<HTMLDivElement>(null);
  const surface = useRef<HTMLCanvasElement>(null);
  const [size, setSize] = useState({ width: 0, height: 0, footerTop: Infinity });
  const [dragPosition, setDragPosition] = useState<{ id: string; position: Point } | null>(null);
  const drag = useRef<Drag | null>(null);
  const pan = useRef<{ pointer: number; start: Point; camera: Camera; moved: boolean; onCard: boolean; touch: boolean } | null>(null);
  const lastPan = useRef(0);
  const [tool, setTool] = useState<Tool>(null);
  const [error, setError] = useState<string | null>(null);
  const blank = isBlankCanvas(project);
  const stale = useMemo(() => new Set(stored.stale), [stored.stale]);
  const editable = !!onDiagramEdit && !readOnly && !busy && !props.editingId;
  const [area, setArea] = useState<Area | null>(null);
  const areaRef = useRef<Area | null>(null);
  const selecting = !!selection && !busy && !props.editingId && !tool && !blank;
  const selected = useMemo(() => new Set(selection?.ids ?? []), [selection?.ids]);

  // Shift held anywhere marks the canvas for the selection cursor, until it is released or the
  // window loses the focus.
  const [shiftHeld, setShiftHeld] = useState(false);
  useEffect(() => {
    const key = (e: KeyboardEvent) => setShiftHeld(e.shiftKey);
    const blur = () => setShiftHeld(false);
    window.addEventListener("keydown", key, true);
    window.addEventListener("keyup", key, true);
    window.addEventListener("blur", blur);
    return () => {
      window.removeEventListener("keydown", key, true);
      window.removeEventListener("keyup", key, true);
      window.removeEventListener("blur", blur);
    };
  }, []);

  const graph = useMemo(() => mapGraph(project), [project]);
  const byId = useMemo(() => new Map(project.cards.map((c) => [c.id, c])), [project]);
  const collapsed = useMemo(() => new Map(project.cards.map((c) => [c.id, estimateCardSize(c).heading])), [project]);
  // Card sizes as the cards report them, applied at most once a frame.
  const [measured, setMeasured] = useState<ReadonlyMap<string, CardSize>>(new Map());
  const reported = useRef(new Map<string, CardSize>());
  const measureFrame = useRef(0);
  const onSize = useCallback((id: string, m: CardSize) => {
    reported.current.set(id, m);
    if (measureFrame.current) return;
    measureFrame.current = requestAnimationFrame(() => {
      measureFrame.current = 0;
      const batch = reported.current;
      reported.current = new Map();
      setMeasured((was) => {
        let next: Map<string, CardSize> | null = null;
        for (const [k, v] of batch) {
          const old = was.get(k);
          if (old && old.heading === v.heading && old.height === v.height) continue;
          next ??= new Map(was);
          next.set(k, v);
        }
        return next ?? was;
      });
    });
  }, []);
  useEffect(() => () => cancelAnimationFrame(measureFrame.current), []);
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

  // The canvas's size and the top of the map footer relative to it, on every size change of
  // either and of the window.
  useLayoutEffect(() => {
    const el = host.current;
    if (!el) return;
    const measure = () => {
      const footerTop = toolbar ? toolbar.getBoundingClientRect().top - el.getBoundingClientRect().top : Infinity;
      setSize((was) =>
        was.width === el.clientWidth && was.height === el.clientHeight && was.footerTop === footerTop ? was : { width: el.clientWidth, height: el.clientHeight, footerTop },
      );
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    if (toolbar) observer.observe(toolbar);
    window.addEventListener("resize", measure);
    return () => {
      observer.disconnect();
      window.removeEventListener("resize", measure);
    };
  }, [toolbar]);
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

  const onWheel = (e: WheelEvent) => {
    if ((e.target as HTMLElement).closest(".canvas-panel")) return;
    e.preventDefault();
    // An area being selected or a touch pan under way keeps the camera to itself.
    if (areaRef.current || (pan.current?.touch && pan.current.moved) || pinch.current) return;
    // Lines count 16 px; pages the canvas's width across and its height down.
    const unitX = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? size.width : 1;
    const unitY = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? size.height : 1;
    if (e.ctrlKey) zoomAbout(Math.exp(Math.max(-0.25, Math.min(0.25, (-e.deltaY * unitY) / 100))), localPoint(e));
    else if (!props.editingId) {
      const c = cameraRef.current;
      unfocus();
      place({ ...c, x: c.x - e.deltaX * unitX, y: c.y - e.deltaY * unitY });
    }
  };
  const wheelRef = useRef(onWheel);
  wheelRef.current = onWheel;
  useEffect(() => {
    const el = host.current;
    if (!el) return;
    const listener = (e: WheelEvent) => wheelRef.current(e);
    el.addEventListener("wheel", listener, { passive: false });
    return () => el.removeEventListener("wheel", listener);
  }, []);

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

  // Touch points on the canvas; a second one turns the gesture into a pinch about the first
  // centre, which follows the centre as it moves.
  const touches = useRef(new Map<number, Point>());
  const pinch = useRef<{ a: number; b: number; distance: number; centre: Point; camera: Camera; last?: Point } | null>(null);
  const touchDown = (e: ReactPointerEvent) => {
    if (e.pointerType !== "touch") return false;
    touches.current.set(e.pointerId, localPoint(e));
    if (touches.current.size !== 2 || props.editingId) return false;
    const [[a, pa], [b, pb]] = [...touches.current];
    pan.current = null;
    pinch.current = { a, b, distance: Math.max(1, Math.hypot(pb.x - pa.x, pb.y - pa.y)), centre: { x: (pa.x + pb.x) / 2, y: (pa.y + pb.y) / 2 }, camera: cameraRef.current };
    capture(e.pointerId);
    return true;
  };
  const touchMove = (e: ReactPointerEvent) => {
    if (e.pointerType !== "touch" || !touches.current.has(e.pointerId)) return false;
    touches.current.set(e.pointerId, localPoint(e));
    const p = pinch.current;
    if (!p) return false;
    const pa = touches.current.get(p.a);
    const pb = touches.current.get(p.b);
    if (!pa || !pb) return true;
    const scale = clampScale((p.camera.scale * Math.hypot(pb.x - pa.x, pb.y - pa.y)) / p.distance);
    const centre = { x: (pa.x + pb.x) / 2, y: (pa.y + pb.y) / 2 };
    unfocus();
    const c = cameraRef.current;
    const next = { scale, x: centre.x - ((p.centre.x - p.camera.x) * scale) / p.camera.scale, y: centre.y - ((p.centre.y - p.camera.y) * scale) / p.camera.scale };
    const was = p.last ?? p.centre;
    p.last = centre;
    place(next, c.scale === scale ? undefined : { x: (centre.x - was.x) / 2, y: (centre.y - was.y) / 2 });
    return true;
  };
  const touchUp = (e: ReactPointerEvent) => {
    if (!touches.current.delete(e.pointerId) || !pinch.current) return false;
    pinch.current = null;
    lastPan.current = performance.now();
    return true;
  };

  const pointerDown = (e: ReactPointerEvent) => {
    const target = e.target as HTMLElement;
    // The text of an unfolded card and its action row stay selectable and clickable; the heading
    // of a card is its collapsed part and pans like the empty canvas.
    if (target.closest(".canvas-panel, input, select, textarea, a, [data-relation], .canvas-card-tools, .map-card-body, .map-card-actions, .canvas-pick-banner, .canvas-create-blank, .canvas-error")) return;
    if (target.closest("button") && !target.closest(".map-card-focus")) return;
    if (touchDown(e)) return;
    if (e.button !== 0 && e.button !== 1) return;
    if (e.button === 0 && tool && tool.kind !== "pick" && tool.kind !== "delete") setTool(null);
    if (e.button === 1) e.preventDefault();
    if (e.button === 0 && e.shiftKey) {
      // Shift-drag on empty canvas selects an area; starting on a card does nothing.
      if (target.closest(".canvas-card") || !selecting || !selection) return;
      const start = localPoint(e);
      const begun = { pointer: e.pointerId, start, end: start, base: { ids: selection.ids, branchRoots: selection.branchRoots } };
      areaRef.current = begun;
      setArea(begun);
      capture(e.pointerId);
      return;
    }
    // Captured only once it moves: a click on a card's heading must still reach the heading.
    pan.current = { pointer: e.pointerId, start: { x: e.clientX, y: e.clientY }, camera: cameraRef.current, moved: false, onCard: !!target.closest(".canvas-card"), touch: e.pointerType === "touch" };
    if (e.button === 1) capture(e.pointerId);
  };
  const pointerMove = (e: ReactPointerEvent) => {
    if (touchMove(e)) return;
    if (tool?.kind === "pick") pickPointer(e);
    const a = areaRef.current;
    if (a && a.pointer === e.pointerId) {
      const end = localPoint(e);
      const next = { ...a, end: { x: Math.max(0, Math.min(size.width, end.x)), y: Math.max(0, Math.min(size.height, end.y)) } };
      areaRef.current = next;
      setArea(next);
      return;
    }
    const d = drag.current;
    if (d && d.pointer === e.pointerId) {
      const dx = e.clientX - d.start.x;
      const dy = e.clientY - d.start.y;
      if (!d.moved && Math.hypot(dx, dy) < VISUAL.pointerThreshold) return;
      // A press that has not moved 4 px yet changes nothing, not even the focus.
      if (!d.moved) {
        d.moved = true;
        setTool(null);
        setError(null);
        unfocus();
      }
      const scale = cameraRef.current.scale;
      d.position = { x: clampCoordinate(d.before.x + dx / scale), y: clampCoordinate(d.before.y + dy / scale) };
      setDragPosition({ id: d.id, position: d.position });
      return;
    }
    const p = pan.current;
    if (!p || p.pointer !== e.pointerId) return;
    const dx = e.clientX - p.start.x;
    const dy = e.clientY - p.start.y;
    if (!p.moved && Math.hypot(dx, dy) < VISUAL.pointerThreshold) return;
    if (!p.moved) {
      if (props.editingId) {
        pan.current = null;
        return;
      }
      p.moved = true;
      capture(e.pointerId);
      unfocus();
    }
    const c = cameraRef.current;
    place({ ...c, x: p.camera.x + dx, y: p.camera.y + dy });
  };
  const endArea = (e: ReactPointerEvent) => {
    const a = areaRef.current;
    if (!a || a.pointer !== e.pointerId) return false;
    areaRef.current = null;
    setArea(null);
    const end = a.end;
    if (Math.hypot(end.x - a.start.x, end.y - a.start.y) < VISUAL.pointerThreshold) {
      // A Shift-click without movement clears the selection.
      if (a.base.ids.length) changeSelection(EMPTY_SELECTION);
      return true;
    }
    lastPan.current = performance.now();
    const rects = [...positions.keys()].map(screenRect).filter((r): r is NonNullable<typeof r> => !!r);
    changeSelection(
      areaSelection(a.base, rects, a.start, end, (id) => positions.get(id)?.y ?? 0, (id) => positions.get(id)?.x ?? 0, graph),
    );
    return true;
  };
  const pointerUp = (e: ReactPointerEvent) => {
    if (touchUp(e) || endArea(e)) return;
    const d = drag.current;
    if (d && d.pointer === e.pointerId) {
      drag.current = null;
      const moved = d.moved;
      const position = d.position ?? null;
      if (!moved || !position || !onDiagramEdit) {
        setDragPosition(null);
        return;
      }
      onDiagramEdit({ cards: [{ id: d.id, position }] })
        .catch((failure) => setError(failureText(failure)))
        .finally(() => setDragPosition(null));
      return;
    }
    const p = pan.current;
    if (p && p.pointer === e.pointerId) {
      pan.current = null;
      if (p.moved) lastPan.current = performance.now();
      else if (!p.onCard && e.button === 0) {
        // A plain click on empty canvas clears the selection; far out, it activates the card it
        // lands next to.
        if (selecting && selection && selection.ids.length) changeSelection(EMPTY_SELECTION);
        if (cameraRef.current.scale < VISUAL.nearCardZoom && !tool) {
          const near = nearestCard(localPoint(e));
          if (near) activate(near);
        }
      }
    }
  };
  // The card whose collapsed rectangle lies within 8 px of a screen point, the nearest of them.
  const nearestCard = (at: Point): string | null => {
    let best: string | null = null;
    let bestDistance: number = VISUAL.nearCardPx;
    for (const id of positions.keys()) {
      const r = screenRect(id)!;
      const d = Math.hypot(Math.max(r.x - at.x, 0, at.x - r.x - r.width), Math.max(r.y - at.y, 0, at.y - r.y - r.height));
      if (d <= bestDistance) {
        best = id;
        bestDistance = d;
      }
    }
    return best;
  };

  const pointerCancel = (e: ReactPointerEvent) => {
    touchUp(e);
    if (areaRef.current?.pointer === e.pointerId) {
      areaRef.current = null;
      setArea(null);
    }
    if (drag.current?.pointer === e.pointerId) {
      drag.current = null;
      setDragPosition(null);
    }
    if (pan.current?.pointer === e.pointerId) pan.current = null;
  };

  const gripDown = (e: ReactPointerEvent, id: string) => {
    if (e.button !== 0 || !editable) return;
    e.stopPropagation();
    e.preventDefault();
    const at = positions.get(id);
    if (!at) return;
    drag.current = { id, pointer: e.pointerId, start: { x: e.clientX, y: e.clientY }, before: at, moved: false };
    capture(e.pointerId);
  };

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
      } else if (areaRef.current) {
        areaRef.current = null;
        setArea(null);
      } else if (selection?.ids.length) changeSelection(EMPTY_SELECTION);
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
      {elements.map(({ card, at, h }) => {
        const label = stepLabel(card);
        const active = card.id === activeId;
        const isSelected = selected.has(card.id);
        const pickClass = picking ? (card.id === picking.from ? " canvas-card-pick-source" : card.id === picking.target ? " canvas-card-pick-target" : " canvas-card-pick-candidate") : "";
        return (
          <article
            key={card.id}
            className={`canvas-card${active ? " canvas-card-active" : ""}${dragPosition?.id === card.id ? " canvas-card-dragged" : ""}${isSelected ? " canvas-card-selected" : ""}${pickClass}`}
            data-card-id={card.id}
            data-selected={isSelected || undefined}
            data-focused={card.id === focusedId || undefined}
            style={{
              zIndex: stack.z.get(card.id),
              left: at.x,
              top: at.y,
              minHeight: h,
              ["--diagram-control-scale" as string]: Math.min(3, 1 / camera.scale),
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
              shown={reveals.has(card.id)}
              reveal={reveals.get(card.id) ?? 0}
              readOnly={readOnly}
              busy={busy}
              editing={card.id === (props.editingId ?? null)}
              canEdit={(props.editingId ?? null) === null}
              previous={card.id === focusedId ? neighbours.get(card.id)?.previous : null}
              next={card.id === focusedId ? neighbours.get(card.id)?.next : null}
              explanations={active ? explanationsOf(project, card.id) : NO_EXPLANATIONS}
              onCard={activate}
              onSize={onSize}
              onEdit={props.onEdit ?? (() => {})}
              onHistory={props.onHistory ?? (() => {})}
              onSave={props.onSave ?? (async () => {})}
              onCancelEdit={props.onCancelEdit ?? (() => {})}
              aiConnected={props.aiConnected}
              onRegenerate={props.onRegenerate}
              onResearch={props.onResearch}
              onConnectAi={props.onConnectAi}
              onQuestion={props.onQuestion}
              onSource={props.onSource}
              onWebSource={props.onWebSource}
            />
            {editable && (!tool || dragPosition?.id === card.id) && (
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
                <button type="button" className="canvas-card-tool" aria-label={`${label} · ${t("diagramDeleteCard")}`} title={t("diagramDeleteCard")} onClick={() => setTool({ kind: "delete", cardId: card.id })}>
                  <Trash2 size={15} aria-hidden />
                </button>
              </div>
            )}
          </article>
        );
      })}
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
      {picking && (
        <div className="canvas-pick-banner" role="status" onPointerDown={(e) => e.stopPropagation()}>
          <span>{t("diagramSelectTarget", headingOf(picking.from))}</span>
          {props.onFindCard && (
            <button type="button" className="button" onClick={props.onFindCard}>
              {t("diagramFindTarget")}
            </button>
          )}
          <button type="button" className="button" onClick={() => setTool(null)}>
            {t("cancel")}
          </button>
        </div>
      )}
      {blank && onDiagramEdit && !readOnly && !tool && (
        <button
          type="button"
          className="button button-primary canvas-create-blank"
          style={{ left: Math.max(12, (size.width - CARD_WIDTH * camera.scale) / 2), top: 0.44 * size.height }}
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
          width={size.width}
          height={size.height}
          card={tool.cardId ? { hasBranch: branchOf(graph, tool.cardId).length > 1 && !!selection } : undefined}
          onConnect={() => tool.cardId && startPick(tool.cardId)}
          onSelectBranch={(add) => {
            setTool(null);
            if (tool.cardId) branchSelect(tool.cardId, add);
          }}
          onEdit={() => {
            setTool(null);
            if (!tool.cardId) return;
            if (tool.cardId !== activeId) onCard(tool.cardId);
            props.onEdit?.(tool.cardId);
          }}
          onDelete={() => tool.cardId && setTool({ kind: "delete", cardId: tool.cardId })}
          onCreate={() => setTool({ kind: "create", point: tool.point, position: toWorld(tool.point.x, tool.point.y) })}
          onClose={() => setTool(null)}
        />
      )}
      {tool?.kind === "link" && onDiagramEdit && byId.has(tool.from) && byId.has(tool.to) && (
        <DiagramLinkForm
          key={`${tool.from}>${tool.to}`}
          fromLabel={headingOf(tool.from)}
          toLabel={headingOf(tool.to)}
          existing={pairRelation(project.cards, tool.from, tool.to)}
          defaults={tool.defaults}
          draft={tool.draft}
          point={tool.point}
          width={size.width}
          height={size.height}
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
          width={size.width}
          height={size.height}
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
    </div>
  );
}
