// What the frame offers the views inside it: the one-long-operation rule, notices and the
// dialog slot.

import { createContext, useContext } from "react";
import type { Conflict, Profile, ProjectFolder, ProjectSummary, SettingsView, StoredProject } from "../../api";
import type { ActivePrompts } from "../study-dialogs/useStudyState";
import type { TurnScope } from "../../state/chatStore";
import type { Assistant } from "../chat/useAssistant";
import type { Overlay } from "./overlay";

export interface Shell {
  runOperation: <T>(label: string, work: () => Promise<T>) => Promise<T>;
  runOperationReported: <T>(label: string, work: () => Promise<T>) => Promise<T | undefined>;
  runOperationRefreshing: <T>(label: string, work: () => Promise<T>) => Promise<T>;
  showFailure: (failure: unknown) => void;
  showNotice: (text: string, error?: boolean) => void;
  openOverlay: (overlay: Overlay) => void;
  // The account dialog's changes of the profile go through the frame.
  applyProfile: (profile: Profile | null) => void;
  busy: string;
  // The account views: who is signed in, the open project's sync conflicts, applying a stored
  // project without moving along the trail, and starting a synchronisation.
  profile?: Profile | null;
  conflicts?: Conflict[];
  applyInPlace?: (stored: StoredProject) => void;
  synchronise?: () => void;
  // Shared projects: poll the project-link list at once; the record whose versions conflict.
  pollShared?: () => void;
  sharedConflict?: boolean;
  openSharedConflict?: () => void;
  // The settings view every part of the interface shares; a changed connection also raises the
  // account version, which reloads the model lists.
  settings: SettingsView | null;
  accountVersion: number;
  applySettings: (settings: SettingsView, connectionChanged?: boolean) => void;
  // The project dialogs: the open project, applying a returned one, the library, and what
  // follows a removal (the workspace moves on when the open project went).
  openProject: StoredProject | null;
  applyProject: (stored: StoredProject, move?: boolean) => void;
  refreshLibrary: () => Promise<ProjectSummary[]>;
  projectRemoved: (id: string) => Promise<void>;
  syncAfterChange: () => void;
  // The new-project draft while the workspace holds it, and the replacing of its folders.
  draft: StoredProject | null;
  setDraftFolders: (folders: ProjectFolder[]) => void;
  // The active card's remembered prompts, and a card's Regenerate action (alone at once, or the
  // dialog with its options).
  cardPrompts?: ActivePrompts | null;
  regenerateCard?: (cardId: string, withOptions?: boolean) => void;
  // The reading trail of the open project, moving along it, and fitting the canvas to the map.
  route?: string[];
  navigateTrail?: (ids: string[]) => void;
  fitMap?: () => void;
  // The start composer and the folder tasks: who is signed in right now, the assistant chat, and
  // the draft's first message creating the project.
  ownerNow?: () => string | null;
  assistant?: Assistant;
  startFromDraft?: (message: string, scope?: TurnScope) => Promise<void>;
  leaveShared?: (projectId: string) => Promise<void>;
  mode?: "reading" | "scheme";
  focusedId?: string | null;
}

export const ShellContext = createContext<Shell | null>(null);

export function useShell(): Shell {
  const shell = useContext(ShellContext);
  if (!shell) throw new Error("a view of the frame is drawn outside the frame");
  return shell;
}
