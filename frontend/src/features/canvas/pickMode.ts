// The tools of the diagram (at most one open at a time) and the preview of a connection being
// drawn while its target is picked.

import type { Point } from "../../state/layout/layout";
import { relationCurve } from "../../state/layout/routing";
import type { LinkChoice } from "./DiagramLinkForm";

export type Tool =
  // The new-card form at a screen point, for a world position.
  | { kind: "create"; point: Point; position: Point }
  | { kind: "delete"; cardId: string }
  // Choosing the target of a new connection from `from`: the pointer and the card under it.
  | { kind: "pick"; from: string; defaults?: LinkChoice; draft?: LinkChoice; point?: Point; target?: string }
  | { kind: "link"; from: string; to: string; point: Point; defaults?: LinkChoice; draft?: LinkChoice }
  // The card menu, or the canvas menu without a card.
  | { kind: "menu"; cardId?: string; point: Point }
  | null;

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

// The preview curve (an SVG path in screen points) from the source card's side facing the
// target card, or the pointer, into the target's facing side, or to the pointer: across (x)
// when the centres lie at least the source's width apart (half of it towards the pointer) or
// less than half its height apart vertically, else down or up (y).
export function previewPath(s: Rect, target: Rect | null, pointer: Point): string {
  const sc = { x: s.x + s.width / 2, y: s.y + s.height / 2 };
  const tc = target ? { x: target.x + target.width / 2, y: target.y + target.height / 2 } : pointer;
  const axis = Math.abs(tc.x - sc.x) >= (target ? s.width : s.width / 2) || Math.abs(tc.y - sc.y) < s.height / 2 ? "x" : "y";
  const start = axis === "x" ? { x: tc.x > sc.x ? s.x + s.width : s.x, y: sc.y } : { x: sc.x, y: tc.y > sc.y ? s.y + s.height : s.y };
  const end = !target
    ? pointer
    : axis === "x"
      ? { x: tc.x > sc.x ? target.x : target.x + target.width, y: tc.y }
      : { x: tc.x, y: tc.y > sc.y ? target.y : target.y + target.height };
  const [c1, c2] = relationCurve(start, end, axis);
  return `M${start.x} ${start.y} C${c1.x} ${c1.y} ${c2.x} ${c2.y} ${end.x} ${end.y}`;
}
