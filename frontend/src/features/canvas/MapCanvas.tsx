// The map as a canvas: every card at its place on an unbounded plane, the tree, sequence and
// related lines on a drawing surface, the relations as curves; panning, zooming, focusing, and
// direct editing of the diagram (moving, creating and deleting cards) through edit_diagram.

import { GripVertical, Maximize, Plus, Trash2 } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import type { Card, CardFields, DiagramEdit, StoredProject } from "../../api";
import { MapCard } from "../cards/MapCard";
import { explanationsOf } from "../../state/mapGraph";
import { failureText, useLanguage } from "../../i18n";
import { isBlankCanvas } from "../../state/mapTests";
import { mapGraph, stepLabel } from "../../state/mapGraph";
import {
  CARD_WIDTH,
  DEFAULT_HEIGHT,
  clampCoordinate,
  estimateCardSize,
  layoutMap,
  relinkMovedConnections,
  resolvePositions,
  type Point,
} from "../../state/layout/layout";
import { mapPaths, relatedPairs, relationCurve } from "../../state/layout/routing";
import { drawLines, fitScale, type Camera } from "./draw";

const NO_EXPLANATIONS: never[] = [];

export const VISUAL = {
  desktopFocusWidthPx: 550,
  focusShadeOpacity: 0.72,
  collapsedHeight: 110,
  pointerThreshold: 4,
  keyboardZoomStep: 1.22,
  keyboardPanStep: 90,
  visibilityMargin: 120,
  clickSuppressionMs: 180,
} as const;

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
  // Given only when the project may be edited; rejects with the back end's error text.
  onDiagramEdit?: (edit: DiagramEdit) => Promise<void>;
}

type Tool = { kind: "create"; point: Point; position: Point } | { kind: "delete"; cardId: string } | null;

interface Drag {
  id: string;
  pointer: number;
  start: Point;
  before: Point;
  moved: boolean;
  position?: Point;
}

