// The catalog of everything the cards cite: file entries by source key (with their fragments)
// and web entries by normalised address.

import { fromMarkdown } from "mdast-util-from-markdown";
import type { Link, Nodes } from "mdast";
import type { Card, ProjectFolder, Source } from "../../api/types";

export interface FileCitation {
  card: Card;
  source: Source;
  index: number;
}

export interface WebCitation {
  card: Card;
  labels: string[];
}

export interface Fragment {
  key: string;
  citations: FileCitation[];
  source: Source;
}

export type CatalogEntry =
  | { kind: "file"; key: string; label: string; address: string; path: string; folderId: string; citations: FileCitation[]; search: string }
  | { kind: "web"; key: string; label: string; address: string; citations: WebCitation[]; search: string };

const webLinkCache = new Map<string, { url: string; label: string | null }[]>();

function normalisedUrl(raw: string): URL | null {
  try {
    const url = new URL(raw);
    if ((url.protocol !== "http:" && url.protocol !== "https:") || !url.hostname || url.username || url.password) return null;
    return url;
  } catch {
    return null;
  }
}

function textOf(node: Nodes): string {
  if ("value" in node && typeof node.value === "string") return node.value;
  return "children" in node ? node.children.map((c) => textOf(c as Nodes)).join("") : "";
}

// The web links of a body with the label each gives its page, parsed once per body.
export function webLinks(body: string): { url: string; label: string | null }[] {
  const cached = webLinkCache.get(body);
  if (cached) return cached;
  const found: { url: string; label: string | null }[] = [];
  const walk = (node: Nodes) => {
    if (node.type === "link") {
      const url = normalisedUrl((node as Link).url);
      if (url) {
        const text = textOf(node).replace(/\s+/g, " ").trim();
        const label = text && text !== url.hostname && !normalisedUrl(text) ? text : null;
        found.push({ url: url.href, label });
      }
    }
    if ("children" in node) for (const child of node.children) walk(child as Nodes);
  };
  walk(fromMarkdown(body));
  if (webLinkCache.size > 500) webLinkCache.clear();
  webLinkCache.set(body, found);
  return found;
}

// The catalog key of a card's web link, or null for an address the catalog leaves out.
export function webEntryKey(raw: string): string | null {
  const url = normalisedUrl(raw);
  return url ? `web:${url.href}` : null;
}

export const sourceKey = (s: Source) => (s.folderId && s.folderId !== "primary" ? `${s.folderId}:${s.path}` : s.path);

export function buildCatalog(cards: readonly Card[], folders: readonly ProjectFolder[], language: string): CatalogEntry[] {
  const files = new Map<string, Extract<CatalogEntry, { kind: "file" }>>();
  const webs = new Map<string, Extract<CatalogEntry, { kind: "web" }>>();
  const many = folders.length > 1;
  const labelled = new Set<string>();
  for (const card of cards) {
    // The back end leaves out an empty list of sources.
    (card.sources ?? []).forEach((source, index) => {
      const key = `file:${sourceKey(source)}`;
      let entry = files.get(key);
      if (!entry) {
        const folderId = source.folderId ?? "primary";
        const named = many || (source.folderId != null && source.folderId !== "primary");
        const folderName = folders.find((f) => f.id === folderId)?.name ?? folderId;
        const segments = source.path.split(/[\\/]/).filter(Boolean);
        entry = {
          kind: "file",
          key,
          label: segments[segments.length - 1] ?? source.path,
          address: named ? `${folderName}/${source.path}` : source.path,
          path: source.path,
          folderId,
          citations: [],
          search: "",
        };
        files.set(key, entry);
      }
      entry.citations.push({ card, source, index });
    });
    for (const link of webLinks(card.body)) {
      const key = `web:${link.url}`;
      let entry = webs.get(key);
      if (!entry) {
        entry = { kind: "web", key, label: new URL(link.url).hostname, address: link.url, citations: [], search: "" };
        webs.set(key, entry);
      }
      let citation = entry.citations.find((c) => c.card.id === card.id);
      if (!citation) entry.citations.push((citation = { card, labels: [] }));
      if (link.label && !citation.labels.includes(link.label)) citation.labels.push(link.label);
      if (link.label && !labelled.has(key)) {
        labelled.add(key);
        entry.label = link.label;
      }
    }
  }
  const collator = new Intl.Collator(language, { numeric: true });
  const entries: CatalogEntry[] = [
    ...[...files.values()].sort((a, b) => collator.compare(a.address, b.address)),
    ...[...webs.values()].sort((a, b) => collator.compare(a.address, b.address)),
  ];
  for (const e of entries) {
    const parts = [e.label, e.address];
    for (const c of e.citations) {
      parts.push(c.card.title, c.card.layerTitle ?? "");
      if (e.kind === "web") parts.push(...(c as WebCitation).labels);
    }
    e.search = parts.join("\n").toLowerCase().replace(/\\/g, "/");
  }
  return entries;
}

