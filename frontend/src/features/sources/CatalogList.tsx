// The catalog's list of entries, files first and web pages after.

import { File, Globe, TriangleAlert } from "lucide-react";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useLanguage } from "../../i18n";
import { ROW_PX, WINDOW_FROM, catalogLayout, citesStale, windowRows, type CatalogEntry } from "./catalog";

interface CatalogListProps {
  visible: CatalogEntry[];
  active?: CatalogEntry;
  stale: Set<string>;
  initialScroll?: number;
  resetKey: string;
  onScrollTop: (top: number) => void;
  onOpen: (e: CatalogEntry) => void;
}

// The two groups of entries; from 100 entries on only the rows in view (and 6 more on each
// side) are drawn. One entry is in the tab order; arrows, pages, Home and End move the focus.
export function CatalogList({ visible, active, stale, initialScroll, resetKey, onScrollTop, onOpen }: CatalogListProps) {
  const { t } = useLanguage();
  const list = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewHeight, setViewHeight] = useState(600);
  const [focusKey, setFocusKey] = useState<string | null>(null);
  const pendingFocus = useRef<string | null>(null);
  const windowed = visible.length >= WINDOW_FROM;
  const layout = useMemo(() => catalogLayout(visible), [visible]);
  const rows = layout.items.filter((i): i is Extract<typeof i, { type: "row" }> => i.type === "row");
  const range = windowed ? windowRows(layout.items, scrollTop, viewHeight) : { first: 0, last: rows.length - 1 };
  const tabKey = (focusKey && visible.some((e) => e.key === focusKey) ? focusKey : null) ?? (active && visible.includes(active) ? active.key : visible[0]?.key);
  const tabIndex = rows.findIndex((r) => r.entry.key === tabKey);
  const tabRendered = tabIndex >= range.first && tabIndex <= range.last;

  // The stored scroll position is restored once; a new folder filter starts at the top.
  useLayoutEffect(() => {
    const box = list.current;
    if (!box) return;
    setViewHeight(box.clientHeight || 600);
    if (initialScroll) box.scrollTop = initialScroll;
    setScrollTop(box.scrollTop);
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  const firstReset = useRef(true);
  useEffect(() => {
    if (firstReset.current) {
      firstReset.current = false;
      return;
    }
    if (list.current) list.current.scrollTop = 0;
    setScrollTop(0);
  }, [resetKey]);
  useEffect(() => {
    const key = pendingFocus.current;
    if (!key) return;
    const row = [...(list.current?.querySelectorAll<HTMLElement>(".sources-entry") ?? [])].find((b) => b.dataset.entry === key);
    if (row) {
      pendingFocus.current = null;
      row.focus({ preventScroll: windowed });
      if (!windowed) row.scrollIntoView?.({ block: "nearest" });
    }
  });

  const moveFocus = (to: number) => {
    const target = rows[Math.max(0, Math.min(rows.length - 1, to))];
    if (!target) return;
    setFocusKey(target.entry.key);
    pendingFocus.current = target.entry.key;
    const box = list.current;
    if (windowed && box) {
      if (target.top < box.scrollTop) box.scrollTop = target.top;
      else if (target.top + ROW_PX > box.scrollTop + box.clientHeight) box.scrollTop = target.top + ROW_PX - box.clientHeight;
      setScrollTop(box.scrollTop);
    }
  };
  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
    const focused = (document.activeElement as HTMLElement | null)?.dataset?.entry;
    const at = Math.max(0, rows.findIndex((r) => r.entry.key === (focused ?? tabKey)));
    const page = Math.max(1, Math.floor((list.current?.clientHeight ?? ROW_PX) / ROW_PX));
    const moves: Record<string, number> = { ArrowDown: at + 1, ArrowUp: at - 1, PageDown: at + page, PageUp: at - page, Home: 0, End: rows.length - 1 };
    if (!(e.key in moves)) return;
    e.preventDefault();
    moveFocus(moves[e.key]);
  };
  const onScroll = (e: React.UIEvent<HTMLDivElement>) => {
    const box = e.currentTarget;
    onScrollTop(box.scrollTop);
    if (!windowed) return;
    setScrollTop(box.scrollTop);
    // A focused row about to leave the drawn range hands the focus to the list.
    const next = windowRows(layout.items, box.scrollTop, box.clientHeight);
    const focused = (document.activeElement as HTMLElement | null)?.dataset?.entry;
    const at = focused ? rows.findIndex((r) => r.entry.key === focused) : -1;
    if (at >= 0 && (at < next.first || at > next.last)) box.focus({ preventScroll: true });
  };

  const row = (e: CatalogEntry) => (
    <button
      type="button"
      className="sources-entry"
      aria-pressed={e.key === active?.key}
      title={e.address}
      data-entry={e.key}
      tabIndex={e.key === tabKey ? 0 : -1}
      onFocus={() => setFocusKey(e.key)}
      onClick={() => onOpen(e)}
    >
      {e.kind === "file" ? <File size={16} aria-hidden /> : <Globe size={16} aria-hidden />}
      <span className="sources-entry-text">
        <span className="sources-entry-label">{e.label}</span>
        {e.address !== e.label && <span className="sources-entry-address">{e.address}</span>}
      </span>
      {citesStale(e, stale) && <TriangleAlert size={15} className="sources-warning" aria-label={t("sourcesNeedsReview")} />}
    </button>
  );
  const heading = (kind: "file" | "web") => t(kind === "file" ? "sourcesFiles" : "sourcesWeb");

  return (
    <div
      ref={list}
      className={`sources-catalog${windowed ? " sources-windowed" : ""}`}
      tabIndex={tabRendered ? -1 : 0}
      aria-label={t("modeSources")}
      role="group"
      onKeyDown={onKeyDown}
      onScroll={onScroll}
    >
      {windowed ? (
        <div className="sources-window" style={{ height: layout.height }}>
          {layout.items.map((item) =>
            item.type === "heading" ? (
              <h3 key={item.kind} className="sources-group-heading" style={{ top: item.top }}>
                {heading(item.kind)}
              </h3>
            ) : item.index >= range.first && item.index <= range.last ? (
              <div key={item.entry.key} className="sources-window-row" style={{ top: item.top }}>
                {row(item.entry)}
              </div>
            ) : null,
          )}
        </div>
      ) : (
        (["file", "web"] as const).map((kind) => {
          const group = visible.filter((e) => e.kind === kind);
          if (!group.length) return null;
          return (
            <section key={kind} className="sources-group" aria-label={heading(kind)}>
              <h3 className="sources-group-heading">{heading(kind)}</h3>
              <ul>
                {group.map((e) => (
                  <li key={e.key}>{row(e)}</li>
                ))}
              </ul>
            </section>
          );
        })
      )}
    </div>
  );
}
