// The sources panel's workspace: the catalog of cited files and web pages, one source's
// fragments, the saved snapshot beside the current file text, the comparison of the two and
// the review of the cards that a changed excerpt affects.

import {
  ArrowLeft,
  Check,
  ChevronDown,
  ChevronLeft,
  ChevronRight,
  ChevronUp,
  Copy,
  ExternalLink,
  File,
  FolderOpen,
  Globe,
  RefreshCw,
  Search,
  TriangleAlert,
  X,
} from "lucide-react";
import { useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { commands, type Card, type SourceView, type StoredProject } from "../../api";
import { useLanguage } from "../../i18n";
import { readStoredJson, writeStored } from "../../lib/storage";
import { compareExcerpt, differsFromSnapshot } from "../../state/excerptCompare";
import { stepLabel } from "../../state/mapGraph";
import {
  affectedCards,
  anchorCards,
  checkedItems,
  dependencyPath,
  markReviewed,
  reviewItem,
  reviewVersion,
  type AffectedCard,
  type ReviewVersion,
} from "../../state/sourceReview";
import { DropdownSelect } from "../../ui/DropdownSelect";
import { Spinner } from "../../ui/Spinner";
import { IconButton } from "../../ui/IconButton";
import { CardIcon } from "../cards/icons";
import { useShell } from "../shell/context";
import {
  ROW_PX,
  WINDOW_FROM,
  buildCatalog,
  catalogLayout,
  citationKey,
  citesStale,
  filterCatalog,
  fragments,
  matches,
  sourceKey,
  webEntryKey,
  webLinks,
  windowRows,
  type CatalogEntry,
  type FileCitation,
  type Fragment,
} from "./catalog";
import { DiffView } from "./DiffView";
import { ReadCache } from "./readCache";
import "./sources.css";

type Tab = "current" | "snapshot" | "changes";
type Kind = "all" | "file" | "web";
type FileEntry = Extract<CatalogEntry, { kind: "file" }>;

export interface ViewState {
  query: string;
  kind: Kind;
  folderId?: string;
  onlyCard?: boolean;
  reviewOnly?: boolean;
  detail?: boolean;
  entryKey?: string;
  fragmentKey?: string;
  citationKey?: string;
  wrap?: boolean;
  tab?: Tab;
  diffHunk?: number;
  expandedImpact?: string;
  scrollTop?: number;
  catalogScrollTop?: number;
}

// A card opened in reading mode from a review carries its mark, to be checked on return.
export interface ReviewMark {
  version: ReviewVersion;
  item: string;
}

const DEFAULTS: ViewState = { query: "", kind: "all" };
const MAX_SELECTIONS = 8;
const stateKey = (projectId: string) => `zembrook.sources.${projectId}`;
const selectionStateKey = (projectId: string) => `zembrook.sources-selection.${projectId}`;
export const selectionKeyOf = (cardIds?: readonly string[] | null) => (cardIds ? JSON.stringify([...cardIds].sort()) : undefined);

// Keeps only well-formed fields: texts as texts, flags only when true, numbers only when usable.
export function readViewState(raw: unknown): ViewState {
  if (!raw || typeof raw !== "object") return { ...DEFAULTS };
  const r = raw as Record<string, unknown>;
  const text = (v: unknown) => (typeof v === "string" ? v : undefined);
  const flag = (v: unknown) => (v === true ? true : undefined);
  const place = (v: unknown) => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : undefined);
  return {
    query: text(r.query) ?? "",
    kind: r.kind === "file" || r.kind === "web" ? r.kind : "all",
    folderId: text(r.folderId),
    onlyCard: flag(r.onlyCard),
    reviewOnly: flag(r.reviewOnly),
    detail: flag(r.detail),
    entryKey: text(r.entryKey),
    fragmentKey: text(r.fragmentKey),
    citationKey: text(r.citationKey),
    wrap: r.wrap === false ? false : undefined,
    tab: r.tab === "snapshot" || r.tab === "changes" ? r.tab : undefined,
    diffHunk: Number.isInteger(r.diffHunk) && (r.diffHunk as number) >= 0 ? (r.diffHunk as number) : undefined,
    expandedImpact: text(r.expandedImpact),
    scrollTop: place(r.scrollTop),
    catalogScrollTop: place(r.catalogScrollTop),
  };
}

function loadState(projectId: string, selectionKey?: string): ViewState {
  if (!selectionKey) return readViewState(readStoredJson(stateKey(projectId), "session"));
  const list = readStoredJson<unknown>(selectionStateKey(projectId), "session");
  const found = Array.isArray(list) ? list.find((s) => s && typeof s === "object" && s.selectionKey === selectionKey) : undefined;
  return readViewState(found);
}

function saveState(projectId: string, selectionKey: string | undefined, state: ViewState) {
  const clean = readViewState(state);
  if (!selectionKey) return writeStored(stateKey(projectId), JSON.stringify(clean), "session");
  const list = readStoredJson<unknown>(selectionStateKey(projectId), "session");
  const others = Array.isArray(list) ? list.filter((s) => s && typeof s === "object" && s.selectionKey !== selectionKey) : [];
  writeStored(selectionStateKey(projectId), JSON.stringify([{ ...clean, selectionKey }, ...others].slice(0, MAX_SELECTIONS)), "session");
}

