// What start-up reads from the back end: the settings, the library, the start-up import and the
// profile, asked all at once, then the project to open. The page asks as soon as it loads, so
// that the answers are there when the application view is first drawn and the library appears
// in that first frame; the view applies them (useBoot).

import { commands, type ImportEvent, type ProjectSummary, type Profile, type SettingsView, type StoredProject } from "../../api";
import { hasChatWorthKeeping, hasInput, readIndex } from "../../state/chatStore";
import { filterLibrary, NO_KNOWLEDGE } from "../../state/mapTests";
import { readWorkspace } from "../../state/viewState";
import { projectToOpen } from "./shellState";

export interface StartupAnswers {
  settings: SettingsView;
  list: ProjectSummary[];
  imported: ImportEvent | null;
  account: Profile | null;
}

// The library as shown to `owner` and the project start-up opens for it (null: the draft).
export interface StartupChoice {
  filtered: ProjectSummary[];
  target: string | null;
  // The start screen's active chat holds a draft or a queued message.
  draftHasContent: boolean;
}

export interface StartupResult {
  answers: StartupAnswers | null;
  // The project read for the owner the profile gave, with that owner's choice.
  choice: StartupChoice | null;
  project: StoredProject | null;
  failure: unknown;
}

export interface StartupRead {
  promise: Promise<StartupResult>;
  // The result once the promise has settled, so that a view drawn after it can apply it at once.
  result: StartupResult | null;
}

export function chooseStartup(answers: StartupAnswers, owner: string | null): StartupChoice {
  const filtered = filterLibrary(answers.list, { ...NO_KNOWLEDGE, hasConversation: (id) => hasChatWorthKeeping(owner, id) });
  const startInput = hasInput(owner, null, readIndex(owner, null).active);
  const draftHasContent = startInput.drafts || startInput.queue;
  const target = projectToOpen(filtered, {
    importedId: answers.imported?.id ?? null,
    storedWorkspace: readWorkspace(owner),
    draftHasContent,
    lastProject: answers.settings.preferences?.lastProject,
  });
  return { filtered, target, draftHasContent };
}

// `opening` hears the project chosen, with its owner, as its reading is asked for, so that its
// view's files can be fetched meanwhile.
async function readStartup(opening?: (projectId: string, owner: string | null) => void): Promise<StartupResult> {
  let answers: StartupAnswers;
  try {
    const [settings, list, imported, account] = await Promise.all([
      commands.settings(),
      commands.list(),
      commands.startupImport(),
      commands.accountProfile().catch(() => null),
    ]);
    answers = { settings, list, imported, account };
  } catch (failure) {
    return { answers: null, choice: null, project: null, failure };
  }
  const choice = chooseStartup(answers, answers.account?.id ?? null);
  if (!choice.target) return { answers, choice, project: null, failure: null };
  opening?.(choice.target, answers.account?.id ?? null);
  try {
    return { answers, choice, project: await commands.project(choice.target), failure: null };
  } catch (failure) {
    return { answers, choice, project: null, failure };
  }
}

let begun: StartupRead | null = null;

// Starts the reading once; later calls answer the same one until the view takes it.
export function beginStartup(opening?: (projectId: string, owner: string | null) => void): StartupRead {
  if (begun) return begun;
  const read: StartupRead = { promise: readStartup(opening), result: null };
  void read.promise.then((result) => {
    read.result = result;
  });
  begun = read;
  return read;
}

// The reading begun for this page when it has already settled; it stays begun.
export function settledStartup(): StartupResult | null {
  return begun?.result ?? null;
}

// The reading begun for this page, or a new one: each application view applies one reading.
export function takeStartup(): StartupRead {
  const read = beginStartup();
  begun = null;
  return read;
}
