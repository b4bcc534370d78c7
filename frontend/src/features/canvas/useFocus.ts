// The focused card: framed once its measured size is known and again whenever that size or the
// canvas size changes while it is framed. A new active card (from the reading trail, the card
// search, the selection panel) is focused; activating a card by a click gives the canvas the
// keyboard focus and makes the card the active one.

import { useEffect, useRef, useState, type RefObject } from "react";
import type { Point } from "../../state/layout/layout";
import { frameCard, type Camera, type ViewMetrics } from "./draw";
import type { CardSize } from "./placement";
import { VISUAL } from "./visual";

export interface FocusContext {
  host: RefObject<HTMLDivElement | null>;
  activeId: string | null;
  onCard: (id: string) => void;
  measured: ReadonlyMap<string, CardSize>;
  positions: ReadonlyMap<string, Point>;
  size: { width: number };
  view: ViewMetrics;
  glide: (next: Camera) => void;
  // When the last pan or area selection ended.
  lastPan: { current: number };
}

export function useFocus({ host, activeId, onCard, measured, positions, size, view, glide, lastPan }: FocusContext) {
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
  const lastActive = useRef(activeId);
  useEffect(() => {
    if (lastActive.current === activeId) return;
    lastActive.current = activeId;
    if (activeId) focus(activeId);
  }, [activeId]);
  // Focuses a card and makes it the active one (the end of the trail).
  const select = (id: string) => {
    focus(id);
    if (id !== activeId) onCard(id);
  };
  // A click that ends a pan is no activation.
  const activate = (id: string) => {
    if (performance.now() - lastPan.current <= VISUAL.clickSuppressionMs) return;
    host.current?.focus({ preventScroll: true });
    select(id);
  };
  return { focusedId, setFocusedId, setFraming, unfocus, select, activate };
}
