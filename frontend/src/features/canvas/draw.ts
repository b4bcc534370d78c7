// The canvas's drawing surface: background dots that blend between two spacings as the scale
// changes, the tree and sequence lines with rounded corners and arrowheads, dashed related
// lines; and the camera that shows the whole map.

import { CARD_WIDTH, DEFAULT_HEIGHT, type Heights, type Point } from "../../state/layout/layout";
import type { MapPaths } from "../../state/layout/routing";

export interface Camera {
  x: number;
  y: number;
  scale: number;
}

export const smoothstep = (t: number) => {
  const c = Math.max(0, Math.min(1, t));
  return c * c * (3 - 2 * c);
};

// The band of the canvas in which a card or the map is framed.
export interface ViewMetrics {
  width: number;
  height: number;
  focusTop: number;
  focusBottom: number;
}

export const viewMetrics = (width: number, height: number, footerTop = Infinity): ViewMetrics => ({
  width,
  height,
  focusTop: 12,
  focusBottom: Math.min(height, footerTop) - 12,
});

// The camera that shows every placed card whole, each as tall as `heights` says (110 when it
// does not say), inside the focus band of `view`.
export function fitScale(positions: ReadonlyMap<string, Point>, heights: Heights, view: ViewMetrics): Camera {
  const { width, height, focusTop, focusBottom } = view;
  let x0 = Infinity;
  let y0 = Infinity;
  let x1 = -Infinity;
  let y1 = -Infinity;
  for (const [id, p] of positions) {
    x0 = Math.min(x0, p.x);
    y0 = Math.min(y0, p.y);
    x1 = Math.max(x1, p.x + CARD_WIDTH);
    y1 = Math.max(y1, p.y + (heights.get(id) ?? DEFAULT_HEIGHT));
  }
  const bw = x1 - x0;
  const bh = y1 - y0;
  const scale = Math.min(0.8, (0.9 * width) / bw, Math.min(focusBottom - focusTop, 0.78 * height) / bh);
  const top = Math.max(focusTop, Math.min((height - bh * scale) / 2, focusBottom - bh * scale));
  return { scale, x: width / 2 - (x0 + bw / 2) * scale, y: top - y0 * scale };
}

// The row of card actions under a focused card's body.
export const ACTION_ROW = 47;

// The camera that shows a focused card of full height `h` at `at`: as wide as the focus width
// allows, whole between the focus band's edges, centred horizontally.
export function frameCard(at: Point, h: number, view: ViewMetrics, focusWidth = 550): Camera {
  const { width, height, focusTop, focusBottom } = view;
  const tall = h + ACTION_ROW;
  const scale = Math.min(Math.min(focusWidth, 0.9 * width) / CARD_WIDTH, Math.max(1, focusBottom - focusTop) / tall);
  const top = Math.max(focusTop, Math.min((height - tall * scale) / 2, focusBottom - tall * scale));
  return { scale, x: width / 2 - (at.x + CARD_WIDTH / 2) * scale, y: top - at.y * scale };
}

// The smallest and largest scale: never so far out that the whole map cannot be fitted.
export const zoomLimits = (fit: number, width: number) => ({ min: Math.min(0.008, fit), max: Math.max(4, (2 * width) / CARD_WIDTH) });

// How far the background grid moves for a new camera target: a share of the camera's movement,
// so the grid seems to lie further away than the cards. Between equal scales the share of the
// pan; across a zoom the movement beyond zooming about the centre, damped by the size of the
// zoom, plus the share of the explicit pan.
export function gridShift(from: Camera, to: Camera, width: number, height: number, explicit: Point = { x: 0, y: 0 }, pan = 0.15, zoom = 0.05): Point {
  if (to.scale === from.scale) return { x: (to.x - from.x) * pan, y: (to.y - from.y) * pan };
  const k = to.scale / from.scale;
  const r = k - 1;
  const damp = (zoom * Math.log(1 + r)) / r;
  const zx = width / 2 - (width / 2 - from.x) * k;
  const zy = height / 2 - (height / 2 - from.y) * k;
  return { x: (to.x - zx - explicit.x) * damp + pan * explicit.x, y: (to.y - zy - explicit.y) * damp + pan * explicit.y };
}