export function matches(entry: CatalogEntry, query: string): boolean {
  const terms = query.toLowerCase().replace(/\\/g, "/").split(/\s+/).filter(Boolean);
  return terms.every((t) => entry.search.includes(t));
}

export function fragments(citations: readonly FileCitation[]): Fragment[] {
  const byKey = new Map<string, Fragment>();
  for (const c of citations) {
    const key = JSON.stringify([c.source.startLine ?? null, c.source.endLine ?? null]);
    const f = byKey.get(key);
    if (f) f.citations.push(c);
    else byKey.set(key, { key, citations: [c], source: c.source });
  }
  return [...byKey.values()].sort(
    (a, b) => (a.source.startLine ?? 0) - (b.source.startLine ?? 0) || (a.source.endLine ?? Infinity) - (b.source.endLine ?? Infinity),
  );
}

export const citationKey = (c: FileCitation) => JSON.stringify([c.card.id, c.index]);

// The windowed catalog: rows 52 px, group headings 24 px, 13 px above the first group and
// 20 px after each; the visible rows plus 6 above and below are drawn.
export const ROW_PX = 52;
export const HEADING_PX = 24;
export const WINDOW_FROM = 100;
export const OVERSCAN_ROWS = 6;

export type LayoutItem =
  | { type: "heading"; kind: "file" | "web"; top: number }
  | { type: "row"; entry: CatalogEntry; index: number; top: number };

export function catalogLayout(visible: readonly CatalogEntry[]): { items: LayoutItem[]; height: number } {
  const items: LayoutItem[] = [];
  let y = 13;
  let index = 0;
  for (const kind of ["file", "web"] as const) {
    const group = visible.filter((e) => e.kind === kind);
    if (!group.length) continue;
    items.push({ type: "heading", kind, top: y });
    y += HEADING_PX;
    for (const entry of group) {
      items.push({ type: "row", entry, index: index++, top: y });
      y += ROW_PX;
    }
    y += 20;
  }
  return { items, height: y };
}

// The row indexes drawn for a scroll position: those in view, widened by the overscan.
export function windowRows(items: readonly LayoutItem[], scrollTop: number, viewHeight: number): { first: number; last: number } {
  const rows = items.filter((i): i is Extract<LayoutItem, { type: "row" }> => i.type === "row");
  if (!rows.length) return { first: 0, last: -1 };
  let first = rows.findIndex((r) => r.top + ROW_PX > scrollTop);
  if (first < 0) first = rows.length - 1;
  let last = first;
  while (last + 1 < rows.length && rows[last + 1].top < scrollTop + viewHeight) last++;
  return { first: Math.max(0, first - OVERSCAN_ROWS), last: Math.min(rows.length - 1, last + OVERSCAN_ROWS) };
}

// The filters of the catalog, before the search and the kind.
export interface CatalogFilters {
  onlyCardId?: string | null;
  reviewOnly?: boolean;
  folderId?: string;
}

export const citesStale = (e: CatalogEntry, stale: ReadonlySet<string>) => e.kind === "file" && e.citations.some((c) => stale.has(c.card.id));

export function filterCatalog(entries: readonly CatalogEntry[], filters: CatalogFilters, stale: ReadonlySet<string>): CatalogEntry[] {
  let list = [...entries];
  if (filters.onlyCardId) list = list.filter((e) => e.citations.some((c) => c.card.id === filters.onlyCardId));
  if (filters.reviewOnly) list = list.filter((e) => citesStale(e, stale));
  if (filters.folderId && list.some((e) => e.kind === "file" && e.folderId === filters.folderId))
    list = list.filter((e) => e.kind === "file" && e.folderId === filters.folderId);
  return list;
}
