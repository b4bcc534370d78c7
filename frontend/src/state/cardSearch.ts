// The card search: one entry per card, built when the dialog opens, and the ranked results of a
// query with body snippets.

import type { Card } from "../api";
import { stepLabel } from "./mapGraph";

export interface SearchEntry {
  card: Card;
  label: string;
  lower: string;
  name: string;
}

export interface SearchResult {
  entry: SearchEntry;
  snippet: string;
}

export interface SearchOutcome {
  results: SearchResult[];
  total: number;
}

export const SEARCH_PAGE = 24;

export function searchEntries(cards: readonly Card[]): SearchEntry[] {
  return cards.map((card) => {
    const label = stepLabel(card);
    return { card, label, lower: label.toLowerCase(), name: `${label} ${card.title} ${card.id}`.toLowerCase() };
  });
}

// Lower-case bodies, kept while a body is unchanged.
const lowerBodies = new WeakMap<Card, { body: string; lower: string }>();
function lowerBody(card: Card): string {
  const kept = lowerBodies.get(card);
  if (kept && kept.body === card.body) return kept.lower;
  const lower = card.body.toLowerCase();
  lowerBodies.set(card, { body: card.body, lower });
  return lower;
}

export function snippetOf(body: string, lower: string, words: readonly string[], name: string): string {
  const word = words.find((w) => !name.includes(w)) ?? words[0];
  const p = Math.max(0, lower.indexOf(word));
  const start = Math.max(0, p - 28);
  const end = Math.min(body.length, Math.max(p + word.length + 36, start + 75));
  const text = body.slice(start, end).replace(/\s+/g, " ").trim();
  return `${start > 0 ? "…" : ""}${text}${end < body.length ? "…" : ""}`;
}

export function searchCards(
  entries: readonly SearchEntry[],
  rawQuery: string,
  limit: number,
  recent: readonly string[] = [],
): SearchOutcome {
  const query = rawQuery.trim().toLowerCase();
  if (query === "") {
    const byId = new Map(entries.map((e) => [e.card.id, e]));
    const first = recent.map((id) => byId.get(id)).filter((e): e is SearchEntry => !!e);
    const rest = entries.filter((e) => !recent.includes(e.card.id));
    return { results: [...first, ...rest].slice(0, limit).map((entry) => ({ entry, snippet: "" })), total: entries.length };
  }
  const words = query.split(/\s+/).filter(Boolean);
  const ranked: [number, SearchEntry][] = [];
  const others: SearchEntry[] = [];
  for (const e of entries) {
    if (words.every((w) => e.name.includes(w))) ranked.push([e.lower === query ? 0 : e.lower.startsWith(query) ? 1 : 2, e]);
    else others.push(e);
  }
  ranked.sort((a, b) => a[0] - b[0]);
  const results: SearchResult[] = ranked.slice(0, limit).map(([, entry]) => ({ entry, snippet: "" }));
  let total = ranked.length;
  if (query.length > 1) {
    for (const e of others) {
      const body = lowerBody(e.card);
      if (!words.every((w) => e.name.includes(w) || body.includes(w))) continue;
      total++;
      if (results.length < limit) results.push({ entry: e, snippet: snippetOf(e.card.body, body, words, e.name) });
    }
  }
  return { results, total };
}
