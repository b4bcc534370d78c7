// What the workspace's card and diagram actions do to the open project: closing the card editor
// (the project read again when a change was held back), saving a card, a question from reading
// mode, a diagram edit, the study mode switch and a card's Regenerate action.

import { useCallback, type Dispatch, type RefObject, type SetStateAction } from "react";
import { commands, type CardFields, type DiagramEdit, type StoredProject } from "../../api";
import { text } from "../../i18n";
import { shownCardCount } from "../../state/mapTests";
import type { OperationGate } from "../../state/operation";
import type { StudyMode } from "../../state/viewState";
import type { Assistant } from "../chat/useAssistant";
import { createFromDraft } from "../project-dialogs/creation";
import type { EditorGuard } from "./editorGuard";
import type { Overlay } from "./overlay";
import { opensCanvasFirst } from "./shellState";
import type { Projects } from "./useProjects";
import type { StudyModeState } from "./useStudyMode";
import type { Sync } from "./useSync";

export interface MapActionsHost {
  openRef: RefObject<StoredProject | null>;
  guard: EditorGuard;
  gate: OperationGate;
  runOperation: <T>(label: string, work: () => Promise<T>) => Promise<T>;
  showFailure: (failure: unknown) => void;
  showNotice: (message: string, error?: boolean) => void;
  projects: Projects;
  study: StudyModeState;
  sync: Sync;
  // The assistant is made after these actions; a question reaches it through this.
  assistantRef: RefObject<Assistant | null>;
  setEditingId: Dispatch<SetStateAction<string | null>>;
  setDetailsOpen: Dispatch<SetStateAction<boolean>>;
  setOverlay: Dispatch<SetStateAction<Overlay | null>>;
}

export function useMapActions(host: MapActionsHost) {
  const { openRef, guard, gate, runOperation, showFailure, showNotice, assistantRef, setEditingId, setDetailsOpen, setOverlay } = host;
  const { applyProject, refreshLibrary, draftRef } = host.projects;
  const { setMode, modeRef } = host.study;
  const { syncAfterChange } = host.sync;

  // Closing the card editor reads the open project again when a change was held back meanwhile.
  const closeEditor = useCallback(() => {
    setEditingId(null);
    const id = guard.close();
    if (!id || openRef.current?.project.projectId !== id) return;
    commands.project(id).then(
      (stored) => openRef.current?.project.projectId === id && applyProject(stored, false),
      (failure) => showFailure(failure),
    );
  }, [applyProject, guard, showFailure]);

  const saveCard = useCallback(
    async (cardId: string, edit: CardFields) => {
      const stored = openRef.current;
      if (!stored || gate.busy) return;
      const id = stored.project.projectId;
      const saved = await gate.run("savingCard", () => commands.editCard(id, cardId, edit));
      if (openRef.current?.project.projectId !== id) return;
      applyProject(saved, false);
      closeEditor();
      void refreshLibrary().catch(() => {});
      syncAfterChange();
    },
    [applyProject, closeEditor, gate, refreshLibrary, syncAfterChange],
  );

  // A question from reading mode, about a passage or a follow-up, goes to the map assistant with
  // the card; the reading chat opens and shows the turn.
  const ask = useCallback(
    async (cardId: string, passage: { text: string; occurrence: number }, question: string, draft?: { field: string; text: string }) => {
      const stored = openRef.current;
      if (!stored) return;
      await assistantRef.current?.runTurn({
        projectId: stored.project.projectId,
        text: question,
        card: cardId,
        view: "reading",
        ...(passage.text ? { passage: passage.text } : {}),
        ...(draft ? { sentDraft: draft.text, draftField: draft.field } : {}),
      });
    },
    [],
  );

  // Every diagram change: one operation; the returned project replaces the open one in place,
  // and on the new-project draft the first card creates the project.
  const diagramEdit = useCallback(
    async (edit: DiagramEdit) => {
      await runOperation("diagramCreating", async () => {
        const before = openRef.current;
        if (!before) {
          const folders = (draftRef.current?.folders ?? []).map((f) => ({ id: f.id, name: f.name, path: f.path }));
          const stored = await createFromDraft(folders, null, edit, (cleanup) => showNotice(cleanup, true));
          applyProject(stored);
          setMode("scheme");
          await refreshLibrary();
          return;
        }
        const stored = await commands.editDiagram(before.project.projectId, edit);
        if (openRef.current?.project.projectId !== before.project.projectId) return;
        applyProject(stored, false);
        if (shownCardCount(stored.project) !== shownCardCount(before.project)) await refreshLibrary();
      });
      syncAfterChange();
    },
    [applyProject, refreshLibrary, runOperation, setMode, showNotice, syncAfterChange],
  );

  // The study mode switch: nothing for the current mode, while something runs or a card is
  // edited; Diagram on a placeholder map that may be edited opens its canvas first.
  const chooseMode = useCallback(
    async (next: StudyMode) => {
      if (next === modeRef.current || gate.busy || guard.open) return;
      const stored = openRef.current;
      if (!opensCanvasFirst(next, stored)) {
        setMode(next);
        return;
      }
      const id = stored!.project.projectId;
      try {
        const opened = await gate.run("diagramCreating", () => commands.editDiagram(id, { openCanvas: true }));
        if (openRef.current?.project.projectId !== id) return;
        applyProject(opened);
        setDetailsOpen(false);
        setMode("scheme");
      } catch (failure) {
        showFailure(failure);
        return;
      }
      syncAfterChange();
    },
    [applyProject, gate, setMode, showFailure, syncAfterChange],
  );

  // A card's Regenerate action: at once with the card alone, or the dialog with its options.
  const regenerateCard = useCallback(
    (cardId: string, withOptions = false) => {
      if (gate.busy) return showNotice(text("operationInProgress"), true);
      setOverlay({ kind: "regenerate", payload: withOptions ? { cardId } : { cardId, quick: true } });
    },
    [gate, showNotice],
  );

  return { closeEditor, saveCard, ask, diagramEdit, chooseMode, regenerateCard };
}
