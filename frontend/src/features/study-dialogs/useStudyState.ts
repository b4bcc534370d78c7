// What the frame keeps for the study operations beside the open project: the cards the
// changed-source check found, and the active card's remembered prompts.

import { startTransition, useEffect, useRef, useState } from "react";
import { commands, type CardPrompt, type StoredProject } from "../../api";
import { isPlaceholderMap } from "../../state/mapTests";
import { CHECK_TICK_MS, ChangedSourceCheck, checksSources } from "./changedSources";

const NONE: string[] = [];

// The ids of the latest changed-source check for the open project; every new value of the
// project starts the schedule again, keeping the last result of the same project meanwhile.
export function useChangedSources(open: StoredProject | null): string[] {
  const [result, setResult] = useState<{ projectId: string; ids: string[] } | null>(null);
  const last = useRef(result);
  const qualifies = checksSources(open);
  useEffect(() => {
    if (!open || !checksSources(open)) return;
    const projectId = open.project.projectId;
    const previous = last.current?.projectId === projectId ? last.current.ids : null;
    const check = new ChangedSourceCheck(
      {
        check: (recheck) => commands.changedSourceCards(projectId, recheck),
        hidden: () => document.visibilityState === "hidden",
        onResult: (ids) => {
          last.current = { projectId, ids };
          setResult(last.current);
        },
      },
      previous,
    );
    check.start();
    const timer = window.setInterval(() => check.tick(), CHECK_TICK_MS);
    const focus = () => check.focus();
    window.addEventListener("focus", focus);
    return () => {
      check.stop();
      window.clearInterval(timer);
      window.removeEventListener("focus", focus);
    };
  }, [open]);
  return qualifies && result && result.projectId === open!.project.projectId ? result.ids : NONE;
}

// The open project with the checked cards added to its stale set.
export function withChecked(open: StoredProject, checked: readonly string[]): StoredProject {
  const extra = checked.filter((id) => !open.stale.includes(id));
  return extra.length === 0 ? open : { ...open, stale: [...open.stale, ...extra] };
}

export interface ActivePrompts {
  projectId: string;
  cardId: string;
  prompts: CardPrompt[];
}

// The active card's prompts, asked again whenever the open project or its active card changes;
// an answer that comes after a further change is dropped.
export function useCardPrompts(open: StoredProject | null, cardId: string | null, onFailure: (failure: unknown) => void): ActivePrompts | null {
  const [prompts, setPrompts] = useState<ActivePrompts | null>(null);
  const failure = useRef(onFailure);
  failure.current = onFailure;
  useEffect(() => {
    setPrompts(null);
    if (!open || !cardId || isPlaceholderMap(open.project)) return;
    const projectId = open.project.projectId;
    let current = true;
    // Drawn as a transition: an answer that comes while the opened project's first frame is
    // still being drawn does not hold that frame back for a draw of the whole frame again.
    commands.cardPrompts(projectId, cardId).then(
      // No prompts draw as none asked for yet: the frame is not drawn again for them.
      (list) => current && !!list?.length && startTransition(() => setPrompts({ projectId, cardId, prompts: list })),
      (reason) => current && failure.current(reason),
    );
    return () => {
      current = false;
    };
  }, [open, cardId]);
  return prompts;
}
