// What the sources workspace shows, as one plain value kept per project (and per canvas selection)
// in the session: the search and filters of the catalog, the entry open in the detail with its
// fragment, citation and tab, and where each pane was scrolled to. Also how a card's source
// request becomes such a state, and which fragment and citation the detail shows for an entry.

import type { StoredProject } from "../../api";
import { readStoredJson, writeStored } from "../../lib/storage";
import type { ReviewVersion } from "../../state/sourceReview";
import { citationKey, fragments, sourceKey, webEntryKey, webLinks, type CatalogEntry } from "./catalog";

export type Tab = "current" | "snapshot" | "changes";
export type Kind = "all" | "file" | "web";
export type FileEntry = Extract<CatalogEntry, { kind: "file" }>;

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
export const MAX_SELECTIONS = 8;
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

export function loadState(projectId: string, selectionKey?: string): ViewState {
  if (!selectionKey) return readViewState(readStoredJson(stateKey(projectId), "session"));
  const list = readStoredJson<unknown>(selectionStateKey(projectId), "session");
  const found = Array.isArray(list) ? list.find((s) => s && typeof s === "object" && s.selectionKey === selectionKey) : undefined;
  return readViewState(found);
}

export function saveState(projectId: string, selectionKey: string | undefined, state: ViewState) {
  const clean = readViewState(state);
  if (!selectionKey) return writeStored(stateKey(projectId), JSON.stringify(clean), "session");
  const list = readStoredJson<unknown>(selectionStateKey(projectId), "session");
  const others = Array.isArray(list) ? list.filter((s) => s && typeof s === "object" && s.selectionKey !== selectionKey) : [];
  writeStored(selectionStateKey(projectId), JSON.stringify([{ ...clean, selectionKey }, ...others].slice(0, MAX_SELECTIONS)), "session");
}


export type SourceTarget = { cardId: string; serial: number } & ({ index: number } | { url: string });

// A target opens its entry's detail on that citation, with the search and filters cleared.
export function targetState(stored: StoredProject, state: ViewState, target: SourceTarget | null | undefined): ViewState {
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

export const attachedFolder = (stored: StoredProject, folderId: string) =>
  (stored.folders ?? []).find((f) => f.id === folderId)?.path ?? (folderId === "primary" ? (stored.repository ?? null) : null);

// The fragment and citation the detail shows for an entry (and the view state's choice).
export function choose(entry: FileEntry, state: ViewState, active?: string | null) {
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
