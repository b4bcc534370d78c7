// The line comparison as a view: a summary, the change blocks to step through, the lines with
// long unchanged runs folded, and (in the history views) pages of 120 rows.

import { ChevronDown, ChevronLeft, ChevronRight, ChevronUp, ExternalLink } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useLanguage } from "../../i18n";
import { DropdownSelect } from "../../ui/DropdownSelect";
import { IconButton } from "../../ui/IconButton";
import { changeBlocks, diffRows, inlineChanges, rangeText, type Diff, type InlineChange } from "../../state/lineDiff";
import "./sources.css";

export const PAGE_ROWS = 120;

export interface DiffViewProps {
  diff: Diff;
  // Rows per page; absent shows every row at once.
  pageRows?: number;
  partial?: boolean;
  label?: string;
  extra?: ReactNode;
  // Names the added and removed counts together, where a view wants one label for both.
  countsLabel?: string;
  // The chosen change block, kept by the caller across visits.
  initialBlock?: number;
  onBlock?: (block: number) => void;
  onOpenLine?: (line: number) => void;
}

function LineText({ text, mark }: { text: string; mark?: InlineChange }) {
  if (!mark) return <>{text === "" ? " " : text}</>;
  return (
    <>
      {mark.head}
      <mark className="diff-inline">{mark.changed}</mark>
      {mark.tail}
    </>
  );
}