export interface SourceWorkspaceProps {
  project: StoredProject;
  // The canvas selection the panel is restricted to.
  cardIds?: string[] | null;
  activeCardId?: string | null;
  onOpenCard?: (cardId: string, mark?: ReviewMark) => void;
  onAll?: () => void;
  // A card's file source (by its position in the card's sources) or web link to open; `serial`
  // tells a new request from a repeated one.
  target?: SourceTarget | null;
}

export type SourceTarget = { cardId: string; serial: number } & ({ index: number } | { url: string });

// A target opens its entry's detail on that citation, with the search and filters cleared.
function targetState(stored: StoredProject, state: ViewState, target: SourceWorkspaceProps["target"]): ViewState {
  const card = target && stored.project.cards.find((c) => c.id === target.cardId);
  if (!target || !card) return state;
  if ("url" in target) {
    const key = webEntryKey(target.url);
    if (!key || !webLinks(card.body).some((l) => `web:${l.url}` === key)) return state;
    return { query: "", kind: "all", wrap: state.wrap, detail: true, entryKey: key };
  }
  const source = card.sources?.[target.index];
  if (!source) return state;
  return {
    query: "",
    kind: "all",
    wrap: state.wrap,
    detail: true,
    entryKey: `file:${sourceKey(source)}`,
    fragmentKey: JSON.stringify([source.startLine ?? null, source.endLine ?? null]),
    citationKey: JSON.stringify([target.cardId, target.index]),
  };
}

const attachedFolder = (stored: StoredProject, folderId: string) =>
  (stored.folders ?? []).find((f) => f.id === folderId)?.path ?? (folderId === "primary" ? (stored.repository ?? null) : null);

// The fragment and citation the detail shows for an entry (and the view state's choice).
function choose(entry: FileEntry, state: ViewState, active?: string | null) {
  const frags = fragments(entry.citations);
  const own = state.entryKey === entry.key;
  const fragment =
    (own && frags.find((f) => f.key === state.fragmentKey)) || frags.find((f) => f.citations.some((c) => c.card.id === active)) || frags[0];
  const withExcerpt = fragment.citations.filter((c) => c.source.excerpt != null);
  const citation =
    (own && state.fragmentKey === fragment.key && fragment.citations.find((c) => citationKey(c) === state.citationKey)) ||
    withExcerpt.find((c) => c.card.id === active) ||
    withExcerpt[0] ||
    fragment.citations.find((c) => c.card.id === active) ||
    fragment.citations[0];
  return { frags, fragment, citation };
}

