// The history list of a project, shared while pending and reused for a moment, and the change
// of one card over a group of history items.

import { commands, type Card, type CardChange, type HistoryItem, type StoredProject } from "../../api";
import type { ChangeGroup } from "../../state/historyGroups";

const FRESH_MS = 1500;

interface ListCache {
  entries?: HistoryItem[];
  at: number;
  pending?: Promise<HistoryItem[]>;
}

// Per stored version of the project: every save gives a new stored object and so a new list.
const lists = new WeakMap<StoredProject, ListCache>();

export function cachedHistory(stored: StoredProject): HistoryItem[] | undefined {
  return lists.get(stored)?.entries;
}

export function readHistory(stored: StoredProject, force = false): Promise<HistoryItem[]> {
  let cache = lists.get(stored);
  if (!cache) lists.set(stored, (cache = { at: 0 }));
  if (cache.pending) return cache.pending;
  if (!force && cache.entries && Date.now() - cache.at < FRESH_MS) return Promise.resolve(cache.entries);
  const entry = cache;
  entry.pending = commands.history(stored.project.projectId).then(
    (items) => {
      entry.entries = items;
      entry.at = Date.now();
      entry.pending = undefined;
      return items;
    },
    (e) => {
      entry.pending = undefined;
      throw e;
    },
  );
  return entry.pending;
}

// The card's versions before the oldest and after the newest item of the group that changed it.
export async function cardChange(projectId: string, group: ChangeGroup, cardId: string): Promise<CardChange | null> {
  const items = group.entries.filter((e) => e.cardIds.includes(cardId));
  if (!items.length) return null;
  const ask = (item: HistoryItem) => commands.historyOperation(projectId, item.id, cardId).then((op) => op.cards[cardId]);
  if (items.length === 1) return (await ask(items[0])) ?? null;
  const newest = items[0];
  const oldest = items[items.length - 1];
  const [last, first] = await Promise.all([ask(newest), ask(oldest)]);
  if (last && first) return { before: first.before ?? null, after: last.after ?? null };
  const all = (await Promise.all(items.map(ask))).filter((c): c is CardChange => !!c);
  if (!all.length) return null;
  return { before: all[all.length - 1].before ?? null, after: all[0].after ?? null };
}

// Names of the project's cards: the step label, with the id added where two cards share one.
export function cardNames(cards: readonly Card[], label: (card: Card) => string): Map<string, string> {
  const counts = new Map<string, number>();
  for (const c of cards) counts.set(label(c), (counts.get(label(c)) ?? 0) + 1);
  return new Map(cards.map((c) => [c.id, (counts.get(label(c)) ?? 0) > 1 ? `${label(c)} (${c.id})` : label(c)]));
}