export function MapCanvas(props: MapCanvasProps) {
  const { project: stored, activeId, busy, readOnly, preset, reset, onCard, onDiagramEdit } = props;
  const { t } = useLanguage();
  const project = stored.project;
  const host = useRef<HTMLDivElement>(null);
  const surface = useRef<HTMLCanvasElement>(null);
  const [size, setSize] = useState({ width: 0, height: 0 });
  const [camera, setCamera] = useState<Camera>({ x: 0, y: 0, scale: 0.65 });
  const cameraRef = useRef(camera);
  cameraRef.current = camera;
  const [dragPosition, setDragPosition] = useState<{ id: string; position: Point } | null>(null);
  const drag = useRef<Drag | null>(null);
  const pan = useRef<{ pointer: number; start: Point; camera: Camera; moved: boolean } | null>(null);
  const lastPan = useRef(0);
  const [tool, setTool] = useState<Tool>(null);
  const [error, setError] = useState<string | null>(null);
  const blank = isBlankCanvas(project);
  const stale = useMemo(() => new Set(stored.stale), [stored.stale]);
  const editable = !!onDiagramEdit && !readOnly && !busy && !props.editingId;

  const graph = useMemo(() => mapGraph(project), [project]);
  const heights = useMemo(() => new Map(project.cards.map((c) => [c.id, estimateCardSize(c).height])), [project]);
  const collapsed = useMemo(() => new Map(project.cards.map((c) => [c.id, estimateCardSize(c).heading])), [project]);
  const layout = useMemo(() => layoutMap(project, graph, heights, preset), [project, graph, heights, preset]);
  const positions = useMemo(() => {
    const confirmed = new Map<string, Point>();
    const suggested = new Map<string, Point>();
    const parents = new Map<string, string>();
    for (const c of project.cards) {
      if (c.position && !c.position.suggested) confirmed.set(c.id, { x: c.position.x, y: c.position.y });
      if (c.position?.suggested) suggested.set(c.id, { x: c.position.x, y: c.position.y });
      if (c.origin) parents.set(c.id, c.origin.parentId);
    }
    if (dragPosition) confirmed.set(dragPosition.id, dragPosition.position);
    return resolvePositions(layout.positions, heights, confirmed, parents, suggested);
  }, [project, layout, heights, dragPosition]);
  const paths = useMemo(() => {
    const connections = relinkMovedConnections(layout.connections, layout.positions, positions, collapsed);
    return mapPaths(project.cards, connections, relatedPairs(project, graph), positions, collapsed, heights);
  }, [layout, positions, collapsed, heights, project, graph]);

  useLayoutEffect(() => {
    const el = host.current;
    if (!el) return;
    const measure = () => setSize({ width: el.clientWidth, height: el.clientHeight });
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  const fitWhole = useCallback(() => {
    if (size.width === 0) return;
    if (positions.size === 0) return;
    setCamera(fitScale(positions, collapsed, size.width, size.height));
  }, [positions, collapsed, size]);

  // The first view and every reset: the whole map.
  const fitted = useRef<number | null>(null);
  useEffect(() => {
    if (size.width === 0 || fitted.current === reset) return;
    fitted.current = reset;
    if (blank) setCamera({ x: size.width / 2 - 240 * 0.65, y: size.height * 0.23, scale: 0.65 });
    else fitWhole();
  }, [size, reset, fitWhole, blank]);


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
  const zoomAbout = (factor: number, at: Point) => {
    const c = cameraRef.current;
    const scale = Math.max(0.008, Math.min(Math.max(4, (2 * size.width) / CARD_WIDTH), c.scale * factor));
    if (scale === c.scale) return;
    setCamera({ scale, x: at.x - ((at.x - c.x) * scale) / c.scale, y: at.y - ((at.y - c.y) * scale) / c.scale });
  };

  const onWheel = (e: WheelEvent) => {
    if ((e.target as HTMLElement).closest(".canvas-panel")) return;
    e.preventDefault();
    const unit = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? size.height : 1;
    if (e.ctrlKey) zoomAbout(Math.exp(Math.max(-0.25, Math.min(0.25, (-e.deltaY * unit) / 100))), localPoint(e));
    else setCamera((c) => ({ ...c, x: c.x - e.deltaX * unit, y: c.y - e.deltaY * unit }));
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

  const pointerDown = (e: ReactPointerEvent) => {
    const target = e.target as HTMLElement;
    if (target.closest(".canvas-panel, button, input, select, textarea, a, .canvas-card-body")) return;
    if (e.button !== 0 && e.button !== 1) return;
    if (e.button === 0 && tool?.kind === "create") setTool(null);
    if (e.button === 1) e.preventDefault();
    pan.current = { pointer: e.pointerId, start: { x: e.clientX, y: e.clientY }, camera: cameraRef.current, moved: false };
    capture(e.pointerId);
  };
  const pointerMove = (e: ReactPointerEvent) => {
    const d = drag.current;
    if (d && d.pointer === e.pointerId) {
      const dx = e.clientX - d.start.x;
      const dy = e.clientY - d.start.y;
      if (!d.moved && Math.hypot(dx, dy) < VISUAL.pointerThreshold) return;
      if (!d.moved) {
        d.moved = true;
        setTool(null);
        setError(null);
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
    p.moved = true;
    setCamera({ ...p.camera, x: p.camera.x + dx, y: p.camera.y + dy });
  };
  const pointerUp = (e: ReactPointerEvent) => {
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
      if (p.moved) lastPan.current = performance.now();
      pan.current = null;
    }
  };
  const pointerCancel = (e: ReactPointerEvent) => {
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

  const onKey = (e: React.KeyboardEvent) => {
    if (e.target !== host.current) {
      if (e.key === "Escape" && tool && tool.kind !== "delete" && !busy) setTool(null);
      return;
    }
    const centre = { x: size.width / 2, y: size.height / 2 };
    const step = VISUAL.keyboardPanStep;
    const moves: Record<string, Point> = { ArrowLeft: { x: step, y: 0 }, ArrowRight: { x: -step, y: 0 }, ArrowUp: { x: 0, y: step }, ArrowDown: { x: 0, y: -step } };
    if (e.key === "+" || e.key === "=") zoomAbout(VISUAL.keyboardZoomStep, centre);
    else if (e.key === "-") zoomAbout(1 / VISUAL.keyboardZoomStep, centre);
    else if (e.key === "0" || e.key === "Escape") {
      if (tool && e.key === "Escape") setTool(null);
      else fitWhole();
    } else if (moves[e.key]) setCamera((c) => ({ ...c, x: c.x + moves[e.key].x, y: c.y + moves[e.key].y }));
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

  // In the compact overview of a large map the cards are painted on the drawing surface: a
  // thousand card elements at a tiny scale cost the web view more than they show.
  const compact = project.cards.length >= 180 && camera.scale < 0.4;
  const visible = useMemo(() => {
    const out: { card: Card; at: Point; h: number }[] = [];
    if (size.width === 0 || blank) return out;
    const m = VISUAL.visibilityMargin;
    const byId = new Map(project.cards.map((c) => [c.id, c]));
    for (const [id, p] of positions) {
      const h = collapsed.get(id) ?? DEFAULT_HEIGHT;
      const sx = camera.x + p.x * camera.scale;
      const sy = camera.y + p.y * camera.scale;
      if (sx > size.width + m || sy > size.height + m || sx + CARD_WIDTH * camera.scale < -m || sy + h * camera.scale < -m) continue;
      out.push({ card: byId.get(id)!, at: p, h });
    }
    return out;
  }, [positions, collapsed, camera, size, project, blank]);
  // Every card of the overview, not only the visible ones: the drawing keeps one picture of them
  // while the view pans.
  const painted = useMemo(() => {
    if (!compact) return [];
    const byId = new Map(project.cards.map((c) => [c.id, c]));
    return [...positions].map(([id, at]) => ({ at, h: collapsed.get(id) ?? DEFAULT_HEIGHT, label: stepLabel(byId.get(id)!), active: id === activeId }));
  }, [compact, positions, collapsed, project, activeId]);
  const elements = compact ? [] : visible;

  // Lines are redrawn whenever the camera or the paths change, at most once a frame.
  useEffect(() => {
    const canvas = surface.current;
    if (!canvas || size.width === 0) return;
    const frame = requestAnimationFrame(() => drawLines(canvas, size.width, size.height, camera, paths, blank, painted));
    return () => cancelAnimationFrame(frame);
  }, [camera, paths, size, blank, painted]);

  const deleting = tool?.kind === "delete" ? project.cards.find((c) => c.id === tool.cardId) : undefined;

  return (
    <div
      ref={host}
      className="map-canvas map-board"
      role="application"
      aria-label={t("mapCanvas")}
      aria-roledescription={t("mapCanvas")}
      tabIndex={0}
      data-scale={camera.scale.toFixed(4)}
      data-overview={compact ? "compact" : undefined}
      onPointerDown={pointerDown}
      onPointerMove={pointerMove}
      onPointerUp={pointerUp}
      onPointerCancel={pointerCancel}
      onKeyDown={onKey}
    >
      <canvas ref={surface} className="map-canvas-surface" aria-hidden />
      <svg className="map-canvas-relations" width={size.width} height={size.height} aria-hidden>
        <g transform={`translate(${camera.x} ${camera.y}) scale(${camera.scale})`}>
          {paths.diagramPaths.map((d, i) => {
            const [c1, c2] = relationCurve(d.start, d.end, d.axis);
            return (
              <path
                key={i}
                className={`relation relation-${d.relation.kind}`}
                d={`M${d.start.x} ${d.start.y} C${c1.x} ${c1.y} ${c2.x} ${c2.y} ${d.end.x} ${d.end.y}`}
                vectorEffect="non-scaling-stroke"
              />
            );
          })}
        </g>
      </svg>
      <div className="map-canvas-world" style={{ transform: `translate(${camera.x}px, ${camera.y}px) scale(${camera.scale})` }}>
      {elements.map(({ card, at, h }) => {
        const label = stepLabel(card);
        const active = card.id === activeId;
        return (
          <article
            key={card.id}
            className={`canvas-card${active ? " canvas-card-active" : ""}${dragPosition?.id === card.id ? " canvas-card-dragged" : ""}`}
            data-card-id={card.id}
            style={{
              left: at.x,
              top: at.y,
              minHeight: h,
              ["--diagram-control-scale" as string]: Math.min(3, 1 / camera.scale),
            }}
          >
            <MapCard
              card={card}
              root={card.id === project.rootCardId}
              stale={stale.has(card.id)}
              focused={active}
              readOnly={readOnly}
              busy={busy}
              editing={card.id === (props.editingId ?? null)}
              canEdit={(props.editingId ?? null) === null}
              explanations={active ? explanationsOf(project, card.id) : NO_EXPLANATIONS}
              onCard={(id) => performance.now() - lastPan.current > VISUAL.clickSuppressionMs && onCard(id)}
              onEdit={props.onEdit ?? (() => {})}
              onHistory={props.onHistory ?? (() => {})}
              onSave={props.onSave ?? (async () => {})}
              onCancelEdit={props.onCancelEdit ?? (() => {})}
            />
            {editable && (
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
                <button type="button" className="canvas-card-tool" aria-label={`${label} · ${t("diagramDeleteCard")}`} title={t("diagramDeleteCard")} onClick={() => setTool({ kind: "delete", cardId: card.id })}>
                  <Trash2 size={15} aria-hidden />
                </button>
              </div>
            )}
          </article>
        );
      })}
      </div>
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
      <div className="canvas-toolbar">
        <button type="button" className="icon-button" aria-label={t("showWholeMap")} title={t("showWholeMap")} onClick={fitWhole}>
          <Maximize size={16} aria-hidden />
        </button>
        {onDiagramEdit && !readOnly && (
          <button type="button" className="icon-button" aria-label={t("diagramCreateCard")} title={t("diagramCreateCard")} disabled={busy} onClick={openCreate}>
            <Plus size={16} aria-hidden />
          </button>
        )}
      </div>
      {error && (
        <div className="canvas-error" role="alert">
          <span>{error}</span>
          <button type="button" className="icon-button" aria-label={t("close")} onClick={() => setError(null)}>
            ×
          </button>
        </div>
      )}
      {tool?.kind === "create" && onDiagramEdit && (
        <CardForm
          point={tool.point}
          width={size.width}
          height={size.height}
          onCancel={() => setTool(null)}
          onSubmit={async (title) => {
            const id = blank ? project.rootCardId : `card-${crypto.randomUUID()}`;
            await onDiagramEdit({ cards: [{ id, title, icon: "component", position: tool.position }] });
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

function panelStyle(point: Point, width: number, height: number, panelWidth: number, panelHeight: number) {
  const w = Math.min(panelWidth, width - 16);
  return { left: Math.max(8, Math.min(point.x, width - w - 8)), top: Math.max(8, Math.min(point.y, height - panelHeight)), width: w };
}

function CardForm({ point, width, height, onCancel, onSubmit }: { point: Point; width: number; height: number; onCancel: () => void; onSubmit: (title: string) => Promise<void> }) {
  const { t } = useLanguage();
  const [title, setTitle] = useState("");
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
        onSubmit(trimmed).catch((f) => {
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

function DeleteDialog({ heading, onCancel, onConfirm }: { heading: string; onCancel: () => void; onConfirm: () => Promise<void> }) {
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
