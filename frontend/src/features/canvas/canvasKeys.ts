// The keys of the canvas. On the canvas itself: + and − zoom about the centre, the arrows pan,
// 0 shows the whole map, Escape closes the open tool, ends an area selection, clears the
// selection or shows the whole map, the first of these that applies. Anywhere inside it: the
// context-menu key (or Shift+F10) opens the card menu, B selects the branch of the focused or
// active card (Shift+B adds it), Escape from a card closes the tool, clears the selection or
// leaves the focused card. On a card, Enter or Space chooses it as a link target while picking,
// and with Ctrl/⌘ adds it to the selection or takes it out.

import type { KeyboardEvent as ReactKeyboardEvent } from "react";
import type { Point } from "../../state/layout/layout";
import type { Tool } from "./pickMode";
import { VISUAL } from "./visual";

export type CanvasKeys = Pick<KeyboardEvent, "key" | "shiftKey" | "ctrlKey" | "metaKey" | "altKey">;

export interface CanvasKeyState {
  // The key went to the canvas itself, not to a card or a field inside it.
  onCanvas: boolean;
  // The key went to a text field or a panel.
  inField: boolean;
  // The card holding the keyboard focus, if any.
  focusedElement: string | undefined;
  activeId: string | null;
  // The camera's focused card.
  focusedId: string | null;
  tool: Tool;
  busy: boolean;
  editing: boolean;
  editable: boolean;
  selecting: boolean;
  selected: number;
  areaSelecting: boolean;
}

export type CanvasKeyAction =
  | { kind: "menu"; card: string | undefined }
  | { kind: "branch"; id: string; add: boolean }
  | { kind: "close-tool" }
  | { kind: "cancel-area" }
  | { kind: "clear-selection" }
  | { kind: "show-whole" }
  | { kind: "zoom"; factor: number }
  | { kind: "pan"; by: Point }
  | { kind: "none" };

// `handled`: the key is the canvas's, so the web view does nothing else with it.
export interface CanvasKeyResult {
  action: CanvasKeyAction;
  handled: boolean;
}

const step = VISUAL.keyboardPanStep;
const moves: Record<string, Point> = { ArrowLeft: { x: step, y: 0 }, ArrowRight: { x: -step, y: 0 }, ArrowUp: { x: 0, y: step }, ArrowDown: { x: 0, y: -step } };
const NONE: CanvasKeyAction = { kind: "none" };

export function canvasKey(e: CanvasKeys, s: CanvasKeyState): CanvasKeyResult | null {
  const openTool = s.tool && s.tool.kind !== "delete";
  if (e.key === "ContextMenu" || (e.key === "F10" && e.shiftKey)) {
    if (!s.editable || s.tool) return null;
    return { action: { kind: "menu", card: s.focusedElement }, handled: true };
  }
  if ((e.key === "b" || e.key === "B") && !e.ctrlKey && !e.metaKey && !e.altKey && !s.inField) {
    const id = s.focusedElement ?? s.activeId;
    if (!s.selecting || !id) return null;
    return { action: { kind: "branch", id, add: e.shiftKey }, handled: true };
  }
  // From a card or a field the key goes on to the web view as well.
  if (e.key === "Escape" && !s.onCanvas) {
    if (openTool && !s.busy) return { action: { kind: "close-tool" }, handled: false };
    if (s.selected && !s.tool) return { action: { kind: "clear-selection" }, handled: false };
    if (!s.tool && s.focusedId && !s.inField && !s.editing) return { action: { kind: "show-whole" }, handled: false };
    return { action: NONE, handled: false };
  }
  if (!s.onCanvas) return null;
  if (e.key === "+" || e.key === "=") return { action: { kind: "zoom", factor: VISUAL.keyboardZoomStep }, handled: true };
  if (e.key === "-") return { action: { kind: "zoom", factor: 1 / VISUAL.keyboardZoomStep }, handled: true };
  if (e.key === "Escape") {
    // A busy canvas keeps its tool open, and Escape stops there.
    if (openTool) return { action: s.busy ? NONE : { kind: "close-tool" }, handled: true };
    if (s.areaSelecting) return { action: { kind: "cancel-area" }, handled: true };
    if (s.selected) return { action: { kind: "clear-selection" }, handled: true };
    return { action: { kind: "show-whole" }, handled: true };
  }
  if (e.key === "0") return { action: { kind: "show-whole" }, handled: true };
  if (moves[e.key]) return { action: { kind: "pan", by: moves[e.key] }, handled: true };
  return null;
}

export type CardKeyAction = "choose-target" | "toggle" | null;

// Enter or Space on a card; a key from a field or the card's tool row stays theirs.
export function cardKey(e: CanvasKeys, s: { inField: boolean; inTools: boolean; picking: boolean; selecting: boolean }): CardKeyAction {
  if (e.key !== "Enter" && e.key !== " ") return null;
  if (s.inField || s.inTools) return null;
  if (s.picking) return "choose-target";
  if ((e.ctrlKey || e.metaKey) && s.selecting) return "toggle";
  return null;
}

export interface CanvasKeyActions {
  host: { current: HTMLElement | null };
  state: () => Omit<CanvasKeyState, "onCanvas" | "inField" | "focusedElement">;
  // The menu opens at this point inside the card or the canvas.
  openMenu: (cardId: string | undefined, at: { clientX: number; clientY: number }) => void;
  branchSelect: (id: string, add: boolean) => void;
  closeTool: () => void;
  cancelArea: () => void;
  clearSelection: () => void;
  showWhole: () => void;
  zoom: (factor: number) => void;
  pan: (by: Point) => void;
}

export const inField = (el: Element | null) => !!el?.closest("input, textarea, select, [contenteditable='true'], .canvas-panel");

// The canvas's key handler: reads the state the decision needs from the event and the document,
// and carries the action out.
export function useCanvasKeys(a: CanvasKeyActions): (e: ReactKeyboardEvent) => void {
  return (e) => {
    const focusedElement = (document.activeElement as HTMLElement | null)?.closest<HTMLElement>(".canvas-card")?.dataset.cardId;
    const target = e.target as HTMLElement;
    const result = canvasKey(e, { ...a.state(), onCanvas: target === a.host.current, inField: inField(target), focusedElement });
    if (!result) return;
    if (result.handled) e.preventDefault();
    const action = result.action;
    switch (action.kind) {
      case "menu": {
        const el = action.card ? a.host.current?.querySelector(`[data-card-id="${CSS.escape(action.card)}"]`) : a.host.current;
        const r = el?.getBoundingClientRect();
        if (r) a.openMenu(action.card, { clientX: r.left + 0.4 * r.width, clientY: r.top + 0.45 * r.height });
        break;
      }
      case "branch":
        a.branchSelect(action.id, action.add);
        break;
      case "close-tool":
        a.closeTool();
        break;
      case "cancel-area":
        a.cancelArea();
        break;
      case "clear-selection":
        a.clearSelection();
        break;
      case "show-whole":
        a.showWhole();
        break;
      case "zoom":
        a.zoom(action.factor);
        break;
      case "pan":
        a.pan(action.by);
        break;
    }
  };
}