export default function SourceWorkspace({ project: stored, cardIds, activeCardId, onOpenCard, onAll, target }: SourceWorkspaceProps) {
  const { t, language } = useLanguage();
  const shell = useShell();
  const project = stored.project;
  const projectId = project.projectId;
  const folders = useMemo(() => stored.folders ?? [], [stored.folders]);
  const selectionKey = selectionKeyOf(cardIds);
  const [state, setState] = useState<ViewState>(() => targetState(stored, loadState(projectId, selectionKey), target));
  const seenTarget = useRef(target?.serial);
  useEffect(() => {
    if (!target || target.serial === seenTarget.current) return;
    seenTarget.current = target.serial;
    setState((s) => targetState(stored, s, target));
  }, [target, stored]);
  const update = (patch: Partial<ViewState>) => setState((s) => ({ ...s, ...patch }));
  const latest = useRef(state);
  latest.current = state;
  const catalogScroll = useRef<number | undefined>(state.catalogScrollTop);
  const detailScroll = useRef<number | undefined>(state.scrollTop);
  const workspace = useRef<HTMLDivElement>(null);
  const withScroll = () => ({ ...latest.current, catalogScrollTop: catalogScroll.current, scrollTop: detailScroll.current });
  useEffect(() => {
    const timer = setTimeout(() => saveState(projectId, selectionKey, withScroll()), 160);
    return () => clearTimeout(timer);
  }, [state, projectId, selectionKey]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    const hidden = () => document.visibilityState === "hidden" && saveState(projectId, selectionKey, withScroll());
    document.addEventListener("visibilitychange", hidden);
    return () => {
      document.removeEventListener("visibilitychange", hidden);
      saveState(projectId, selectionKey, withScroll());
    };
  }, [projectId, selectionKey]); // eslint-disable-line react-hooks/exhaustive-deps

  const stale = useMemo(() => new Set(stored.stale), [stored.stale]);
  const cards = useMemo(() => (cardIds ? project.cards.filter((c) => cardIds.includes(c.id)) : project.cards), [project.cards, cardIds]);
  const catalog = useMemo(() => buildCatalog(cards, folders, language), [cards, folders, language]);
  // Rebuilt whenever the project, its cards, folders or stale set change.
  const cache = useMemo(() => new ReadCache(projectId), [projectId, project.cards, folders, stored.stale]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => () => cache.close(), [cache]);

  const activeCard = activeCardId && project.cards.some((c) => c.id === activeCardId) ? activeCardId : null;
  const onlyCardId = state.onlyCard && activeCard && !cardIds ? activeCard : null;
  const filtered = useMemo(
    () => filterCatalog(catalog, { onlyCardId, reviewOnly: state.reviewOnly, folderId: state.folderId }, stale),
    [catalog, onlyCardId, state.reviewOnly, state.folderId, stale],
  );
  const searched = useMemo(() => filtered.filter((e) => matches(e, state.query)), [filtered, state.query]);
  const visible = searched.filter((e) => state.kind === "all" || e.kind === state.kind);
  const narrowed = filtered.filter((e) => state.kind === "all" || e.kind === state.kind);
  const entry =
    narrowed.find((e) => e.key === state.entryKey) ?? narrowed.find((e) => e.citations.some((c) => c.card.id === activeCard)) ?? narrowed[0];

  const openEntry = (e: CatalogEntry) =>
    update(e.key === state.entryKey ? { detail: true } : { entryKey: e.key, detail: true, fragmentKey: undefined, citationKey: undefined, diffHunk: undefined, expandedImpact: undefined, scrollTop: undefined });
  const openCard = (id: string, mark?: ReviewMark) => {
    if (shell.busy) return;
    saveState(projectId, selectionKey, withScroll());
    onOpenCard?.(id, mark);
  };

  // The catalog's search field, reached with Ctrl or ⌘ and F from anywhere in the workspace.
  const search = useRef<HTMLInputElement>(null);
  const focusSearch = useRef(false);
  useEffect(() => {
    if (!focusSearch.current || state.detail) return;
    focusSearch.current = false;
    search.current?.focus();
    search.current?.select();
  });
  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.defaultPrevented || e.nativeEvent.isComposing) return;
    if ((e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && e.key.toLowerCase() === "f") {
      e.preventDefault();
      focusSearch.current = true;
      if (state.detail) update({ detail: false });
      else {
        search.current?.focus();
        search.current?.select();
      }
    }
  };

  if (catalog.length === 0)
    return (
      <div className="sources-workspace sources-empty" data-project={projectId}>
        <p>{t(cardIds ? "mapSelectionNoSources" : folders.length ? "sourcesEmpty" : "sourcesAddProjectFolders")}</p>
        {!cardIds && !folders.length && (
          <button type="button" className="button" onClick={() => shell.openOverlay({ kind: "bind" })}>
            <FolderOpen size={16} aria-hidden />
            {t("projectFolders")}
          </button>
        )}
        {cardIds && onAll && <AllButton onAll={onAll} />}
      </div>
    );

  if (state.detail && entry)
    return (
      <div className="sources-workspace" data-project={projectId} ref={workspace} onKeyDown={onKeyDown} onScroll={(e) => (detailScroll.current = e.currentTarget.scrollTop)}>
        <SourceDetail
          key={entry.key}
          stored={stored}
          entry={entry}
          visible={visible}
          state={state}
          update={update}
          stale={stale}
          cache={cache}
          activeCard={activeCard}
          openEntry={openEntry}
          openCard={openCard}
          workspace={workspace}
          restoreScroll={detailScroll}
        />
      </div>
    );

  const fileFolders = [...new Set(catalog.filter((e): e is FileEntry => e.kind === "file").map((e) => e.folderId))];
  const reviewCount = catalog.filter((e) => citesStale(e, stale)).length;
  const hasBoth = catalog.some((e) => e.kind === "file") && catalog.some((e) => e.kind === "web");
  const reset = () => update({ query: "", kind: "all", folderId: undefined, onlyCard: undefined, reviewOnly: undefined });
  const activeLabel = activeCard ? stepLabel(project.cards.find((c) => c.id === activeCard)!) : "";

  return (
    <div className="sources-workspace sources-workspace-catalog" data-project={projectId} onKeyDown={onKeyDown}>
      {cardIds && onAll && <AllButton onAll={onAll} />}
      <div className="sources-search">
        <Search size={16} aria-hidden className="sources-search-icon" />
        <input
          ref={search}
          type="search"
          value={state.query}
          maxLength={200}
          aria-label={t("sourcesFilter")}
          placeholder={t("sourcesFilter")}
          onChange={(e) => update({ query: e.target.value })}
          onKeyDown={(e) => {
            if (e.key === "Enter" && visible.length) openEntry(visible.find((v) => v.key === entry?.key) ?? visible[0]);
            if (e.key === "Escape" && state.query) {
              e.stopPropagation();
              update({ query: "" });
            }
            if (e.key === "ArrowDown") {
              e.preventDefault();
              e.currentTarget.closest(".sources-workspace")?.querySelector<HTMLElement>('.sources-entry[tabindex="0"], .sources-catalog[tabindex="0"]')?.focus();
            }
          }}
        />
        {state.query && (
          <IconButton label={t("sourcesClearSearch")} onClick={() => update({ query: "" })}>
            <X size={16} aria-hidden />
          </IconButton>
        )}
      </div>
      {hasBoth && (
        <div className="segmented sources-kinds" role="group" aria-label={t("sourcesType")}>
          {(["all", "file", "web"] as const).map((k) => (
            <button key={k} type="button" aria-pressed={state.kind === k} data-kind={k} onClick={() => update(k === "web" ? { kind: k, folderId: undefined } : { kind: k })}>
              {t(k === "all" ? "sourcesAll" : k === "file" ? "sourcesFiles" : "sourcesWeb")}
              <span className="count">{searched.filter((e) => k === "all" || e.kind === k).length}</span>
            </button>
          ))}
        </div>
      )}
      {(fileFolders.length > 1 || state.folderId || (activeCard && !cardIds) || reviewCount > 0 || state.reviewOnly) && (
        <div className="sources-filters">
          {(fileFolders.length > 1 || state.folderId) && (
            <DropdownSelect
              className="sources-folder"
              label={t("sourcesFolder")}
              value={state.folderId ?? ""}
              searchable={fileFolders.length > 8}
              options={[
                { value: "", label: t("sourcesAllFolders") },
                ...fileFolders.map((id) => {
                  const folder = folders.find((f) => f.id === id);
                  return { value: id, label: folder ? `${folder.name} — ${folder.path}` : id };
                }),
              ]}
              onChange={(value) => {
                catalogScroll.current = 0;
                update({
                  folderId: value || undefined,
                  entryKey: undefined,
                  fragmentKey: undefined,
                  citationKey: undefined,
                  catalogScrollTop: 0,
                  ...(state.kind === "web" ? { kind: "all" as const } : {}),
                });
              }}
            />
          )}
          {activeCard && !cardIds && (
            <label className="sources-check" title={activeLabel}>
              <input type="checkbox" checked={!!state.onlyCard} onChange={(e) => update({ onlyCard: e.target.checked || undefined })} />
              {t("sourcesOnlyCurrentCard")}
            </label>
          )}
          {(reviewCount > 0 || state.reviewOnly) && (
            <label className="sources-check">
              <input type="checkbox" checked={!!state.reviewOnly} onChange={(e) => update(e.target.checked ? { reviewOnly: true, kind: "all" } : { reviewOnly: undefined })} />
              <TriangleAlert size={14} aria-hidden className="sources-warning" />
              {t("sourcesNeedsReview")}
              <span className="count">{reviewCount}</span>
            </label>
          )}
        </div>
      )}
      {visible.length === 0 ? (
        <div className="sources-no-results">
          <p>{t(state.reviewOnly || filtered.length ? "sourcesNoResults" : "sourcesNoCardResults")}</p>
          <button type="button" className="button" onClick={reset}>
            {t("sourcesReset")}
          </button>
        </div>
      ) : (
        <CatalogList
          visible={visible}
          active={entry}
          stale={stale}
          initialScroll={state.catalogScrollTop}
          onScrollTop={(top) => (catalogScroll.current = top)}
          resetKey={state.folderId ?? ""}
          onOpen={openEntry}
        />
      )}
    </div>
  );
}

