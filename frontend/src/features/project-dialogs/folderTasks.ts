// The rules of the project folders dialog and the start composer that need no drawing: the
// task templates, the dialog's memory per project and branch choice, the initial choice of
// folders, and when the start composer stands in reading mode.

import type { Project, ProjectFolder, StoredProject } from "../../api";
import { text, type TextKey } from "../../i18n";
import { branch, mapGraph } from "../../state/mapGraph";
import type { TurnScope } from "../../state/chatStore";

export type FolderTask = "ask" | "diagram" | "plan" | "scenario" | "link";
export type FoldersVariant = "default" | "branches" | "scope";

export const NOTES_LIMIT = 4000;

const PROMPTS: Record<FolderTask, TextKey> = {
  ask: "folderPromptAsk",
  diagram: "folderPromptDiagram",
  plan: "folderPromptPlan",
  scenario: "folderPromptScenario",
  link: "folderPromptLink",
};

// The text handed to the assistant: the task's template around the trimmed notes, trimmed.
export function folderPrompt(task: FolderTask, notes: string): string {
  return text(PROMPTS[task], notes.trim()).trim();
}

export function folderScope(task: FolderTask, folderIds: string[], branchIds: string[]): TurnScope {
  return { folderIds, branchIds, linksOnly: task === "link", allowEdits: task !== "ask" };
}

// "ask" needs a question; the building tasks may go without notes.
export function canSubmit(task: FolderTask, notes: string, chosen: number, branches: number): boolean {
  return (chosen > 0 || branches > 0) && (task !== "ask" || notes.trim() !== "");
}

// ---- the dialog's memory: the last task, notes and choice per project and branch choice ----

export interface Remembered {
  task: FolderTask;
  notes: string;
  folderIds: string[];
}

const MEMORY_LIMIT = 12;
const memory = new Map<string, Remembered>();

export function memoryKey(projectId: string | null, branchIds: readonly string[]): string {
  return JSON.stringify([projectId ?? "draft", [...branchIds].sort()]);
}

export function recall(key: string): Remembered | undefined {
  return memory.get(key);
}

export function remember(key: string, value: Remembered): void {
  memory.delete(key);
  memory.set(key, value);
  while (memory.size > MEMORY_LIMIT) memory.delete(memory.keys().next().value!);
}

export function forgetFolderMemory(): void {
  memory.clear();
}

// ---- the initial choice ----

// The attached folders each selected branch cites; null unless every branch cites one.
export function branchFolders(project: Project, folders: readonly ProjectFolder[], branchIds: readonly string[]): string[] | null {
  if (branchIds.length === 0) return null;
  const graph = mapGraph(project);
  const byId = new Map(project.cards.map((c) => [c.id, c]));
  const attached = new Set(folders.map((f) => f.id));
  const cited = new Set<string>();
  for (const root of branchIds) {
    let any = false;
    for (const id of branch(graph, root).keys())
      for (const source of byId.get(id)?.sources ?? []) {
        const folder = source.folderId || "primary";
        if (!attached.has(folder)) continue;
        cited.add(folder);
        any = true;
      }
    if (!any) return null;
  }
  return folders.filter((f) => cited.has(f.id)).map((f) => f.id);
}

export interface ChoiceInputs {
  variant: FoldersVariant;
  folders: readonly ProjectFolder[];
  remembered?: Remembered;
  // The chat's remembered folder scope of the project, when one was made.
  chatScope?: readonly string[];
  // What the selected branches cite (branch variant), see branchFolders.
  cited?: string[] | null;
}

export function initialChoice(c: ChoiceInputs): string[] {
  const ids = c.folders.map((f) => f.id);
  const known = (list: readonly string[]) => ids.filter((id) => list.includes(id));
  if (c.variant === "scope") return c.chatScope ? known(c.chatScope) : ids;
  if (c.remembered) return known(c.remembered.folderIds);
  if (c.variant === "branches") return c.cited ?? ids;
  if (c.chatScope) return known(c.chatScope);
  return ids.slice(0, 1);
}

export function initialTask(variant: FoldersVariant, remembered?: Remembered): FolderTask {
  if (variant === "branches") return "link";
  return remembered?.task ?? "ask";
}

// ---- the start composer ----

export interface ComposerState {
  mode: "reading" | "scheme";
  isDraft: boolean;
  project: StoredProject | null;
  shownCards: number;
  readingOpen: boolean;
  // Messages, queued messages and a running turn of the open chat.
  chatBusy: boolean;
}

export function startComposerShown(s: ComposerState): boolean {
  if (s.mode !== "reading" || !s.project || s.chatBusy) return false;
  return s.isDraft || s.shownCards === 0 || s.readingOpen;
}
