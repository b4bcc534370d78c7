// The check for cards whose cited files changed on disk: at once and on focus with a recheck,
// then a tick every 5 s, every sixth of them a recheck; never two at once, never while hidden.

import type { StoredProject } from "../../api";

export const CHECK_TICK_MS = 5_000;
const RECHECK_EVERY = 6;

// A project takes part while it has a folder and at least one cited file with a digest.
export function checksSources(stored: StoredProject | null): boolean {
  if (!stored || (stored.folders?.length ?? 0) === 0) return false;
  return stored.project.cards.some((c) => (c.sources ?? []).some((s) => !!s.sha256));
}

export function sameIds(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((id, i) => id === b[i]);
}

export interface SourceCheckDeps {
  check: (recheck: boolean) => Promise<string[]>;
  hidden: () => boolean;
  onResult: (ids: string[]) => void;
}

export class ChangedSourceCheck {
  #deps: SourceCheckDeps;
  #ticks = 0;
  #pending = false;
  #stopped = false;
  #last: string[] | null = null;

  constructor(deps: SourceCheckDeps, previous: string[] | null = null) {
    this.#deps = deps;
    this.#last = previous;
  }

  start(): void {
    this.#run(true);
  }

  focus(): void {
    this.#run(true);
  }

  tick(): void {
    this.#ticks++;
    this.#run(this.#ticks % RECHECK_EVERY === 0);
  }

  stop(): void {
    this.#stopped = true;
  }

  #run(recheck: boolean): void {
    if (this.#stopped || this.#pending || this.#deps.hidden()) return;
    this.#pending = true;
    this.#deps.check(recheck).then(
      (ids) => {
        this.#pending = false;
        // A check for a project no longer shown counts for nothing.
        if (this.#stopped || (this.#last && sameIds(this.#last, ids))) return;
        this.#last = ids;
        this.#deps.onResult(ids);
      },
      () => {
        this.#pending = false;
      },
    );
  }
}