function colours(el: Element) {
  const style = getComputedStyle(el);
  const read = (name: string, fallback: string) => style.getPropertyValue(name).trim() || fallback;
  return {
    dot: read("--map-dot-color", "#746189"),
    link: read("--map-link-color", "#8b68bd78"),
    sequence: read("--map-sequence-color", "#bc93eee0"),
  };
}

function roundedPath(ctx: CanvasRenderingContext2D, pts: readonly Point[], radius: number) {
  ctx.moveTo(pts[0].x, pts[0].y);
  for (let i = 1; i < pts.length - 1; i++) {
    const a = pts[i - 1];
    const b = pts[i];
    const c = pts[i + 1];
    const r = Math.min(radius, Math.hypot(b.x - a.x, b.y - a.y) / 2, Math.hypot(c.x - b.x, c.y - b.y) / 2);
    ctx.arcTo(b.x, b.y, c.x, c.y, r);
  }
  const last = pts[pts.length - 1];
  ctx.lineTo(last.x, last.y);
}

// The drawing surfaces are kept in ordinary memory rather than on the graphics device: an
// accelerated canvas is a compositing layer of its own, which puts every card element drawn over
// it on a layer too; with a large map that cost the web view far more than it saved (panning a
// 1,000-card map took four times as long a frame). Lines and dots are cheap for the processor.
function surfaceContext(canvas: HTMLCanvasElement): CanvasRenderingContext2D | null {
  return canvas.getContext("2d", { willReadFrequently: true });
}

export function drawLines(
  canvas: HTMLCanvasElement,
  width: number,
  height: number,
  camera: Camera,
  paths: MapPaths,
  blank: boolean,
): void {
  const ratio = Math.min(window.devicePixelRatio || 1, 2);
  if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
    canvas.style.width = `${width}px`;
    canvas.style.height = `${height}px`;
  }
  const ctx = surfaceContext(canvas);
  if (!ctx) return;
  const ink = colours(canvas);
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, width, height);
  drawDots(ctx, camera, width, height, ink);
  if (blank) return;
  // Lines are drawn once into a picture half a view larger on every side;
  // panning within that margin only moves the picture.
  const mx = Math.ceil(width / 2);
  const my = Math.ceil(height / 2);
  const inkKey = JSON.stringify(ink);
  let cache = caches.get(canvas);
  const valid =
    cache &&
    cache.scale === camera.scale &&
    cache.paths === paths &&
    cache.width === width &&
    cache.height === height &&
    cache.ratio === ratio &&
    cache.ink === inkKey &&
    Math.abs(camera.x - cache.x) <= mx &&
    Math.abs(camera.y - cache.y) <= my;
  if (!valid) {
    const picture = cache?.picture ?? document.createElement("canvas");
    picture.width = Math.round((width + 2 * mx) * ratio);
    picture.height = Math.round((height + 2 * my) * ratio);
    const pctx = surfaceContext(picture);
    if (!pctx) return;
    pctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    pctx.clearRect(0, 0, width + 2 * mx, height + 2 * my);
    drawScene(pctx, { x: camera.x + mx, y: camera.y + my, scale: camera.scale }, width + 2 * mx, height + 2 * my, paths, ink);
    cache = { picture, scale: camera.scale, paths, width, height, ratio, ink: inkKey, x: camera.x, y: camera.y };
    caches.set(canvas, cache);
  }
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.drawImage(cache!.picture, Math.round((camera.x - cache!.x - mx) * ratio), Math.round((camera.y - cache!.y - my) * ratio));
}

