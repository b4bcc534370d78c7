// The workspace's read cache of excerpts: at most 8 citations, the least recently used dropped;
// a read is shared while pending and fresh for 3 s; prefetches fill it 4 at a time.

import { commands, type SourceView } from "../../api";
import { failureText } from "../../i18n";

export const FRESH_MS = 3000;
export const CACHE_SIZE = 8;
export const PREFETCH_MAX = 4;

export interface Citation {
  cardId: string;
  index: number;
}

export interface CacheEntry {
  view?: SourceView;
  error?: string;
  at: number;
  pending?: Promise<void>;
}

export const citationId = (c: Citation) => JSON.stringify([c.cardId, c.index]);

export class ReadCache {
  readonly #entries = new Map<string, CacheEntry>();
  readonly #listeners = new Set<() => void>();
  #closed = false;

  constructor(readonly projectId: string) {}

  subscribe(listener: () => void): () => void {
    this.#listeners.add(listener);
    return () => void this.#listeners.delete(listener);
  }

  // Answers for a cache the workspace has replaced are dropped.
  close() {
    this.#closed = true;
    this.#listeners.clear();
  }

  get(c: Citation): CacheEntry | undefined {
    return this.#entries.get(citationId(c));
  }

  fresh(c: Citation, now = Date.now()): boolean {
    const e = this.get(c);
    return !!e && !e.error && !!e.view && now - e.at < FRESH_MS;
  }

  #put(key: string, entry: CacheEntry) {
    this.#entries.delete(key);
    this.#entries.set(key, entry);
    while (this.#entries.size > CACHE_SIZE) this.#entries.delete(this.#entries.keys().next().value as string);
  }

  #changed() {
    if (!this.#closed) for (const l of this.#listeners) l();
  }

  read(c: Citation, force = false): Promise<void> {
    const key = citationId(c);
    const known = this.#entries.get(key);
    if (known?.pending) return known.pending;
    if (!force && this.fresh(c)) {
      this.#put(key, known!);
      return Promise.resolve();
    }
    const entry: CacheEntry = { view: known?.view, at: known?.at ?? 0 };
    entry.pending = commands.source(this.projectId, c.cardId, c.index).then(
      (view) => {
        if (this.#entries.get(key) === entry) this.#put(key, { view, at: Date.now() });
        this.#changed();
      },
      (e) => {
        if (this.#entries.get(key) === entry) this.#put(key, { view: known?.view, error: failureText(e), at: 0 });
        this.#changed();
      },
    );
    this.#put(key, entry);
    this.#changed();
    return entry.pending;
  }

  // Of the first four candidates, those neither pending nor fresh go in one request; a failed
  // prefetch is ignored.
  async prefetch(candidates: readonly Citation[]): Promise<void> {
    const seen = new Set<string>();
    const wanted = candidates.filter((c) => !seen.has(citationId(c)) && seen.add(citationId(c))).slice(0, PREFETCH_MAX);
    const asked = wanted.filter((c) => !this.get(c)?.pending && !this.fresh(c));
    if (!asked.length) return;
    let views: (SourceView | null)[] | null;
    try {
      views = await commands.prefetchSourceExcerpts(this.projectId, asked.map((c) => ({ cardId: c.cardId, index: c.index })));
    } catch {
      return;
    }
    if (this.#closed || !views) return;
    asked.forEach((c, i) => {
      const view = views![i];
      const key = citationId(c);
      if (view && !this.#entries.get(key)?.pending) this.#put(key, { view, at: Date.now() });
    });
    this.#changed();
  }
}
