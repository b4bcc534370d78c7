// The change groups of a project's history: consecutive manual edits by one author, each at
// most three minutes after the one before, count as one change.

import type { HistoryItem } from "../api/types";

export interface ChangeGroup {
  id: string;
  entries: HistoryItem[];
  cardIds: string[];
}

export const MERGE_WINDOW_MS = 180_000;

export function authorKey(item: HistoryItem): string {
  if (item.author) return `author:${item.author.id}`;
  return item.kind === "sync" ? "unknown" : "local";
}

// `items` come newest first, and so do the groups and their entries.
export function groupHistory(items: readonly HistoryItem[]): ChangeGroup[] {
  const groups: ChangeGroup[] = [];
  for (const item of items) {
    const group = groups[groups.length - 1];
    const last = group?.entries[group.entries.length - 1];
    const joins =
      last !== undefined &&
      last.kind === "manual" &&
      item.kind === "manual" &&
      (last.author?.id ?? null) === (item.author?.id ?? null) &&
      last.at >= item.at &&
      last.at - item.at <= MERGE_WINDOW_MS;
    if (joins) {
      group.entries.push(item);
      for (const id of item.cardIds) if (!group.cardIds.includes(id)) group.cardIds.push(id);
    } else groups.push({ id: item.id, entries: [item], cardIds: [...new Set(item.cardIds)] });
  }
  return groups;
}

// The text a group is searched by: its newest item's author, its kind and its cards' names.
export function groupMatches(query: string, haystack: string): boolean {
  const terms = query.trim().toLowerCase().split(/\s+/).filter(Boolean);
  const text = haystack.toLowerCase();
  return terms.every((term) => text.includes(term));
}

// The timeline list: rows 68 px high, the visible ones and 5 more on each side drawn.
export const TIMELINE_ROW_PX = 68;
export const TIMELINE_OVERSCAN = 5;

export function timelineWindow(count: number, scrollTop: number, viewHeight: number): { first: number; last: number } {
  if (count <= 0) return { first: 0, last: -1 };
  const top = Math.min(count - 1, Math.max(0, Math.floor(scrollTop / TIMELINE_ROW_PX)));
  const bottom = Math.min(count - 1, Math.max(top, Math.ceil((scrollTop + viewHeight) / TIMELINE_ROW_PX) - 1));
  return { first: Math.max(0, top - TIMELINE_OVERSCAN), last: Math.min(count - 1, bottom + TIMELINE_OVERSCAN) };
}
