// The shell's pure rules: the new-project draft's map, which project start-up opens, what the
// workspace holds, what a forwarded import and a synchronisation open, and when Diagram opens
// a placeholder map's canvas first.

import type { Project, ProjectSummary, StoredProject } from "../../api";
import { text } from "../../i18n";
import { isPlaceholderMap } from "../../state/mapTests";
import type { StudyMode } from "../../state/viewState";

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

// What the workspace holds: none chosen | the new-project draft | a project's id.
export type Choice = { kind: "none" } | { kind: "draft" } | { kind: "project"; id: string };

export function sameChoice(a: Choice, b: Choice): boolean {
  return a.kind === b.kind && (a.kind !== "project" || a.id === (b as { id: string }).id);
}

// A forwarded import opens once listed, unless the draft was chosen or the choice changed while
// the library was read.
export function importOpens(before: Choice, now: Choice, list: readonly ProjectSummary[], id: string): boolean {
  return before.kind !== "draft" && sameChoice(now, before) && list.some((p) => p.id === id);
}

// What a synchronisation that changed records does to the workspace: with nothing chosen the
// first listed project opens (not while an operation runs); the open project is read again, or,
// when it is no longer listed, it goes.
export type AfterSync = { kind: "nothing" } | { kind: "open-first"; id: string } | { kind: "read-open"; id: string } | { kind: "open-went" };

export function afterSync(changed: number, choice: Choice, list: readonly ProjectSummary[], openId: string | null, busy: boolean): AfterSync {
  if (changed <= 0) return { kind: "nothing" };
  if (choice.kind === "none" && list.length > 0 && !busy) return { kind: "open-first", id: list[0].id };
  if (openId === null) return { kind: "nothing" };
  return list.some((p) => p.id === openId) ? { kind: "read-open", id: openId } : { kind: "open-went" };
}

// Diagram on a placeholder map that may be edited opens its canvas first; every other choice of
// the study mode is only a switch.
export function opensCanvasFirst(next: StudyMode, stored: StoredProject | null): boolean {
  return next === "scheme" && !!stored && isPlaceholderMap(stored.project) && stored.access !== "view" && stored.access !== "revoked";
}
