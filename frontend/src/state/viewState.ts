// View state the frame keeps per project and per owner in the web view's storage.

import { readStoredJson, writeStored } from "../lib/storage";

export type StudyMode = "reading" | "scheme";

export interface ProjectView {
  mode: StudyMode;
  preset: number;
  selectedIds: string[];
  branchRoots: string[];
  version: 2;
}

export function projectViewKey(projectId: string): string {
  return `zembrook.project-view.${projectId}`;
}

// The stored view of a project, or reading mode with preset 4 when nothing usable is stored;
// only a record of the current version keeps the diagram mode.
export function readProjectView(projectId: string, isCard: (id: string) => boolean): ProjectView {
  const stored = readStoredJson<Partial<ProjectView>>(projectViewKey(projectId));
  const ids = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string" && isCard(x)) : []);
  const preset = stored && Number.isInteger(stored.preset) && stored.preset! >= 2 && stored.preset! <= 10 ? stored.preset! : 4;
  return {
    mode: stored?.mode === "scheme" && stored.version === 2 ? "scheme" : "reading",
    preset,
    selectedIds: ids(stored?.selectedIds),
    branchRoots: ids(stored?.branchRoots),
    version: 2,
  };
}

export function writeProjectView(projectId: string, view: ProjectView): void {
  writeStored(projectViewKey(projectId), JSON.stringify(view));
}

// The owner key: ["desktop", account id or null, project id or null] as JSON text.
export function ownerKey(accountId: string | null, projectId: string | null): string {
  return JSON.stringify(["desktop", accountId, projectId]);
}

export function workspaceKey(accountId: string | null): string {
  return `pellumbrax.project-chats.${ownerKey(accountId, null)}.workspace`;
}

// The project last open for this owner: an id, null for the new-project draft, undefined when
// nothing is stored.
export function readWorkspace(accountId: string | null): string | null | undefined {
  const stored = readStoredJson<{ projectId?: unknown }>(workspaceKey(accountId));
  if (!stored || typeof stored !== "object" || !("projectId" in stored)) return undefined;
  return typeof stored.projectId === "string" ? stored.projectId : stored.projectId === null ? null : undefined;
}

export function writeWorkspace(accountId: string | null, projectId: string | null): void {
  writeStored(workspaceKey(accountId), JSON.stringify({ projectId }));
}
