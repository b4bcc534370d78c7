// The four tests on a project that decide what the frame offers, and the library rule.

import type { Project, ProjectSummary } from "../api";

const PLACEHOLDER_BODIES = new Set([
  "Начните исследование, чтобы построить карту проекта.",
  "Start research to build the project map.",
  "Запустите ресерч, чтобы построить карту проекта.",
  "Привяжите папку с исходниками и запустите ресерч, чтобы заполнить карту проекта.",
]);

export function isPlaceholderMap(project: Project): boolean {
  const root = project.cards.find((c) => c.id === project.rootCardId);
  if (!root || !PLACEHOLDER_BODIES.has(root.body)) return false;
  return project.cards.every((c) => c.id === project.rootCardId || !!c.origin);
}

export function isBlankCanvas(project: Project): boolean {
  if (project.cards.length !== 1) return false;
  const only = project.cards[0];
  return only.id === project.rootCardId && !!only.position && !only.edited && only.body === "";
}

export function shownCardCount(project: Project): number {
  return isBlankCanvas(project) || isPlaceholderMap(project) ? 0 : project.cards.length;
}

const LINK_PROJECT = /^link-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

export function isLinkProject(id: string): boolean {
  return LINK_PROJECT.test(id);
}

export interface LibraryKnowledge {
  // Ids of the shared projects the interface knows from the project-link list.
  sharedIds: ReadonlySet<string>;
  // Whether the owner's chat list of the project has a live conversation.
  hasConversation: (projectId: string) => boolean;
}

export const NO_KNOWLEDGE: LibraryKnowledge = { sharedIds: new Set(), hasConversation: () => false };

// An empty project is listed only once it has a conversation; a link project someone else owns
// only while it is among the known shared projects.
export function filterLibrary(list: readonly ProjectSummary[], known: LibraryKnowledge = NO_KNOWLEDGE): ProjectSummary[] {
  return list.filter((entry) => {
    if (isLinkProject(entry.id) && entry.access && entry.access !== "owner") return known.sharedIds.has(entry.id);
    return entry.cardCount > 0 || known.sharedIds.has(entry.id) || known.hasConversation(entry.id);
  });
}