interface Picture {
  picture: HTMLCanvasElement;
  scale: number;
  paths: MapPaths;
  width: number;
  height: number;
  ratio: number;
  ink: string;
  x: number;
  y: number;
}
const caches = new WeakMap<HTMLCanvasElement, Picture>();

type Ink = ReturnType<typeof colours>;

function drawDots(ctx: CanvasRenderingContext2D, camera: Camera, width: number, height: number, ink: Ink) {
  // Background dots.
  const base = 52 * camera.scale;
  const f = Math.log2(32 / base);
  const level = Math.floor(f);
  const s = base * 2 ** level;
  const b = smoothstep(f - level);
  const first = 0.46 * (1 - b);
  for (const [spacing, alpha] of [
    [s, first],
    [2 * s, (0.46 - first) / (1 - first)],
  ] as const) {
    if (alpha < 0.002) continue;
    const r = Math.min(1, spacing / 24);
    ctx.globalAlpha = alpha;
    ctx.fillStyle = ink.dot;
    ctx.beginPath();
    const ox = ((camera.x % spacing) + spacing) % spacing;
    const oy = ((camera.y % spacing) + spacing) % spacing;
    for (let x = ox; x < width; x += spacing) for (let y = oy; y < height; y += spacing) ctx.rect(x - r, y - r, 2 * r, 2 * r);
    ctx.fill();
  }
  ctx.globalAlpha = 1;
  ctx.globalAlpha = 1;
}

function drawScene(
  ctx: CanvasRenderingContext2D,
  camera: Camera,
  width: number,
  height: number,
  paths: MapPaths,
  ink: Ink,
) {
  const toScreen = (p: Point): Point => ({ x: camera.x + p.x * camera.scale, y: camera.y + p.y * camera.scale });
  const inView = (bx: { x0: number; y0: number; x1: number; y1: number }) => {
    const a = toScreen({ x: bx.x0, y: bx.y0 });
    const z = toScreen({ x: bx.x1, y: bx.y1 });
    return z.x >= 0 && z.y >= 0 && a.x <= width && a.y <= height;
  };
  ctx.lineWidth = Math.max(0.8, Math.min(1.8 * camera.scale, 2));
  ctx.lineJoin = "round";
  const radius = 14 * camera.scale;
  for (const ordered of [false, true]) {
    ctx.strokeStyle = ordered ? ink.sequence : ink.link;
    ctx.beginPath();
    const heads: Point[][] = [];
    for (const p of paths.connectionPaths) {
      if (p.connection.ordered !== ordered || p.points.length < 2 || !inView(p.bounds)) continue;
      const pts = p.points.map(toScreen);
      roundedPath(ctx, pts, radius);
      if (ordered) heads.push(pts.slice(-2));
    }
    ctx.stroke();
    for (const [a, z] of heads) {
      const segment = Math.hypot(z.x - a.x, z.y - a.y);
      const length = Math.min(Math.max(3, Math.min(8, 13 * camera.scale)), segment / 2);
      if (length <= 0) continue;
      const ux = (z.x - a.x) / segment;
      const uy = (z.y - a.y) / segment;
      ctx.beginPath();
      ctx.moveTo(z.x - ux * length - uy * (length / 2), z.y - uy * length + ux * (length / 2));
      ctx.lineTo(z.x, z.y);
      ctx.lineTo(z.x - ux * length + uy * (length / 2), z.y - uy * length - ux * (length / 2));
      ctx.stroke();
    }
  }
  ctx.save();
  ctx.setLineDash([Math.max(3, 8 * camera.scale), Math.max(2, 5 * camera.scale)]);
  ctx.lineCap = "round";
  ctx.globalAlpha = 0.65;
  ctx.strokeStyle = ink.sequence;
  ctx.beginPath();
  for (const pts of paths.relatedPaths) if (pts.length > 1) roundedPath(ctx, pts.map(toScreen), radius);
  ctx.stroke();
  ctx.restore();
}
