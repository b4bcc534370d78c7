// The text of the citation the file detail shows, through the read cache: read when it is shown
// (and again on request); 120 ms after a current text arrived, what is likely to be read next is
// read ahead.

import { useEffect, useSyncExternalStore } from "react";
import type { StoredProject } from "../../api";
import type { CatalogEntry, FileCitation, Fragment } from "./catalog";
import type { Citation, ReadCache } from "./readCache";
import { attachedFolder, choose, type FileEntry, type ViewState } from "./viewState";

// What is read ahead: the fragments beside this one, then the preferred citation of the nearest
// file entry on each side of the list, none past a file whose folder is not attached.
export function readAhead(
  stored: StoredProject,
  entry: FileEntry,
  visible: readonly CatalogEntry[],
  frags: readonly Fragment[],
  fragment: Fragment,
  activeCard: string | null,
): Citation[] {
  const at = frags.indexOf(fragment);
  const pick = (f?: Fragment) => (f ? [f.citations.find((c) => c.source.excerpt != null) ?? f.citations[0]] : []);
  const position = visible.indexOf(entry);
  const neighbour = (by: number): FileCitation[] => {
    for (let i = position + by; i >= 0 && i < visible.length; i += by) {
      const e = visible[i];
      if (e.kind !== "file") continue;
      if (attachedFolder(stored, e.folderId) === null) return [];
      return [choose(e, {} as ViewState, activeCard).citation];
    }
    return [];
  };
  return [...pick(frags[at + 1]), ...pick(frags[at - 1]), ...neighbour(1), ...neighbour(-1)].map((c) => ({ cardId: c.card.id, index: c.index }));
}

export function useExcerpt(cache: ReadCache, target: Citation, attached: boolean, ahead: () => Citation[]) {
  useSyncExternalStore(
    (l) => cache.subscribe(l),
    () => cache.get(target),
  );
  const read = (force: boolean) => attached && void cache.read(target, force);
  useEffect(() => {
    read(false);
  }, [cache, target.cardId, target.index, attached]); // eslint-disable-line react-hooks/exhaustive-deps
  const cached = cache.get(target);
  const view = cached?.view;
  const loading = !!cached?.pending;
  useEffect(() => {
    if (!view || view.historical || loading) return;
    const timer = setTimeout(() => void cache.prefetch(ahead().filter((c) => c.cardId !== target.cardId || c.index !== target.index)), 120);
    return () => clearTimeout(timer);
  }, [view, loading]); // eslint-disable-line react-hooks/exhaustive-deps
  return { cached, view, loading, read };
}
