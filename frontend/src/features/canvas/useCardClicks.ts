// Clicks on the canvas's cards and menus: the target of a connection being drawn, Ctrl/⌘
// toggling a card in the selection, a plain click clearing the selection before the card acts as
// usual, branch selection, and the card menu (its key, or the context menu of the pointer).

import { useEffect, useRef, type KeyboardEvent as ReactKeyboardEvent, type MouseEvent as ReactMouseEvent, type PointerEvent as ReactPointerEvent } from "react";
import type { Point } from "../../state/layout/layout";
import { cardKey as cardKeyAction, inField } from "./canvasKeys";
import type { LinkChoice } from "./DiagramLinkForm";
import type { Tool } from "./pickMode";
import { EMPTY_SELECTION, selectBranch, toggleCard, type Branches, type Selection } from "./selection";

export interface CardClickContext {
  tool: Tool;
  setTool: (tool: Tool | ((t: Tool) => Tool)) => void;
  setError: (error: string | null) => void;
  busy: boolean;
  editable: boolean;
  selecting: boolean;
  selection: (Selection & { change: (next: Selection) => void }) | undefined;
  graph: Branches;
  unfocus: () => void;
  localPoint: (e: { clientX: number; clientY: number }) => Point;
  screenRect: (id: string) => { x: number; y: number; width: number; height: number } | null;
}

export function useCardClicks(ctx: CardClickContext) {
  const { tool, setTool, setError, busy, editable, selecting, selection, graph, localPoint } = ctx;
  const changeSelection = (next: Selection | null) => {
    if (next && selection) selection.change(next);
  };
  const branchSelect = (id: string, add: boolean) => {
    if (!selection) return;
    changeSelection(selectBranch(selection, graph, id, add));
  };

  // Picking unfocuses, so that no shade lies over the cards to choose from.
  const startPick = (from: string, defaults?: LinkChoice, draft?: LinkChoice) => {
    ctx.unfocus();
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

  const cardClick = (e: ReactMouseEvent, id: string) => {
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
  const cardKey = (e: ReactKeyboardEvent, id: string) => {
    const target = e.target as HTMLElement;
    const action = cardKeyAction(e, { inField: inField(target), inTools: !!target.closest(".canvas-card-tools"), picking: tool?.kind === "pick", selecting: selecting && !!selection });
    if (!action) return;
    e.preventDefault();
    e.stopPropagation();
    if (action === "toggle") changeSelection(toggleCard(selection!, id, graph));
    else {
      const r = ctx.screenRect(id);
      if (r) chooseTarget(id, { x: r.x + r.width, y: r.y + r.height });
    }
  };

  const contextMenu = (e: ReactMouseEvent) => {
    const target = e.target as HTMLElement;
    if (!editable || inField(target)) return;
    // A text selection in an unfolded card's body keeps its own menu.
    if (target.closest(".map-card-body") && !(window.getSelection()?.isCollapsed ?? true)) return;
    e.preventDefault();
    openMenu(target.closest<HTMLElement>("[data-card-id]")?.dataset.cardId, localPoint(e));
  };

  return { changeSelection, branchSelect, startPick, chooseTarget, pickPointer, openMenu, cardClick, cardKey, contextMenu };
}
