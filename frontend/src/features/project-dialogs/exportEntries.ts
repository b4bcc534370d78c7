// What an export can include: one entry per distinct source of the project's cards.

import type { Source, StoredProject } from "../../api";

export interface ExportEntry {
  id: string;
  label: string;
}

// A stored project without folders but with a repository has the single folder "primary".
export function foldersOf(stored: StoredProject): { id: string; name: string; path: string }[] {
  if (stored.folders && stored.folders.length > 0) return stored.folders;
  if (stored.repository) {
    const parts = stored.repository.split("/").filter(Boolean);
    return [{ id: "primary", name: parts[parts.length - 1] ?? stored.repository, path: stored.repository }];
  }
  return [];
}

export function sourceKey(source: Source): string {
  return source.folderId && source.folderId !== "primary" ? `${source.folderId}:${source.path}` : source.path;
}

export function exportEntries(stored: StoredProject, locale: string): ExportEntry[] {
  const folders = foldersOf(stored);
  const entries = new Map<string, ExportEntry>();
  for (const card of stored.project.cards)
    for (const source of card.sources ?? []) {
      const id = sourceKey(source);
      if (entries.has(id)) continue;
      const named = !!source.folderId;
      let label = source.path;
      if (folders.length > 1 || named) {
        const folderId = source.folderId ?? "primary";
        const name = folders.find((f) => f.id === folderId)?.name ?? folderId;
        label = `${name}/${source.path}`;
      }
      entries.set(id, { id, label });
    }
  return [...entries.values()].sort((a, b) => a.label.localeCompare(b.label, locale));
}