function AllButton({ onAll }: { onAll: () => void }) {
  const { t } = useLanguage();
  return (
    <button type="button" className="button button-quiet sources-all" onClick={onAll}>
      {t("sourcesAll")}
    </button>
  );
}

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
function CatalogList({ visible, active, stale, initialScroll, resetKey, onScrollTop, onOpen }: CatalogListProps) {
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

function lineCaption(t: ReturnType<typeof useLanguage>["t"], start?: number | null, end?: number | null): string {
  if (start == null) return t("sourcesWholeFile");
  if (end == null) return t("sourcesFromLine", start);
  return start === end ? t("sourcesAtLine", start) : t("lineRange", start, end);
}

interface DetailProps {
  stored: StoredProject;
  entry: CatalogEntry;
  visible: CatalogEntry[];
  state: ViewState;
  update: (patch: Partial<ViewState>) => void;
  stale: Set<string>;
  cache: ReadCache;
  activeCard: string | null;
  openEntry: (e: CatalogEntry) => void;
  openCard: (id: string, mark?: ReviewMark) => void;
  workspace: React.RefObject<HTMLDivElement | null>;
  restoreScroll: React.RefObject<number | undefined>;
}

// A copy button with its result beside it for 2.2 seconds; disabled with nothing to copy.
function CopyButton({ label, text }: { label: "sourcesCopyPath" | "sourcesCopyLink" | "sourcesCopyCode"; text: string }) {
  const { t } = useLanguage();
  const [status, setStatus] = useState<"" | "ok" | "failed">("");
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = async () => {
    let next: "ok" | "failed" = "ok";
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      next = "failed";
    }
    setStatus(next);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setStatus(""), 2200);
  };
  const result = status === "ok" ? t("sourcesCopied") : status === "failed" ? t("sourcesCopyFailed") : "";
  return (
    <span className="sources-copy" data-copy={label}>
      <IconButton label={result || t(label)} disabled={text === ""} onClick={() => void copy()}>
        <Copy size={16} aria-hidden />
      </IconButton>
      <span className={`sources-copy-status${status === "failed" ? " sources-copy-failed" : ""}`} role="status">
        {result}
      </span>
    </span>
  );
}

