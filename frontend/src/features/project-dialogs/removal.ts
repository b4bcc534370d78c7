// A joined shared project is left at the account service before it is removed here.
export async function leaveSharedLink(projectId: string, links: ReadonlyMap<string, { id: string }>): Promise<boolean> {
  const link = isLinkProject(projectId) ? links.get(projectId) : undefined;
  if (!link) return false;
  await commands.projectLink({ action: "leave", id: link.id });
  return true;
}

// What a removed project leaves in the web view: the sources workspace and its review marks, the
// older review keys, the stored view, and what is kept in memory for it.

import { commands } from "../../api";
import { removeStored } from "../../lib/storage";
import { isLinkProject } from "../../state/mapTests";
import { forgetReading } from "../../state/reading";
import { reviewKey } from "../../state/sourceReview";
import { projectViewKey } from "../../state/viewState";

export function projectStorageKeys(id: string): { local: string[]; session: string[] } {
  return {
    local: [reviewKey(id), `zembrook.review.${id}`, `zembrook.review-selection.${id}`, `zembrook.reconstruction.${id}`, projectViewKey(id)],
    session: [`zembrook.sources.${id}`, `zembrook.sources-selection.${id}`, `zembrook.review.activity.${id}`],
  };
}

export function clearProjectStorage(id: string): void {
  const keys = projectStorageKeys(id);
  for (const key of keys.local) removeStored(key, "local");
  for (const key of keys.session) removeStored(key, "session");
  forgetReading(id);
}
