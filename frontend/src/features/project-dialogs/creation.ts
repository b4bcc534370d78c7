// Creating a project from the new-project draft: the first folder goes with `create_project`, the
// further ones are bound after it; a project whose further folders cannot be bound is removed
// again, so a failed creation leaves nothing behind.

import { commands, type DiagramEdit, type StoredProject } from "../../api";
import { failureText } from "../../i18n";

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
