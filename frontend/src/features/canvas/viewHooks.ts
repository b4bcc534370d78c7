// What the canvas measures and listens to outside its gestures: its own size and the top of the
// map footer, the sizes its cards report, and whether Shift is held; and the handlers it hands
// its cards, which keep their identity across its renders.

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type RefObject } from "react";
import type { CardSize } from "./placement";

// The canvas's size and the top of the map footer relative to it, remeasured on every size
// change of either and of the window.
export function useCanvasSize(host: RefObject<HTMLDivElement | null>, toolbar: HTMLElement | null | undefined) {
  const [size, setSize] = useState({ width: 0, height: 0, footerTop: Infinity });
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
  return size;
}

// Card sizes as the cards report them, applied at most once a frame and only when they differ
// from a card's last size.
export function useCardSizes() {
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
  return { measured, onSize };
}

// Shift held anywhere marks the canvas for the selection cursor, until it is released or the
// window loses the focus.
export function useShiftHeld(): boolean {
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
  return shiftHeld;
}

// Handlers that stay the same functions for the canvas's life, each calling the one of the latest
// render: what is drawn with them is not drawn again only because the canvas was.
export function useStableHandlers<T extends { [K in keyof T]: (...args: never[]) => unknown }>(latest: T): T {
  const ref = useRef(latest);
  ref.current = latest;
  return useMemo(() => {
    const out = {} as T;
    for (const key of Object.keys(ref.current) as (keyof T)[]) out[key] = ((...args: never[]) => ref.current[key](...args)) as T[keyof T];
    return out;
  }, []);
}
