// The sources panel's workspace: the catalog of cited files and web pages, one source's
// fragments, the saved snapshot beside the current file text and the comparison of the two.

import { ArrowLeft, Copy, ExternalLink, File, FolderOpen, Globe, RefreshCw, Search, TriangleAlert, X } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { commands, type SourceView, type StoredProject } from "../../api";
import { failureText, useLanguage } from "../../i18n";
import { readStoredJson, writeStored } from "../../lib/storage";
import { compareExcerpt, differsFromSnapshot } from "../../state/excerptCompare";
import { Spinner } from "../../ui/Spinner";
import { useShell } from "../shell/context";
import { stepLabel } from "../../state/mapGraph";
import { buildCatalog, citationKey, fragments, matches, type CatalogEntry, type FileCitation } from "./catalog";
import { DiffView } from "./DiffView";
import "./sources.css";

type Tab = "current" | "snapshot" | "changes";
type Kind = "all" | "file" | "web";

interface ViewState {
  query: string;
  kind: Kind;
  entryKey?: string;
  fragmentKey?: string;
  citationKey?: string;
  detail: boolean;
  wrap?: boolean;
  tab?: Tab;
}

const FRESH_MS = 3000;
const CACHE_SIZE = 8;

function readState(projectId: string): ViewState {
  const raw = readStoredJson<Record<string, unknown>>(`zembrook.sources.${projectId}`, "session");
  const text = (v: unknown) => (typeof v === "string" ? v : undefined);
  if (!raw || typeof raw !== "object") return { query: "", kind: "all", detail: false };
  return {
    query: text(raw.query) ?? "",
    kind: raw.kind === "file" || raw.kind === "web" ? raw.kind : "all",
    entryKey: text(raw.entryKey),
    fragmentKey: text(raw.fragmentKey),
    citationKey: text(raw.citationKey),
    detail: raw.detail === true,
    wrap: raw.wrap === false ? false : undefined,
    tab: raw.tab === "snapshot" || raw.tab === "changes" ? raw.tab : undefined,
  };
}

interface CacheEntry {
  view?: SourceView;
  error?: string;
  at: number;
  pending?: Promise<void>;
}

