// The catalog pane's logic: what a view state leaves of the catalog (the filters, then the
// search, then the kind), which entry the detail shows, what the filter row offers, and how each
// filter control changes the view state.

import { citesStale, filterCatalog, matches, type CatalogEntry } from "./catalog";
import type { FileEntry, Kind, ViewState } from "./viewState";

export interface CatalogView {
  // After the folder, current-card and review filters.
  filtered: CatalogEntry[];
  // And the search: what the kind buttons count.
  searched: CatalogEntry[];
  // And the kind: the entries listed.
  visible: CatalogEntry[];
  // The entry the detail shows: the one chosen, else one the active card cites, else the first;
  // the search does not take it away.
  entry?: CatalogEntry;
}

export function catalogView(
  catalog: readonly CatalogEntry[],
  state: ViewState,
  stale: ReadonlySet<string>,
  activeCard: string | null,
  onlyCardId: string | null,
): CatalogView {
  const ofKind = (e: CatalogEntry) => state.kind === "all" || e.kind === state.kind;
  const filtered = filterCatalog(catalog, { onlyCardId, reviewOnly: state.reviewOnly, folderId: state.folderId }, stale);
  const searched = filtered.filter((e) => matches(e, state.query));
  const visible = searched.filter(ofKind);
  const narrowed = filtered.filter(ofKind);
  const entry =
    narrowed.find((e) => e.key === state.entryKey) ?? narrowed.find((e) => e.citations.some((c) => c.card.id === activeCard)) ?? narrowed[0];
  return { filtered, searched, visible, entry };
}

export const kindCount = (searched: readonly CatalogEntry[], kind: Kind) => searched.filter((e) => kind === "all" || e.kind === kind).length;

// What the filter row can offer for the whole catalog: the folders its files come from, how many
// entries cite a card that needs review, and whether there are both files and web pages.
export function catalogFacts(catalog: readonly CatalogEntry[], stale: ReadonlySet<string>) {
  return {
    fileFolders: [...new Set(catalog.filter((e): e is FileEntry => e.kind === "file").map((e) => e.folderId))],
    reviewCount: catalog.filter((e) => citesStale(e, stale)).length,
    hasBoth: catalog.some((e) => e.kind === "file") && catalog.some((e) => e.kind === "web"),
  };
}

// The filter controls as changes of the view state. Web pages have no folder; a folder chosen
// starts the list again at its top with no entry chosen; the review filter shows every kind.
export const kindChosen = (kind: Kind): Partial<ViewState> => (kind === "web" ? { kind, folderId: undefined } : { kind });

export const folderChosen = (folderId: string, state: ViewState): Partial<ViewState> => ({
  folderId: folderId || undefined,
  entryKey: undefined,
  fragmentKey: undefined,
  citationKey: undefined,
  catalogScrollTop: 0,
  ...(state.kind === "web" ? { kind: "all" as const } : {}),
});

export const reviewOnlyChosen = (on: boolean): Partial<ViewState> => (on ? { reviewOnly: true, kind: "all" } : { reviewOnly: undefined });

export const FILTERS_CLEARED: Partial<ViewState> = { query: "", kind: "all", folderId: undefined, onlyCard: undefined, reviewOnly: undefined };

// Opening an entry: the same one again keeps its fragment, citation and place; another starts fresh.
export const entryOpened = (state: ViewState, e: CatalogEntry): Partial<ViewState> =>
  e.key === state.entryKey
    ? { detail: true }
    : { entryKey: e.key, detail: true, fragmentKey: undefined, citationKey: undefined, diffHunk: undefined, expandedImpact: undefined, scrollTop: undefined };
