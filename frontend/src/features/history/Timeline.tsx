// The timeline of change groups: a list drawing only the rows in view (and 5 more on each
// side), moved through with the keys without choosing; on narrow windows a choice instead.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { useLanguage } from "../../i18n";
import { DropdownSelect } from "../../ui/DropdownSelect";
import { TIMELINE_ROW_PX, timelineWindow, type ChangeGroup } from "../../state/historyGroups";

export interface TimelineProps {
  groups: ChangeGroup[];
  chosen?: ChangeGroup;
  onChoose: (g: ChangeGroup) => void;
  // The row's face, and its text for the narrow choice.
  renderRow: (g: ChangeGroup) => React.ReactNode;
  rowText: (g: ChangeGroup) => string;
}

const NARROW = "(max-width: 660px)";

function useNarrowTimeline(): boolean {
  const [narrow, setNarrow] = useState(() => window.matchMedia?.(NARROW).matches ?? false);
  useEffect(() => {
    const list = window.matchMedia?.(NARROW);
    if (!list) return;
    const change = () => setNarrow(list.matches);
    list.addEventListener?.("change", change);
    return () => list.removeEventListener?.("change", change);
  }, []);
  return narrow;
}

export function Timeline({ groups, chosen, onChoose, renderRow, rowText }: TimelineProps) {
  const { t } = useLanguage();
  const narrow = useNarrowTimeline();
  const list = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewHeight, setViewHeight] = useState(480);
  const pendingFocus = useRef<number | null>(null);
  const chosenIndex = chosen ? groups.indexOf(chosen) : -1;
  const range = timelineWindow(groups.length, scrollTop, viewHeight);
  const chosenRendered = chosenIndex >= range.first && chosenIndex <= range.last;

  useLayoutEffect(() => {
    if (list.current) setViewHeight(list.current.clientHeight || 480);
  }, [narrow]);
  // Choosing scrolls the chosen row into view.
  useLayoutEffect(() => {
    const box = list.current;
    if (!box || chosenIndex < 0) return;
    const top = chosenIndex * TIMELINE_ROW_PX;
    if (top < box.scrollTop) box.scrollTop = top;
    else if (top + TIMELINE_ROW_PX > box.scrollTop + (box.clientHeight || viewHeight)) box.scrollTop = top + TIMELINE_ROW_PX - (box.clientHeight || viewHeight);
    setScrollTop(box.scrollTop);
  }, [chosen?.id]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    const at = pendingFocus.current;
    if (at === null) return;
    const row = list.current?.querySelector<HTMLElement>(`[data-index="${at}"]`);
    if (row) {
      pendingFocus.current = null;
      row.focus({ preventScroll: true });
    }
  });

  if (narrow)
    return (
      <DropdownSelect
        className="history-timeline-choice"
        label={t("historyTimeline")}
        value={chosen?.id ?? ""}
        searchable={groups.length > 10}
        options={groups.map((g) => ({ value: g.id, label: rowText(g) }))}
        onChange={(id) => {
          const g = groups.find((x) => x.id === id);
          if (g) onChoose(g);
        }}
      />
    );

  const moveFocus = (to: number) => {
    const at = Math.max(0, Math.min(groups.length - 1, to));
    const box = list.current;
    if (box) {
      const top = at * TIMELINE_ROW_PX;
      if (top < box.scrollTop) box.scrollTop = top;
      else if (top + TIMELINE_ROW_PX > box.scrollTop + box.clientHeight) box.scrollTop = top + TIMELINE_ROW_PX - box.clientHeight;
      setScrollTop(box.scrollTop);
    }
    pendingFocus.current = at;
    // The row may be drawn already, and then nothing else draws the list again.
    const row = list.current?.querySelector<HTMLElement>(`[data-index="${at}"]`);
    if (row) {
      pendingFocus.current = null;
      row.focus({ preventScroll: true });
    }
  };
  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
    const focused = Number((document.activeElement as HTMLElement | null)?.dataset?.index ?? chosenIndex);
    const from = Number.isFinite(focused) && focused >= 0 ? focused : Math.max(0, chosenIndex);
    const page = Math.max(1, Math.floor((list.current?.clientHeight ?? 0) / TIMELINE_ROW_PX));
    const moves: Record<string, number> = { ArrowDown: from + 1, ArrowUp: from - 1, PageDown: from + page, PageUp: from - page, Home: 0, End: groups.length - 1 };
    if (!(e.key in moves)) return;
    e.preventDefault();
    e.stopPropagation();
    moveFocus(moves[e.key]);
  };

  return (
    <div
      ref={list}
      className="history-timeline"
      role="list"
      aria-label={t("historyTimeline")}
      tabIndex={chosenRendered ? -1 : 0}
      onKeyDown={onKeyDown}
      onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}
    >
      <div className="history-timeline-window" style={{ height: groups.length * TIMELINE_ROW_PX }}>
        {groups.slice(range.first, range.last + 1).map((g, i) => {
          const index = range.first + i;
          return (
            <div key={g.id} role="listitem" className="history-timeline-item" style={{ top: index * TIMELINE_ROW_PX }}>
              <button
                type="button"
                className="history-row"
                aria-pressed={g === chosen}
                tabIndex={g === chosen ? 0 : -1}
                data-group={g.id}
                data-index={index}
                onClick={() => onChoose(g)}
              >
                {renderRow(g)}
              </button>
            </div>
          );
        })}
      </div>
    </div>
  );
}