function SourceDetail(props: DetailProps) {
  const { stored, entry, visible, state, update, activeCard, openEntry, openCard } = props;
  const { t } = useLanguage();
  const shell = useShell();
  const position = visible.findIndex((e) => e.key === entry.key);
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => {
    heading.current?.focus({ preventScroll: true });
    // Returning to the same entry restores where it was read.
    if (props.workspace.current) props.workspace.current.scrollTop = state.entryKey === entry.key ? (props.restoreScroll.current ?? 0) : 0;
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  const step = (by: number) => {
    const next = visible[position + by];
    if (next) openEntry(next);
  };
  const frags = useMemo(() => (entry.kind === "file" ? fragments(entry.citations) : []), [entry]);
  const chosen = entry.kind === "file" ? choose(entry, state, activeCard) : null;
  const fragIndex = chosen ? frags.findIndex((f) => f.key === chosen.fragment.key) : -1;
  const chooseFragment = (f: Fragment | undefined) => {
    if (!f) return;
    update({ entryKey: entry.key, fragmentKey: f.key, citationKey: undefined, diffHunk: undefined, expandedImpact: undefined });
    heading.current?.focus({ preventScroll: true });
  };
  const onKeyDown = (e: React.KeyboardEvent) => {
    const target = e.target as HTMLElement;
    if (!e.altKey || e.ctrlKey || e.metaKey || e.shiftKey || e.nativeEvent.isComposing || target.closest("input, textarea, select")) return;
    const moves: Record<string, () => void> = {
      ArrowUp: () => step(-1),
      ArrowDown: () => step(1),
      ArrowLeft: () => chooseFragment(frags[fragIndex - 1]),
      ArrowRight: () => chooseFragment(frags[fragIndex + 1]),
    };
    if (!moves[e.key] || ((e.key === "ArrowUp" || e.key === "ArrowDown") && target.closest(".diff-lines"))) return;
    e.preventDefault();
    moves[e.key]();
  };

  return (
    <div className="sources-detail" onKeyDown={onKeyDown}>
      <div className="sources-detail-bar">
        <button type="button" className="button button-quiet" onClick={() => update({ detail: false })}>
          <ArrowLeft size={16} aria-hidden />
          {t("sourcesBack")}
        </button>
        {visible.length > 1 && position >= 0 && (
          <span className="sources-stepper" role="group" aria-label={t("sourcesNavigate")}>
            <IconButton label={t("sourcesPrevious")} tooltip={`${t("sourcesPrevious")} (Alt+↑)`} disabled={position === 0} onClick={() => step(-1)}>
              <ChevronUp size={16} aria-hidden />
            </IconButton>
            <span className="sources-position">
              {position + 1} / {visible.length}
            </span>
            <IconButton label={t("sourcesNext")} tooltip={`${t("sourcesNext")} (Alt+↓)`} disabled={position >= visible.length - 1} onClick={() => step(1)}>
              <ChevronDown size={16} aria-hidden />
            </IconButton>
          </span>
        )}
      </div>
      <header className="sources-detail-header">
        {entry.kind === "file" ? <File size={18} aria-hidden /> : <Globe size={18} aria-hidden />}
        <div className="sources-detail-title">
          <h3 ref={heading} tabIndex={-1}>
            {entry.label}
          </h3>
          {entry.address !== entry.label && <span className="sources-entry-address">{entry.address}</span>}
        </div>
        <CopyButton label={entry.kind === "file" ? "sourcesCopyPath" : "sourcesCopyLink"} text={entry.kind === "file" ? entry.path : entry.address} />
        {entry.kind === "web" && (
          <button type="button" className="button button-primary" onClick={() => commands.openWebSource(entry.address).catch(shell.showFailure)}>
            <ExternalLink size={16} aria-hidden />
            {t("sourcesWebOpen")}
          </button>
        )}
      </header>
      {entry.kind === "file" && chosen ? (
        <FileDetail {...props} entry={entry} frags={frags} fragment={chosen.fragment} citation={chosen.citation} chooseFragment={chooseFragment} />
      ) : entry.kind === "web" ? (
        <section className="sources-references" aria-label={t("sourcesReferences")}>
          <h4>
            {t("sourcesReferences")} <span className="count">{entry.citations.length}</span>
          </h4>
          <ul>
            {entry.citations.map((c) => (
              <li key={c.card.id}>
                <ReferenceButton
                  card={c.card}
                  note={c.labels.filter((l) => l !== entry.label).join(" · ")}
                  current={c.card.id === activeCard}
                  onOpen={() => openCard(c.card.id)}
                />
              </li>
            ))}
          </ul>
        </section>
      ) : null}
      <span hidden data-project={stored.project.projectId} />
    </div>
  );
}

function ReferenceButton({ card, note, current, stale, onOpen }: { card: Card; note?: string; current: boolean; stale?: boolean; onOpen: () => void }) {
  const { t } = useLanguage();
  return (
    <div className="sources-reference">
      <button type="button" className="sources-reference-open" aria-label={`${t("openInReading")} · ${stepLabel(card)}`} onClick={onOpen}>
        {stepLabel(card)}
      </button>
      {note && <span className="sources-entry-address">{note}</span>}
      {current && <span className="badge">{t("sourcesCurrentCard")}</span>}
      {stale && (
        <span className="sources-warning-text">
          <TriangleAlert size={14} aria-hidden />
          {t("cardSourcesOrDependenciesChanged")}
        </span>
      )}
    </div>
  );
}

type FileDetailProps = DetailProps & {
  entry: FileEntry;
  frags: Fragment[];
  fragment: Fragment;
  citation: FileCitation;
  chooseFragment: (f: Fragment | undefined) => void;
};

function FileDetail({ stored, entry, visible, state, update, stale, cache, activeCard, openCard, frags, fragment, citation, chooseFragment }: FileDetailProps) {
  const { t } = useLanguage();
  const shell = useShell();
  const projectId = stored.project.projectId;
  const withExcerpt = fragment.citations.filter((c) => c.source.excerpt != null);
  const snapshotCitation = citation.source.excerpt != null ? citation : (withExcerpt.find((c) => c.card.id === activeCard) ?? withExcerpt[0]);
  const snapshotText = snapshotCitation?.source.excerpt ?? null;
  const snapshotSource = snapshotCitation?.source ?? citation.source;
  const folderPath = attachedFolder(stored, entry.folderId);
  const attached = folderPath !== null;
  const [referenceScope, setReferenceScope] = useState<"fragment" | "file">("fragment");

  useSyncExternalStore(
    (l) => cache.subscribe(l),
    () => cache.get({ cardId: citation.card.id, index: citation.index }),
  );
  const target = { cardId: citation.card.id, index: citation.index };
  const read = (force: boolean) => attached && void cache.read(target, force);
  useEffect(() => {
    read(false);
  }, [cache, citation.card.id, citation.index, attached]); // eslint-disable-line react-hooks/exhaustive-deps
  const cached = cache.get(target);
  const view = cached?.view;
  const loading = !!cached?.pending;

  // 120 ms after a current text arrived: the neighbouring fragments, then the preferred
  // fragments of the neighbouring file entries.
  useEffect(() => {
    if (!view || view.historical || loading) return;
    const timer = setTimeout(() => {
      const at = frags.indexOf(fragment);
      const pick = (f?: Fragment) => (f ? [(f.citations.find((c) => c.source.excerpt != null) ?? f.citations[0])] : []);
      const position = visible.indexOf(entry);
      const neighbour = (by: number) => {
        for (let i = position + by; i >= 0 && i < visible.length; i += by) {
          const e = visible[i];
          if (e.kind !== "file") continue;
          if (attachedFolder(stored, e.folderId) === null) return [];
          return [choose(e, {} as ViewState, activeCard).citation];
        }
        return [];
      };
      const candidates = [...pick(frags[at + 1]), ...pick(frags[at - 1]), ...neighbour(1), ...neighbour(-1)].map((c) => ({ cardId: c.card.id, index: c.index }));
      void cache.prefetch(candidates.filter((c) => c.cardId !== target.cardId || c.index !== target.index));
    }, 120);
    return () => clearTimeout(timer);
  }, [view, loading]); // eslint-disable-line react-hooks/exhaustive-deps

  const current = view && !view.historical ? view : undefined;
  const showTabs = attached && snapshotText != null;
  const tab: Tab = showTabs ? (state.tab ?? "current") : "current";
  const differs = !!current && snapshotText != null && differsFromSnapshot(snapshotSource, snapshotText, current.source, current.content);
  const wrap = state.wrap !== false;

  const shownText = tab === "snapshot" ? snapshotText : (view?.content ?? snapshotText);
  const shownSource = tab === "snapshot" ? snapshotSource : (view?.source ?? snapshotSource);
  const shownHistorical = tab !== "snapshot" && (!view || view.historical);

  const openLine = (line?: number) =>
    commands
      .openSource(projectId, citation.card.id, citation.index, line)
      .then((r) => {
        if (!r.atLine && r.line != null) shell.showNotice(t("fileOpened", r.line));
      })
      .catch(shell.showFailure);

  // Citing cards with their own snapshot, to pick whose snapshot is compared.
  const snapshotOwners = [...new Map(withExcerpt.map((c) => [c.source.excerpt, c])).values()];
  const fileCards = [...new Map(entry.citations.map((c) => [c.card.id, c.card])).values()];
  const fragmentCards = [...new Map(fragment.citations.map((c) => [c.card.id, c.card])).values()];

  return (
    <>
      {attached && (
        <div className="sources-actions">
          <button type="button" className="button" onClick={() => void openLine(citation.source.startLine ?? undefined)}>
            <ExternalLink size={16} aria-hidden />
            {t("sourcesEditorOpen")}
          </button>
        </div>
      )}
      {frags.length > 1 && (
        <div className="sources-fragments" role="group" aria-label={t("sourcesFragment")}>
          <IconButton label={t("sourcesPrevFragment")} tooltip={`${t("sourcesPrevFragment")} (Alt+←)`} disabled={frags.indexOf(fragment) === 0} onClick={() => chooseFragment(frags[frags.indexOf(fragment) - 1])}>
            <ChevronLeft size={16} aria-hidden />
          </IconButton>
          <DropdownSelect
            label={t("sourcesFragment")}
            value={fragment.key}
            searchable={frags.length > 10}
            options={frags.map((f) => ({ value: f.key, label: lineCaption(t, f.source.startLine, f.source.endLine) }))}
            onChange={(key) => chooseFragment(frags.find((f) => f.key === key))}
          />
          <IconButton label={t("sourcesNextFragment")} tooltip={`${t("sourcesNextFragment")} (Alt+→)`} disabled={frags.indexOf(fragment) >= frags.length - 1} onClick={() => chooseFragment(frags[frags.indexOf(fragment) + 1])}>
            <ChevronRight size={16} aria-hidden />
          </IconButton>
          <span className="sources-position">
            {frags.indexOf(fragment) + 1} / {frags.length}
          </span>
        </div>
      )}
      {attached && snapshotOwners.length > 1 && (
        <DropdownSelect
          className="sources-snapshot-card"
          label={t("sourcesSnapshotCard")}
          value={citationKey(snapshotCitation ?? citation)}
          options={snapshotOwners.map((c) => ({ value: citationKey(c), label: stepLabel(c.card), icon: <CardIcon icon={c.card.layerIcon} /> }))}
          onChange={(key) => update({ entryKey: entry.key, fragmentKey: fragment.key, citationKey: key })}
        />
      )}
      {showTabs && (
        <div className="segmented sources-tabs" role="tablist" aria-label={t("sourcesVersions")}>
          {(["current", "snapshot", "changes"] as const).map((k) => (
            <button
              key={k}
              type="button"
              role="tab"
              aria-selected={tab === k}
              aria-description={k === "changes" && differs ? t("sourcesDifferenceFound") : undefined}
              data-tab={k}
              onClick={() => update({ tab: k === "current" ? undefined : k })}
            >
              {t(k === "current" ? "sourcesCurrentVersion" : k === "snapshot" ? "snapshot" : "sourcesChanges")}
              {k === "changes" && differs && <span className="sources-dot" aria-hidden />}
            </button>
          ))}
        </div>
      )}
      <div className="sources-excerpt-bar">
        <span className="sources-caption">
          {tab === "changes" ? t("sourcesSnapshotComparison") : lineCaption(t, shownSource.startLine, shownSource.endLine)}
          {tab !== "changes" && shownHistorical && shownText != null && <span className="badge">{t("snapshot")}</span>}
        </span>
        {loading && <span className="visually-hidden" role="status">{t("sourcesCodeLoading")}</span>}
        {attached && !cached?.error && (
          <IconButton label={t("sourcesReloadFile")} onClick={() => read(true)}>
            <RefreshCw size={15} aria-hidden className={loading ? "spinning" : undefined} />
          </IconButton>
        )}
        {shownText != null && (tab !== "changes" || current) && (
          <label className="sources-wrap">
            <input type="checkbox" checked={wrap} onChange={(e) => update({ wrap: e.target.checked ? undefined : false })} />
            {t("sourcesWrap")}
          </label>
        )}
        {shownText != null && tab !== "changes" && <CopyButton label="sourcesCopyCode" text={shownText} />}
      </div>
      {cached?.error && (
        <div className="sources-message" role="alert">
          <p>{tab === "changes" ? t("sourcesComparisonUnavailable") : snapshotText != null ? t("sourcesSavedExcerpt") : cached.error}</p>
          <button type="button" className="button" onClick={() => read(true)}>
            {t("retry")}
          </button>
        </div>
      )}
      {!attached && (
        <div className="sources-message">
          <p>{t(snapshotText == null ? "sourcesMissingSnapshot" : "sourcesBindForComparison")}</p>
          <button type="button" className="button" onClick={() => shell.openOverlay({ kind: "bind" })}>
            {t("linkProjectFolder")}
          </button>
        </div>
      )}
      <div className={`sources-body${wrap ? " sources-wrapped" : ""}`}>
        {tab === "changes" ? (
          current && snapshotText != null ? (
            <Comparison
              stored={stored}
              folderPath={folderPath}
              fragment={fragment}
              snapshot={snapshotSource}
              snapshotText={snapshotText}
              current={current}
              state={state}
              update={update}
              openCard={openCard}
              onOpenLine={attached ? (line) => void openLine(line) : undefined}
            />
          ) : loading ? (
            <Spinner label={t("sourcesCodeLoading")} />
          ) : null
        ) : shownText == null ? (
          loading ? <Spinner label={t("sourcesCodeLoading")} /> : null
        ) : shownText === "" ? (
          <p className="sources-message">{t("sourcesEmptyExcerpt")}</p>
        ) : (
          <div className="sources-code" role="region" tabIndex={0} aria-label={t("sourcesCode")}>
            {shownText.replace(/\r\n/g, "\n").split("\n").map((line, i) => (
              <div key={i} className="sources-code-line">
                <span className="diff-number">{(shownSource.startLine ?? 1) + i}</span>
                <code>{line === "" ? " " : line}</code>
              </div>
            ))}
          </div>
        )}
      </div>
      <section className="sources-references" aria-label={t("sourcesReferences")}>
        <h4>
          {t("sourcesReferences")} <span className="count">{(referenceScope === "file" ? fileCards : fragmentCards).length}</span>
        </h4>
        {frags.length > 1 && (
          <div className="segmented" role="group" aria-label={t("sourcesReferenceScope")}>
            {(["fragment", "file"] as const).map((s) => (
              <button key={s} type="button" aria-pressed={referenceScope === s} onClick={() => setReferenceScope(s)}>
                {t(s === "fragment" ? "sourcesFragment" : "sourcesFile")}
              </button>
            ))}
          </div>
        )}
        <ul>
          {(referenceScope === "file" ? fileCards : fragmentCards).map((card) => (
            <li key={card.id}>
              <ReferenceButton
                card={card}
                note={
                  referenceScope === "file"
                    ? [...new Set(entry.citations.filter((c) => c.card.id === card.id).map((c) => lineCaption(t, c.source.startLine, c.source.endLine)))].join(" · ")
                    : undefined
                }
                current={card.id === activeCard}
                stale={stale.has(card.id)}
                onOpen={() => openCard(card.id)}
              />
            </li>
          ))}
        </ul>
      </section>
    </>
  );
}

interface ComparisonProps {
  stored: StoredProject;
  folderPath: string | null;
  fragment: Fragment;
  snapshot: FileCitation["source"];
  snapshotText: string;
  current: SourceView;
  state: ViewState;
  update: (patch: Partial<ViewState>) => void;
  openCard: (id: string, mark?: ReviewMark) => void;
  onOpenLine?: (line: number) => void;
}

function Comparison({ stored, folderPath, fragment, snapshot, snapshotText, current, state, update, openCard, onOpenLine }: ComparisonProps) {
  const { t } = useLanguage();
  const result = useMemo(() => compareExcerpt(snapshot, snapshotText, current.source, current.content), [snapshot, snapshotText, current]);
  const anchors = useMemo(() => anchorCards(fragment.citations, snapshot), [fragment, snapshot]);
  const affected = useMemo(() => affectedCards(stored.project.cards, anchors), [stored.project.cards, anchors]);
  const review = useRef<HTMLElement>(null);
  switch (result.kind) {
    case "range-unavailable":
      return <p className="sources-message">{t("sourcesRangeUnavailable")}</p>;
    case "moved":
      return <p className="sources-message sources-same">{t("sourcesMoved", result.from, result.to)}</p>;
    case "no-visible-difference":
      return <p className="sources-message sources-same">{t("sourcesNoVisibleDifference")}</p>;
    case "no-difference":
      return <p className="sources-message sources-same">{t("sourcesNoDifference")}</p>;
  }
  const version = reviewVersion(stored.project.projectId, folderPath, snapshot, snapshotText, current.source, current.content);
  return (
    <>
      <DiffView
        diff={result.diff}
        partial={current.source.excerpt == null}
        onOpenLine={onOpenLine}
        initialBlock={state.diffHunk}
        onBlock={(b) => update({ diffHunk: b })}
        extra={
          affected.length > 0 ? (
            <button type="button" className="button button-quiet" onClick={() => review.current?.scrollIntoView({ block: "start" })}>
              {t("sourcesReviewJump")}
            </button>
          ) : undefined
        }
      />
      {affected.length > 0 && (
        <Review
          key={`${version.scope}\n${version.revision}`}
          ref={review}
          version={version}
          affected={affected}
          expanded={state.expandedImpact}
          onExpand={(id) => update({ expandedImpact: state.expandedImpact === id ? undefined : id })}
          openCard={openCard}
        />
      )}
    </>
  );
}

interface ReviewProps {
  ref: React.Ref<HTMLElement>;
  version: ReviewVersion;
  affected: AffectedCard[];
  expanded?: string;
  onExpand: (id: string) => void;
  openCard: (id: string, mark?: ReviewMark) => void;
}

// The cards to recheck for this compared version, with marks kept on this device.
function Review({ ref, version, affected, expanded, onExpand, openCard }: ReviewProps) {
  const { t } = useLanguage();
  const [checked, setChecked] = useState(() => checkedItems(version));
  const done = affected.filter((a) => checked.has(reviewItem(a))).length;
  const finished = done === affected.length;
  const open = (a: AffectedCard) => openCard(a.card.id, checked.has(reviewItem(a)) ? undefined : { version, item: reviewItem(a) });
  const firstOpen = affected.find((a) => !checked.has(reviewItem(a)));
  return (
    <section ref={ref} className="sources-review" aria-label={t("sourcesAffected")}>
      <h4>{t("sourcesAffected")}</h4>
      <div className="sources-review-status">
        <span role="status">{finished ? t("sourcesReviewFinished") : t("sourcesReviewProgress", done, affected.length)}</span>
        <button type="button" className="button button-quiet" disabled={!firstOpen} onClick={() => firstOpen && open(firstOpen)}>
          {finished ? <Check size={15} aria-hidden /> : null}
          {t("sourcesReviewNext")}
        </button>
      </div>
      <progress className="sources-review-bar" aria-label={t("sourcesReviewLabel")} max={affected.length} value={done} />
      <ul>
        {affected.map((a) => {
          const item = reviewItem(a);
          const path = expanded === a.card.id ? dependencyPath(affected, a.card.id) : null;
          return (
            <li key={a.card.id} className="sources-review-card" data-card={a.card.id}>
              <input
                type="checkbox"
                aria-label={t("sourcesReviewMark", stepLabel(a.card))}
                checked={checked.has(item)}
                onChange={(e) => setChecked(markReviewed(version, item, e.target.checked))}
              />
              <span className="sources-review-name">
                <button type="button" className="sources-reference-open" aria-label={`${t("openInReading")} · ${stepLabel(a.card)}`} onClick={() => open(a)}>
                  {stepLabel(a.card)}
                </button>
                <span className="sources-entry-address">{a.via ? t("sourcesAffectedVia", stepLabel(a.via)) : t("sourcesReviewAnchor")}</span>
              </span>
              {a.via && (
                <button type="button" className="button button-quiet sources-steps" aria-expanded={!!path} onClick={() => onExpand(a.card.id)}>
                  {a.distance === 1 ? t("sourcesDirectDependency") : t("sourcesDependencySteps", a.distance)}
                </button>
              )}
              {path && (
                <ol className="sources-path" aria-label={t("sourcesDependencyPath", stepLabel(a.card))}>
                  {path.map((c) => (
                    <li key={c.id}>
                      <button type="button" className="button button-quiet" onClick={() => openCard(c.id)}>
                        {stepLabel(c)}
                      </button>
                    </li>
                  ))}
                </ol>
              )}
            </li>
          );
        })}
      </ul>
    </section>
  );
}
