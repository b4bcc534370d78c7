// The cards last made active, per project, for the card search: the last 12 of each of the last
// 12 projects, newest first. Kept for the life of the page.

export const RECENT_CARDS = 12;

export class RecentCards {
  #lists = new Map<string, string[]>();

  remember(projectId: string, cardId: string): void {
    const list = [cardId, ...(this.#lists.get(projectId) ?? []).filter((id) => id !== cardId)].slice(0, RECENT_CARDS);
    // Deleting first moves the project to the newest end of the map's order.
    this.#lists.delete(projectId);
    this.#lists.set(projectId, list);
    while (this.#lists.size > RECENT_CARDS) this.#lists.delete(this.#lists.keys().next().value!);
  }

  of(projectId: string): string[] {
    return this.#lists.get(projectId) ?? [];
  }
}

export const recentCards = new RecentCards();
