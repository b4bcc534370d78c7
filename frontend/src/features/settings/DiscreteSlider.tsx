// A slider over a few named positions: marks at the inner ones, the value as text. Keys commit at
// once; a drag moves the thumb freely and commits the nearest position on release.

import { useEffect, useRef, useState, type KeyboardEvent, type PointerEvent } from "react";

// A press this close to the thumb grabs it where it was pressed instead of centring it.
const GRAB_PX = 10;

export interface DiscreteSliderProps {
  label: string;
  // The name of each position, in order.
  labels: readonly string[];
  value: number;
  disabled?: boolean;
  autoFocus?: boolean;
  onCommit: (index: number) => void;
}

export function DiscreteSlider({ label, labels, value, disabled = false, autoFocus, onCommit }: DiscreteSliderProps) {
  const last = labels.length - 1;
  const blocked = disabled || last < 1;
  const track = useRef<HTMLDivElement>(null);
  const root = useRef<HTMLDivElement>(null);
  // While dragging: the thumb's place along the track (0 to 1) and where the thumb was grabbed.
  const [drag, setDrag] = useState<{ at: number; offset: number } | null>(null);
  const nearest = drag ? Math.round(drag.at * last) : value;
  const fraction = drag ? drag.at : last > 0 ? value / last : 0;

  useEffect(() => {
    if (!drag) return;
    const end = () => setDrag(null);
    window.addEventListener("blur", end);
    return () => window.removeEventListener("blur", end);
  }, [drag]);
  useEffect(() => {
    if (blocked) setDrag(null);
  }, [blocked]);
  // React focuses only form controls by itself.
  useEffect(() => {
    if (autoFocus) root.current?.focus();
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  const place = (clientX: number, offset: number) => {
    const box = track.current?.getBoundingClientRect();
    if (!box || box.width <= 0) return 0;
    return Math.min(1, Math.max(0, (clientX - offset - box.left) / box.width));
  };
  const commit = (index: number) => {
    const to = Math.min(last, Math.max(0, index));
    if (to !== value) onCommit(to);
  };

  const onPointerDown = (e: PointerEvent<HTMLDivElement>) => {
    if (blocked || e.button !== 0) return;
    e.preventDefault();
    e.currentTarget.focus();
    const box = track.current?.getBoundingClientRect();
    const thumb = box ? box.left + fraction * box.width : e.clientX;
    const offset = Math.abs(e.clientX - thumb) <= GRAB_PX ? e.clientX - thumb : 0;
    e.currentTarget.setPointerCapture?.(e.pointerId);
    setDrag({ at: place(e.clientX, offset), offset });
  };
  const onPointerMove = (e: PointerEvent<HTMLDivElement>) => {
    if (!drag) return;
    // A move without the button pressed: the release was lost, so nothing is committed.
    if ((e.buttons & 1) === 0) return setDrag(null);
    setDrag({ ...drag, at: place(e.clientX, drag.offset) });
  };
  const onPointerUp = (e: PointerEvent<HTMLDivElement>) => {
    if (!drag) return;
    const at = place(e.clientX, drag.offset);
    setDrag(null);
    commit(Math.round(at * last));
  };
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (blocked) return;
    const to =
      e.key === "ArrowLeft" || e.key === "ArrowDown"
        ? value - 1
        : e.key === "ArrowRight" || e.key === "ArrowUp"
          ? value + 1
          : e.key === "Home"
            ? 0
            : e.key === "End"
              ? last
              : null;
    if (to === null) return;
    e.preventDefault();
    commit(to);
  };

  return (
    <div className="discrete-slider-field">
      <div
        className={`discrete-slider${drag ? " discrete-slider-dragging" : ""}`}
        ref={root}
        role="slider"
        tabIndex={blocked ? -1 : 0}
        aria-label={label}
        aria-valuemin={0}
        aria-valuemax={last}
        aria-valuenow={nearest}
        aria-valuetext={labels[nearest]}
        aria-disabled={blocked || undefined}
        onKeyDown={onKeyDown}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerUp}
        onPointerCancel={() => setDrag(null)}
      >
        <div className="discrete-slider-track" ref={track}>
          {labels.slice(1, -1).map((_, i) => (
            <span key={i} className="discrete-slider-mark" style={{ left: `${((i + 1) / last) * 100}%` }} />
          ))}
          <span className="discrete-slider-thumb" style={{ left: `${fraction * 100}%` }} />
        </div>
      </div>
      <span className="effort-value">{labels[nearest]}</span>
    </div>
  );
}