export default function SourceWorkspace({ project: stored }: { project: StoredProject }) {
  const { t, language } = useLanguage();
  const shell = useShell();
  const project = stored.project;
  const projectId = project.projectId;
  const folders = stored.folders ?? [];
  const [state, setState] = useState<ViewState>(() => readState(projectId));
  const update = (patch: Partial<ViewState>) => setState((s) => ({ ...s, ...patch }));
  useEffect(() => {
    const timer = setTimeout(() => writeStored(`zembrook.sources.${projectId}`, JSON.stringify(state), "session"), 160);
    return () => clearTimeout(timer);
  }, [state, projectId]);

  const catalog = useMemo(() => buildCatalog(project.cards, folders, language), [project.cards, folders, language]);
  const stale = useMemo(() => new Set(stored.stale), [stored.stale]);
  const searched = useMemo(() => catalog.filter((e) => matches(e, state.query)), [catalog, state.query]);
  const visible = searched.filter((e) => state.kind === "all" || e.kind === state.kind);
  const hasBoth = catalog.some((e) => e.kind === "file") && catalog.some((e) => e.kind === "web");
  const entry = visible.find((e) => e.key === state.entryKey) ?? catalog.find((e) => e.key === state.entryKey);

  if (catalog.length === 0)
    return (
      <div className="sources-workspace sources-empty" data-project={projectId}>
        <p>{t(folders.length ? "sourcesEmpty" : "sourcesAddProjectFolders")}</p>
        {!folders.length && (
          <button type="button" className="button" onClick={() => shell.openOverlay({ kind: "bind" })}>
            <FolderOpen size={16} aria-hidden />
            {t("projectFolders")}
          </button>
        )}
      </div>
    );

  if (state.detail && entry)
    return (
      <div className="sources-workspace" data-project={projectId}>
        <SourceDetail
          key={entry.key}
          stored={stored}
          entry={entry}
          visible={visible}
          state={state}
          update={update}
          stale={stale}
        />
      </div>
    );

  return (
    <div className="sources-workspace" data-project={projectId}>
      <div className="sources-search">
        <Search size={16} aria-hidden className="sources-search-icon" />
        <input
          type="search"
          value={state.query}
          maxLength={200}
          aria-label={t("sourcesFilter")}
          placeholder={t("sourcesFilter")}
          onChange={(e) => update({ query: e.target.value })}
          onKeyDown={(e) => {
            if (e.key === "Enter" && visible.length) update({ entryKey: (visible.find((v) => v.key === state.entryKey) ?? visible[0]).key, detail: true });
            if (e.key === "Escape" && state.query) {
              e.stopPropagation();
              update({ query: "" });
            }
          }}
        />
        {state.query && (
          <button type="button" className="icon-button" aria-label={t("sourcesClearSearch")} title={t("sourcesClearSearch")} onClick={() => update({ query: "" })}>
            <X size={16} aria-hidden />
          </button>
        )}
      </div>
      {hasBoth && (
        <div className="segmented sources-kinds" role="group" aria-label={t("sourcesType")}>
          {(["all", "file", "web"] as const).map((k) => (
            <button key={k} type="button" aria-pressed={state.kind === k} onClick={() => update({ kind: k })}>
              {t(k === "all" ? "sourcesAll" : k === "file" ? "sourcesFiles" : "sourcesWeb")}
              <span className="count">{searched.filter((e) => k === "all" || e.kind === k).length}</span>
            </button>
          ))}
        </div>
      )}
      {visible.length === 0 ? (
        <div className="sources-no-results">
          <p>{t("sourcesNoResults")}</p>
          <button type="button" className="button" onClick={() => update({ query: "", kind: "all" })}>
            {t("sourcesReset")}
          </button>
        </div>
      ) : (
        <div className="sources-catalog">
          {(["file", "web"] as const).map((kind) => {
            const group = visible.filter((e) => e.kind === kind);
            if (!group.length) return null;
            return (
              <section key={kind} className="sources-group" aria-label={t(kind === "file" ? "sourcesFiles" : "sourcesWeb")}>
                <h3 className="sources-group-heading">{t(kind === "file" ? "sourcesFiles" : "sourcesWeb")}</h3>
                <ul>
                  {group.map((e) => {
                    const needsReview = e.kind === "file" && e.citations.some((c) => stale.has(c.card.id));
                    return (
                      <li key={e.key}>
                        <button
                          type="button"
                          className="sources-entry"
                          aria-pressed={e.key === state.entryKey}
                          title={e.address}
                          data-entry={e.key}
                          onClick={() => update({ entryKey: e.key, detail: true, ...(e.key === state.entryKey ? {} : { fragmentKey: undefined, citationKey: undefined }) })}
                        >
                          {e.kind === "file" ? <File size={16} aria-hidden /> : <Globe size={16} aria-hidden />}
                          <span className="sources-entry-text">
                            <span className="sources-entry-label">{e.label}</span>
                            {e.address !== e.label && <span className="sources-entry-address">{e.address}</span>}
                          </span>
                          {needsReview && <TriangleAlert size={15} className="sources-warning" aria-label={t("sourcesNeedsReview")} />}
                        </button>
                      </li>
                    );
                  })}
                </ul>
              </section>
            );
          })}
        </div>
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
}

function SourceDetail({ stored, entry, visible, state, update, stale }: DetailProps) {
  const { t } = useLanguage();
  const shell = useShell();
  const projectId = stored.project.projectId;
  const position = visible.findIndex((e) => e.key === entry.key);
  const [copied, setCopied] = useState<"" | "ok" | "failed">("");
  const copy = async (value: string) => {
    try {
      await navigator.clipboard.writeText(value);
      setCopied("ok");
    } catch {
      setCopied("failed");
    }
    setTimeout(() => setCopied(""), 2200);
  };
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => heading.current?.focus(), []);

  return (
    <div className="sources-detail">
      <div className="sources-detail-bar">
        <button type="button" className="button button-quiet" onClick={() => update({ detail: false })}>
          <ArrowLeft size={16} aria-hidden />
          {t("sourcesBack")}
        </button>
        {visible.length > 1 && position >= 0 && (
          <span className="sources-position" aria-label={t("sourcesNavigate")}>
            {position + 1} / {visible.length}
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
        <button
          type="button"
          className="icon-button"
          aria-label={copied === "ok" ? t("sourcesCopied") : copied === "failed" ? t("sourcesCopyFailed") : t(entry.kind === "file" ? "sourcesCopyPath" : "sourcesCopyLink")}
          title={t(entry.kind === "file" ? "sourcesCopyPath" : "sourcesCopyLink")}
          onClick={() => void copy(entry.kind === "file" ? entry.path : entry.address)}
        >
          <Copy size={16} aria-hidden />
        </button>
        {entry.kind === "web" && (
          <button type="button" className="button button-primary" onClick={() => commands.openWebSource(entry.address).catch(shell.showFailure)}>
            <ExternalLink size={16} aria-hidden />
            {t("sourcesWebOpen")}
          </button>
        )}
      </header>
      {entry.kind === "file" ? (
        <FileDetail stored={stored} entry={entry} state={state} update={update} stale={stale} />
      ) : (
        <section className="sources-references" aria-label={t("sourcesReferences")}>
          <h4>
            {t("sourcesReferences")} <span className="count">{entry.citations.length}</span>
          </h4>
          <ul>
            {entry.citations.map((c) => (
              <li key={c.card.id} className="sources-reference">
                <span>{stepLabel(c.card)}</span>
                {c.labels.filter((l) => l !== entry.label).length > 0 && <span className="sources-entry-address">{c.labels.filter((l) => l !== entry.label).join(" · ")}</span>}
              </li>
            ))}
          </ul>
        </section>
      )}
      <span hidden data-project={projectId} />
    </div>
  );
}

function FileDetail({ stored, entry, state, update, stale }: Omit<DetailProps, "visible"> & { entry: Extract<CatalogEntry, { kind: "file" }> }) {
  const { t } = useLanguage();
  const shell = useShell();
  const projectId = stored.project.projectId;
  const frags = useMemo(() => fragments(entry.citations), [entry]);
  const fragment = frags.find((f) => f.key === state.fragmentKey) ?? frags[0];
  const withExcerpt = fragment.citations.filter((c) => c.source.excerpt != null);
  const citation: FileCitation =
    fragment.citations.find((c) => citationKey(c) === state.citationKey) ?? withExcerpt[0] ?? fragment.citations[0];
  const snapshotText = citation.source.excerpt ?? withExcerpt[0]?.source.excerpt ?? null;
  const snapshotSource = citation.source.excerpt != null ? citation.source : (withExcerpt[0]?.source ?? citation.source);
  // "primary" is the project's own repository; other folders are attached by id.
  const attached = (stored.folders ?? []).some((f) => f.id === entry.folderId) || (entry.folderId === "primary" && !!stored.repository);

  // Reads of one citation are shared while pending and reused for a few seconds.
  const cache = useRef(new Map<string, CacheEntry>());
  const [, redraw] = useState(0);
  const key = citationKey(citation);
  const read = useCallback(
    (force: boolean) => {
      if (!attached) return;
      const map = cache.current;
      const known = map.get(key);
      if (known?.pending) return;
      if (!force && known?.view && Date.now() - known.at < FRESH_MS) return;
      const next: CacheEntry = { ...known, at: known?.at ?? 0 };
      next.pending = commands
        .source(projectId, citation.card.id, citation.index)
        .then(
          (view) => {
            map.set(key, { view, at: Date.now() });
          },
          (e) => {
            map.set(key, { view: known?.view, error: failureText(e), at: 0 });
          },
        )
        .finally(() => {
          while (map.size > CACHE_SIZE) map.delete(map.keys().next().value as string);
          redraw((n) => n + 1);
        });
      map.delete(key);
      map.set(key, next);
      redraw((n) => n + 1);
    },
    [attached, key, projectId, citation.card.id, citation.index],
  );
  useEffect(() => read(false), [read]);
  const cached = cache.current.get(key);
  const view = cached?.view;
  const loading = !!cached?.pending;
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

  const fragIndex = frags.indexOf(fragment);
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
          <select
            aria-label={t("sourcesFragment")}
            value={fragment.key}
            onChange={(e) => update({ fragmentKey: e.target.value, citationKey: undefined })}
          >
            {frags.map((f) => (
              <option key={f.key} value={f.key}>
                {lineCaption(t, f.source.startLine, f.source.endLine)}
              </option>
            ))}
          </select>
          <span className="sources-position">
            {fragIndex + 1} / {frags.length}
          </span>
        </div>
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
          <button type="button" className="icon-button" aria-label={t("sourcesReloadFile")} title={t("sourcesReloadFile")} onClick={() => read(true)}>
            <RefreshCw size={15} aria-hidden className={loading ? "spinning" : undefined} />
          </button>
        )}
        {shownText != null && (tab !== "changes" || current) && (
          <label className="sources-wrap">
            <input type="checkbox" checked={wrap} onChange={(e) => update({ wrap: e.target.checked ? undefined : false })} />
            {t("sourcesWrap")}
          </label>
        )}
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
            <Comparison snapshot={snapshotSource} snapshotText={snapshotText} current={current} onOpenLine={(line) => void openLine(line)} />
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
          {t("sourcesReferences")} <span className="count">{new Set(fragment.citations.map((c) => c.card.id)).size}</span>
        </h4>
        <ul>
          {fragment.citations.map((c) => (
            <li key={citationKey(c)} className="sources-reference">
              <span>{stepLabel(c.card)}</span>
              {stale.has(c.card.id) && (
                <span className="sources-warning-text">
                  <TriangleAlert size={14} aria-hidden />
                  {t("cardSourcesOrDependenciesChanged")}
                </span>
              )}
            </li>
          ))}
        </ul>
      </section>
    </>
  );
}

function Comparison({ snapshot, snapshotText, current, onOpenLine }: { snapshot: FileCitation["source"]; snapshotText: string; current: SourceView; onOpenLine: (line: number) => void }) {
  const { t } = useLanguage();
  const result = useMemo(() => compareExcerpt(snapshot, snapshotText, current.source, current.content), [snapshot, snapshotText, current]);
  switch (result.kind) {
    case "range-unavailable":
      return <p className="sources-message">{t("sourcesRangeUnavailable")}</p>;
    case "moved":
      return <p className="sources-message sources-same">{t("sourcesMoved", result.from, result.to)}</p>;
    case "no-visible-difference":
      return <p className="sources-message sources-same">{t("sourcesNoVisibleDifference")}</p>;
    case "no-difference":
      return <p className="sources-message sources-same">{t("sourcesNoDifference")}</p>;
    default:
      return <DiffView diff={result.diff} partial={current.source.excerpt == null} onOpenLine={onOpenLine} />;
  }
}
