// The frame's global keyboard and mouse input: Alt+Shift+S opens or closes the sources panel,
// Ctrl+F (⌘F) the card search on the canvas, the mouse's back and forward buttons step the focused
// card or go along the trail. None acts on a key repeat, during text composition, on an event
// already handled or under a modal dialog.

import { useEffect, useRef } from "react";
import type { StudyMode } from "../../state/viewState";

export interface ShortcutState {
  // A project or the new-project draft is shown.
  shown: boolean;
  // A project is open (not the draft).
  open: boolean;
  overlay: boolean;
  busy: boolean;
  // A card editor is open.
  editing: boolean;
  mode: StudyMode;
  blankCanvas: boolean;
  modalOpen: boolean;
  inTextField: boolean;
  // The card search may look on the canvas now (no pick mode or tool in its way).
  searchable: () => boolean;
}

type Keys = Pick<KeyboardEvent, "key" | "code" | "altKey" | "shiftKey" | "ctrlKey" | "metaKey" | "repeat" | "isComposing" | "defaultPrevented">;

export function keyShortcut(e: Keys, s: ShortcutState): "sources" | "card-search" | null {
  if (e.repeat || e.isComposing || e.defaultPrevented || s.modalOpen) return null;
  const key = e.key.toLowerCase();
  if (e.altKey && e.shiftKey && !e.ctrlKey && !e.metaKey && (e.code === "KeyS" || key === "s"))
    return s.shown && !s.overlay ? "sources" : null;
  if ((e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && (e.code === "KeyF" || key === "f")) {
    if (s.mode !== "scheme" || !s.open || s.blankCanvas || s.busy || s.overlay || s.editing || s.inTextField) return null;
    return s.searchable() ? "card-search" : null;
  }
  return null;
}

// `handled`: the button is the frame's, so the web view does nothing else with it.
export function mouseShortcut(button: number, s: ShortcutState): { handled: boolean; direction: "back" | "forward" | null } {
  if (button !== 3 && button !== 4) return { handled: false, direction: null };
  if (!s.open || s.overlay || s.busy || s.modalOpen) return { handled: false, direction: null };
  // The focus stays on a card being edited: its Save and Discard go where the focus goes.
  if (s.editing) return { handled: true, direction: null };
  return { handled: true, direction: button === 3 ? "back" : "forward" };
}

export interface ShortcutActions {
  state: () => Omit<ShortcutState, "modalOpen" | "inTextField">;
  toggleSources: () => void;
  openCardSearch: () => void;
  // On the canvas a focused card steps to its neighbour along the lines; else the trail.
  step: (direction: "back" | "forward", onCanvas: boolean) => void;
}

export function useShortcuts(actions: ShortcutActions): void {
  const latest = useRef(actions);
  latest.current = actions;
  useEffect(() => {
    const state = (): ShortcutState => {
      const el = document.activeElement as HTMLElement | null;
      return {
        ...latest.current.state(),
        modalOpen: !!document.querySelector("dialog[open]"),
        inTextField: !!el && (el.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(el.tagName)),
      };
    };
    const keydown = (e: KeyboardEvent) => {
      const action = keyShortcut(e, state());
      if (!action) return;
      e.preventDefault();
      if (action === "sources") latest.current.toggleSources();
      else latest.current.openCardSearch();
    };
    const mouse = (e: MouseEvent) => {
      const s = state();
      const { handled, direction } = mouseShortcut(e.button, s);
      if (!handled) return;
      e.preventDefault();
      if (direction) latest.current.step(direction, s.mode === "scheme");
    };
    window.addEventListener("keydown", keydown);
    window.addEventListener("mouseup", mouse);
    return () => {
      window.removeEventListener("keydown", keydown);
      window.removeEventListener("mouseup", mouse);
    };
  }, []);
}