export function DiffView({ diff, pageRows, partial, label, extra, countsLabel, initialBlock, onBlock, onOpenLine }: DiffViewProps) {
  const { t } = useLanguage();
  const [expanded, setExpanded] = useState<Set<number>>(() => new Set());
  const [current, setCurrentState] = useState(initialBlock ?? 0);
  const setCurrent = (b: number) => {
    setCurrentState(b);
    onBlock?.(b);
  };
  const [page, setPage] = useState(0);
  const region = useRef<HTMLDivElement>(null);
  const scrollTarget = useRef<number | null>(null);
  const blocks = useMemo(() => changeBlocks(diff.lines), [diff]);
  const marks = useMemo(() => inlineChanges(diff.lines), [diff]);
  const rows = useMemo(() => diffRows(diff.lines, expanded), [diff, expanded]);
  const size = pageRows ?? Math.max(rows.length, 1);
  const pages = Math.max(1, Math.ceil(rows.length / size));
  const shownPage = Math.min(page, pages - 1);
  const shown = rows.slice(shownPage * size, (shownPage + 1) * size);
  const block = blocks[Math.min(current, blocks.length - 1)];

  const pageOfLine = (index: number) => {
    const at = rows.findIndex((r) => r.type === "line" && r.index >= index);
    return at < 0 ? pages - 1 : Math.floor(at / size);
  };
  const goToLine = (index: number) => {
    const b = blocks.findIndex((x) => x.end >= index);
    setCurrent(b < 0 ? blocks.length - 1 : b);
    setPage(pageOfLine(index));
    scrollTarget.current = index;
  };
  const goToBlock = (b: number) => {
    setCurrent(b);
    setPage(pageOfLine(blocks[b].start));
    scrollTarget.current = blocks[b].start;
  };
  const goToPage = (p: number) => {
    setPage(p);
    const first = rows[p * size];
    const firstIndex = first?.type === "line" ? first.index : (rows.slice(p * size).find((r) => r.type === "line") as { index: number } | undefined)?.index ?? 0;
    const b = blocks.findIndex((x) => x.end >= firstIndex);
    setCurrent(b < 0 ? Math.max(0, blocks.length - 1) : b);
    scrollTarget.current = -1;
  };
  useEffect(() => {
    const target = scrollTarget.current;
    scrollTarget.current = null;
    const box = region.current;
    if (target === null || !box) return;
    if (target < 0) {
      box.scrollTop = 0;
      return;
    }
    const row = box.querySelector<HTMLElement>(`[data-line="${target}"]`);
    if (row) box.scrollTop = Math.max(0, row.offsetTop - box.offsetTop - 20);
  });

  const firstAdded = diff.lines.findIndex((l) => l.kind === "added");
  const firstRemoved = diff.lines.findIndex((l) => l.kind === "removed");
  const jumps = pageRows !== undefined && firstAdded >= 0 && firstRemoved >= 0 && pageOfLine(firstAdded) !== pageOfLine(firstRemoved);
  // The current line of the chosen block: its first, else the nearest after it, else before it.
  const blockLine = block
    ? (block.after?.first ?? diff.lines.slice(block.end + 1).find((l) => l.after !== undefined)?.after ?? [...diff.lines.slice(0, block.start)].reverse().find((l) => l.after !== undefined)?.after)
    : undefined;

  return (
    <div className="diff-view">
      <div className="diff-summary" role={countsLabel ? "group" : undefined} aria-label={countsLabel} title={countsLabel}>
        <span className="diff-count diff-count-added" aria-label={t("sourcesLinesAdded", diff.added)} title={t("sourcesLinesAdded", diff.added)}>
          +{diff.added}
        </span>
        <span className="diff-count diff-count-removed" aria-label={t("sourcesLinesRemoved", diff.removed)} title={t("sourcesLinesRemoved", diff.removed)}>
          −{diff.removed}
        </span>
        <span className="diff-columns">{t("sourcesDiffColumns")}</span>
        {extra}
      </div>
      {blocks.length > 1 && (
        <div className="diff-navigation" role="group" aria-label={t("sourcesDiffNavigation")}>
          <IconButton label={t("sourcesPreviousChange")} disabled={current === 0} onClick={() => goToBlock(current - 1)}>
            <ChevronUp size={16} aria-hidden />
          </IconButton>
          <DropdownSelect
            className="diff-block-choice"
            label={t("sourcesChooseChange")}
            value={String(current)}
            searchable={blocks.length > 10}
            options={blocks.map((b, i) => ({ value: String(i), label: `${t("sourcesChangeCount", i + 1, blocks.length)} · ${rangeText(b.before)} → ${rangeText(b.after)}` }))}
            onChange={(i) => goToBlock(Number(i))}
          />
          <IconButton label={t("sourcesNextChange")} disabled={current >= blocks.length - 1} onClick={() => goToBlock(current + 1)}>
            <ChevronDown size={16} aria-hidden />
          </IconButton>
        </div>
      )}
      {(onOpenLine || jumps) && (
        <div className="diff-tools">
          {onOpenLine && blockLine !== undefined && (
            <button type="button" className="button button-quiet" onClick={() => onOpenLine(blockLine)}>
              <ExternalLink size={15} aria-hidden />
              {t("sourcesOpenChangeLine", blockLine)}
            </button>
          )}
          {jumps && (
            <>
              <button type="button" className="button button-quiet" onClick={() => goToLine(firstRemoved)}>
                {t("historyJumpToRemoved")}
              </button>
              <button type="button" className="button button-quiet" onClick={() => goToLine(firstAdded)}>
                {t("historyJumpToAdded")}
              </button>
            </>
          )}
        </div>
      )}
      {partial && <p className="diff-note">{t("sourcesDiffPartial")}</p>}
      {diff.coarse && <p className="diff-note diff-note-large">{t("sourcesDiffLarge")}</p>}
      {pages > 1 && (
        <div className="diff-pages" role="group" aria-label={t("historyTextPages")}>
          <IconButton label={t("historyTextPreviousPage")} disabled={shownPage === 0} onClick={() => goToPage(shownPage - 1)}>
            <ChevronLeft size={16} aria-hidden />
          </IconButton>
          <span className="diff-page">{t("historyTextPage", shownPage + 1, pages)}</span>
          <IconButton label={t("historyTextNextPage")} disabled={shownPage >= pages - 1} onClick={() => goToPage(shownPage + 1)}>
            <ChevronRight size={16} aria-hidden />
          </IconButton>
        </div>
      )}
      <div
        ref={region}
        className="diff-lines"
        role="region"
        tabIndex={0}
        aria-label={label ?? t("sourcesChangedLines")}
        onKeyDown={(e) => {
          if (!e.altKey || blocks.length < 2 || (e.key !== "ArrowUp" && e.key !== "ArrowDown")) return;
          e.preventDefault();
          goToBlock(Math.max(0, Math.min(blocks.length - 1, current + (e.key === "ArrowUp" ? -1 : 1))));
        }}
      >
        {shown.map((row) =>
          row.type === "fold" ? (
            <button
              key={`fold-${row.group}`}
              type="button"
              className="diff-fold"
              aria-expanded={row.expanded}
              onClick={() =>
                setExpanded((open) => {
                  const next = new Set(open);
                  if (next.has(row.group)) next.delete(row.group);
                  else next.add(row.group);
                  return next;
                })
              }
            >
              {row.expanded ? t("sourcesHideContext") : t("sourcesShowContext", row.hidden)}
            </button>
          ) : (
            <div
              key={row.index}
              data-line={row.index}
              className={`diff-line diff-${row.line.kind}${block && row.index >= block.start && row.index <= block.end ? " diff-current" : ""}`}
            >
              <span className="diff-number">{row.line.before ?? ""}</span>
              <span className="diff-number">{row.line.after ?? ""}</span>
              <span className="diff-sign" aria-hidden>
                {row.line.kind === "added" ? "+" : row.line.kind === "removed" ? "−" : ""}
              </span>
              {row.line.kind !== "equal" && (
                <span className="visually-hidden">
                  {row.line.kind === "added" ? t("sourcesAddedLine", row.line.after ?? 0) : t("sourcesRemovedLine", row.line.before ?? 0)}
                </span>
              )}
              <code className="diff-text">
                <LineText text={row.line.text} mark={marks.get(row.index)} />
              </code>
            </div>
          ),
        )}
      </div>
    </div>
  );
}
