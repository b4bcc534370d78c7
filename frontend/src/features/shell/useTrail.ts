// The reading trail of the open project: the route from the root to the active card and the
// cards stepped back from. Every move goes through one change: ignored while a card is edited,
// stored with the project, its failure shown while the project is still open.

import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import { commands, type StoredProject } from "../../api";
import { mapGraph } from "../../state/mapGraph";
import { recentCards } from "../../state/recentCards";
import { back, forwardCandidate, jump, navigate, openCard, stepForward, type Trail } from "../../state/trail";
import type { EditorGuard } from "./editorGuard";

export type TrailChange = (trail: Trail, isCard: (id: string) => boolean, stored: StoredProject) => Trail | null;

export function useTrail(openRef: RefObject<StoredProject | null>, guard: EditorGuard, showFailure: (failure: unknown) => void, initialRoute: string[] = []) {
  const [route, setRoute] = useState<string[]>(initialRoute);
  const [forward, setForward] = useState<string[]>([]);
  // Synchronous mirrors, read after every await.
  const routeRef = useRef<string[]>(initialRoute);
  const forwardRef = useRef<string[]>([]);
  routeRef.current = route;
  forwardRef.current = forward;

  // A project applied: its route, and (for another project) no cards to step forward to.
  const setTrailRoute = useCallback((next: string[]) => {
    routeRef.current = next;
    setRoute(next);
  }, []);
  const clearForward = useCallback(() => {
    setForward([]);
    forwardRef.current = [];
  }, []);

  const changeTrail = useCallback(
    (change: TrailChange) => {
      const stored = openRef.current;
      if (!stored || guard.open) return;
      const ids = new Set(stored.project.cards.map((c) => c.id));
      const next = change({ route: routeRef.current, forward: forwardRef.current }, (id) => ids.has(id), stored);
      if (!next) return;
      routeRef.current = next.route;
      forwardRef.current = next.forward;
      setRoute(next.route);
      setForward(next.forward);
      const projectId = stored.project.projectId;
      recentCards.remember(projectId, next.route[next.route.length - 1]);
      commands.route(projectId, next.route).catch((failure) => {
        if (openRef.current?.project.projectId === projectId) showFailure(failure);
      });
    },
    [showFailure],
  );

  const focusCard = useCallback(
    (id: string) =>
      changeTrail((trail, isCard, stored) => {
        const roots = new Set(mapGraph(stored.project).roots);
        return openCard(trail, id, isCard, (x) => roots.has(x));
      }),
    [changeTrail],
  );
  const navigateTrail = useCallback((ids: string[]) => changeTrail((trail) => navigate(trail, ids)), [changeTrail]);
  const jumpTrail = useCallback((index: number) => changeTrail((trail) => jump(trail, index)), [changeTrail]);
  const step = useCallback(
    (direction: "back" | "forward") =>
      changeTrail((trail, isCard) => (direction === "back" ? back(trail) : stepForward(trail, isCard))),
    [changeTrail],
  );

  const canStepForward = (open: StoredProject | null) =>
    !!open && forwardCandidate({ route, forward }, (id) => open.project.cards.some((c) => c.id === id)) >= 0;

  return { route, routeRef, setTrailRoute, clearForward, setRoute, setForward, focusCard, navigateTrail, jumpTrail, step, canStepForward };
}

export type ReadingTrail = ReturnType<typeof useTrail>;

// The questions each card answers, asked again for every new value of the open project.
const isEmpty = (record: Record<string, string>) => Object.keys(record).length === 0;

export function useReadingQuestions(open: StoredProject | null): Record<string, string> {
  const [questions, setQuestions] = useState<Record<string, string>>({});
  useEffect(() => {
    // An empty record stays the same value, so that no question asks for another draw.
    const set = (next: Record<string, string>) => setQuestions((q) => (isEmpty(q) && isEmpty(next) ? q : next));
    set({});
    if (!open) return;
    let current = true;
    commands.readingQuestions(open.project.projectId, open.project.rootCardId).then(
      // The record was emptied above: an empty answer leaves it, and the frame is not drawn again.
      (answer) => current && answer && !isEmpty(answer) && set(answer),
      () => {},
    );
    return () => {
      current = false;
    };
  }, [open]);
  return questions;
}
