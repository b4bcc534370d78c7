// Creating a project from the new-project draft: the first folder goes with `create_project`, the
// further ones are bound after it; a project whose further folders cannot be bound is removed
// again, so a failed creation leaves nothing behind. A first message goes with the project into
// its chat's queue.

import { commands, type DiagramEdit, type StoredProject } from "../../api";
import { failureText, text } from "../../i18n";
import { handOverFirstMessage, uuid, type Owner, type QueuedMessage, type TurnScope } from "../../state/chatStore";

export interface DraftFolder {
  id: string;
  name: string;
  path: string;
}

export async function createFromDraft(
  folders: DraftFolder[],
  title: string | null,
  edit: DiagramEdit | null = null,
  onCleanupFailure: (text: string) => void = () => {},
): Promise<StoredProject> {
  const [first, ...rest] = folders;
  const created = await commands.create(first?.path ?? null, title, edit);
  if (rest.length === 0) return created;
  try {
    return await commands.bindFolders(
      created.project.projectId,
      rest.map((f) => f.path),
    );
  } catch (failure) {
    try {
      await commands.removeProject(created.project.projectId);
    } catch (cleanup) {
      onCleanupFailure(failureText(cleanup));
    }
    throw failure;
  }
}

export interface FirstMessageDeps {
  folders: DraftFolder[];
  runOperation: <T>(label: string, work: () => Promise<T>) => Promise<T>;
  ownerNow: () => Owner;
  applyProject: (stored: StoredProject, move?: boolean) => void;
  refreshLibrary: () => Promise<unknown>;
  showNotice: (text: string, error?: boolean) => void;
}

// The first question (or folder task) of the new-project draft: the project is created, the
// scope's folders, known by path in the draft, get the new project's ids, and the start screen's
// chats go over to it with the message as the first queued one, which the assistant then sends.
export async function createWithFirstMessage(deps: FirstMessageDeps, message: string, scope: TurnScope | undefined): Promise<StoredProject> {
  return deps.runOperation("creatingProject", async () => {
    const owner = deps.ownerNow();
    const created = await createFromDraft(deps.folders, text("newProject"), null, (cleanup) => deps.showNotice(cleanup, true));
    if (deps.ownerNow() !== owner) throw text("operationInProgress");
    const id = created.project.projectId;
    let mapped = scope;
    if (scope?.folderIds) {
      const byPath = new Map((created.folders ?? []).map((f) => [f.path, f.id]));
      const folderIds = scope.folderIds.map((draftId) => byPath.get(deps.folders.find((f) => f.id === draftId)?.path ?? draftId)).filter((x): x is string => !!x);
      mapped = { ...scope, folderIds };
    }
    const queued: QueuedMessage = { id: uuid(), view: "reading", text: message.trim(), ...(mapped ? { scope: mapped } : {}) };
    if (!handOverFirstMessage(owner, id, queued, message)) {
      await deps.refreshLibrary().catch(() => {});
      throw text("chatStorageUnavailable");
    }
    deps.applyProject(created);
    await deps.refreshLibrary().catch(() => {});
    return created;
  });
}
