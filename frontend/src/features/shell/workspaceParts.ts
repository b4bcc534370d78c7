// What the workspace and its top bar share: their props, and the reading, sources, diagram and
// chat views, fetched when first needed.

import { useLayoutEffect, useState, type MutableRefObject } from "react";
import type { CardFields, DiagramEdit, SettingsView, StoredProject } from "../../api";
import { readProjectView, type StudyMode } from "../../state/viewState";
import { lazyFile } from "../../ui/LazyView";
import type { CanvasNavigation } from "../canvas/MapCanvas";
import { chatsShownOnOpening, type Assistant } from "../chat/useAssistant";
import type { Passage } from "../reading/ReadingWorkspace";
import type { Overlay } from "./overlay";

export const Reading = lazyFile(() => import("../reading/ReadingWorkspace"));
export const Sources = lazyFile(() => import("../sources/SourceWorkspace"));
export const Chat = lazyFile(async () => ({ default: (await import("../chat/ChatPanel")).ChatPanel }));

const mapFile = () => import("./mapParts");
export const Canvas = lazyFile(async () => ({ default: (await mapFile()).MapCanvas }));
export const SelectionPanel = lazyFile(async () => ({ default: (await mapFile()).MapSelectionPanel }));
export const Details = lazyFile(async () => ({ default: (await mapFile()).CardDetails }));
export const CardSearch = lazyFile(async () => ({ default: (await mapFile()).CardSearchDialog }));

// The diagram's parts come from one file: asking for one readies them all.
export function preloadMap(): Promise<void> {
  return Promise.all([Canvas, SelectionPanel, Details, CardSearch].map((part) => part.preload())).then(() => {});
}

// Fetched with the dialogs once the library is painted, so that opening a project draws its
// reading view at once instead of a loading line.
export function preloadWorkspace(): void {
  void Reading.preload();
  void Sources.preload();
  void Chat.preload();
  void preloadMap();
}

// The view a project opened at start-up is shown in, and its chat when that shows too, fetched
// before the first draw (from when the project is chosen, while it is read).
export function preloadOpenedView(projectId: string | null, owner: string | null): Promise<void> {
  if (!projectId) return Promise.resolve();
  const view = readProjectView(projectId, () => true).mode === "reading" ? Reading.preload() : preloadMap();
  const chat = chatsShownOnOpening(owner, projectId);
  return chat.reading || chat.map ? Promise.all([view, Chat.preload()]).then(() => {}) : view;
}

// An element of the workspace's frame that a view draws into or measures (the reading path's
// place in the navigation bar, the map footer). The view has it from its first draw and hears
// when it comes or goes, so that only the view draws again then, not the whole workspace.
export interface FrameSlot {
  readonly current: HTMLElement | null;
  // The element's ref.
  readonly set: (element: HTMLElement | null) => void;
  readonly subscribe: (listener: () => void) => () => void;
}

export function frameSlot(): FrameSlot {
  const listeners = new Set<() => void>();
  const slot = {
    current: null as HTMLElement | null,
    set: (element: HTMLElement | null) => {
      if (slot.current === element) return;
      slot.current = element;
      for (const listener of [...listeners]) listener();
    },
    subscribe: (listener: () => void) => {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
  };
  return slot;
}

// The slot's element, followed while it is drawn: an element drawn before the view in the same
// commit is there in the view's layout effects, one drawn after it comes with its ref, and either
// way before the frame is painted.
export function useFrameSlot(slot: FrameSlot | null | undefined): HTMLElement | null {
  const [element, setElement] = useState(() => slot?.current ?? null);
  useLayoutEffect(() => {
    if (!slot) return;
    const read = () => setElement(slot.current);
    read();
    return slot.subscribe(read);
  }, [slot]);
  return slot ? element : null;
}

export interface WorkspaceProps {
  title: string;
  // The canvas's navigation handle, held by the application view for the mouse's back and forward.
  navigationRef?: MutableRefObject<CanvasNavigation | null>;
  shown: StoredProject | null;
  isDraft: boolean;
  // The draft of an empty library also offers the example project.
  libraryEmpty?: boolean;
  loading: boolean;
  busy: string;
  settings: SettingsView | null;
  mode: StudyMode;
  route: string[];
  focusedId: string | null;
  narrow: boolean;
  sourcesOpen: boolean;
  canStepForward: boolean;
  onMenu: () => void;
  onMode: (mode: StudyMode) => void;
  // The study mode switch's choice, with its own rules; the plain mode change when absent.
  onChooseMode?: (mode: StudyMode) => void;
  onCard: (id: string) => void;
  onStep: (direction: "back" | "forward") => void;
  onOverlay: (overlay: Overlay) => void;
  onSources: () => void;
  onNew: () => void;
  onDemo: () => void;
  editingId?: string | null;
  detailsOpen?: boolean;
  questions?: Record<string, string>;
  aiConnected?: boolean;
  onEdit?: (id: string) => void;
  onSave?: (id: string, edit: CardFields) => Promise<void>;
  onCancelEdit?: () => void;
  onDetails?: (open: boolean) => void;
  onNavigate?: (route: string[]) => void;
  onJump?: (index: number) => void;
  onQuestion?: (cardId: string, passage: Passage, question: string, draft?: { field: string; text: string }) => Promise<void>;
  preset?: number;
  reset?: number;
  onDiagramEdit?: (edit: DiagramEdit) => Promise<void>;
  assistant?: Assistant;
  // While the card search is open: the project's recent cards and how to close it.
  cardSearch?: { recent: readonly string[]; onClose: () => void } | null;
}
