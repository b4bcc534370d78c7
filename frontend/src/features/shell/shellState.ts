// The shell's pure pieces: the new-project draft's map and which project start-up opens.

import type { Project, ProjectSummary, StoredProject } from "../../api";
import { text } from "../../i18n";

export const DRAFT_ID = "draft";

export function draftProject(title?: string): StoredProject {
  const name = title || text("newProject");
  const project: Project = {
    schemaVersion: 1,
    projectId: DRAFT_ID,
    title: name,
    rootCardId: "overview",
    cards: [{ id: "overview", title: name, body: "", position: { x: 0, y: 0 }, sources: [] }],
  } as Project;
  return { project, route: ["overview"], stale: [], folders: [] };
}

export interface StartupChoice {
  importedId: string | null;
  storedWorkspace: string | null | undefined;
  draftHasContent: boolean;
  lastProject: string | null | undefined;
}

// The start-up import's project if listed; else (unless the stored workspace is a draft with
// content) the stored workspace project, the last project, the first listed one.
export function projectToOpen(list: readonly ProjectSummary[], c: StartupChoice): string | null {
  const listed = (id: string | null | undefined) => !!id && list.some((p) => p.id === id);
  if (listed(c.importedId)) return c.importedId;
  if (c.storedWorkspace === null && c.draftHasContent) return null;
  if (listed(c.storedWorkspace)) return c.storedWorkspace!;
  if (listed(c.lastProject)) return c.lastProject!;
  return list[0]?.id ?? null;
}
