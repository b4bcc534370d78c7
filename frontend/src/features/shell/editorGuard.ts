// What an open card editor holds back. While a card is edited nothing moves under it: no other
// project opens, the open project is neither replaced nor its trail changed, the study mode
// stays, no synchronisation or shared-project poll starts, the project menu's actions and the
// mouse's back and forward buttons do nothing. A new version of the open project that arrives
// meanwhile is noted, and the project is read again once the editor closes.

export class EditorGuard {
  #editing: string | null = null;
  #reread: string | null = null;

  // The card being edited, or null.
  get editing(): string | null {
    return this.#editing;
  }

  get open(): boolean {
    return this.#editing !== null;
  }

  // Mirrors the editor's card, at once when it opens or closes, before the next draw.
  set(cardId: string | null): void {
    this.#editing = cardId;
  }

  // Whether applying a project waits: an editor is open and the apply would move the trail or
  // bring another project. A new version of the open project is noted for when the editor closes.
  holdsApply(projectId: string, another: boolean, move: boolean): boolean {
    if (!this.open || !(move || another)) return false;
    if (!another) this.#reread = projectId;
    return true;
  }

  // A new version of the open project found while the editor is open.
  noteChange(projectId: string): void {
    this.#reread = projectId;
  }

  // Closes the editor; the project to read again, when a change was held back.
  close(): string | null {
    const reread = this.#reread;
    this.#editing = null;
    this.#reread = null;
    return reread;
  }
}
