// Reading mode's rules: the trail cut into segments of threads, which pane shows what, the trail
// a followed link leads to, the question a card answers and the reading memory per project.

import type { Card, Project } from "../api";

export interface Segment {
  start: number;
  index: number;
  thread: string[];
}

export function segments(route: readonly string[], threadOf: Map<string, string[]>): Segment[] {
  const out: Segment[] = [];
  route.forEach((id, i) => {
    const thread = threadOf.get(id) ?? [id];
    const last = out[out.length - 1];
    if (last && last.thread === thread && last.index === i - 1) last.index = i;
    else out.push({ start: i, index: i, thread });
  });
  return out;
}

export interface Panes {
  source: Segment | null;
  answer: Segment | null;
}

export function panes(all: readonly Segment[], entryRoute: readonly string[]): Panes {
  const x = all[all.length - 1] ?? null;
  const k = all[all.length - 2] ?? null;
  if (x && k && x.start >= entryRoute.length) return { source: k, answer: x };
  return { source: x, answer: null };
}

// The trail up to card `s` of a pane's segment, with `t` appended.
export function followTrail(route: readonly string[], segment: Segment, s: string, t: string): string[] {
  const within = route.slice(segment.start, segment.index + 1);
  const at = within.lastIndexOf(s);
  if (at >= 0) return [...route.slice(0, segment.start + at + 1), t];
  const first = route[segment.start];
  const from = Math.min(segment.thread.indexOf(s), Math.max(0, segment.thread.indexOf(first)));
  const upTo = segment.thread.indexOf(s);
  return [...route.slice(0, segment.start), ...segment.thread.slice(from, upTo + 1), t];
}

export function commonPrefix(a: readonly string[], b: readonly string[]): string[] {
  let n = 0;
  while (n < a.length && n < b.length && a[n] === b[n]) n++;
  return a.slice(0, n);
}

const DEFAULT_QUESTIONS = ["Вопрос по карточке", "Question about the card"];
const DEFAULT_SELECTION_QUESTIONS = ["Объясни «{selection}» в контексте этой карточки.", "Explain “{selection}” in the context of this card."];

export function cardQuestion(card: Card, questions: Record<string, string>): string {
  const asked = questions[card.id];
  if (asked) return asked;
  const origin = card.origin;
  if (!origin || !origin.question) return "";
  if (DEFAULT_QUESTIONS.includes(origin.question)) return "";
  if (DEFAULT_SELECTION_QUESTIONS.some((q) => q.replace("{selection}", origin.selection) === origin.question)) return "";
  return origin.question;
}

// Where a card was read last: the scroll offset relative to its article and, for a passage asked
// about, that text and its on-screen distance from the pane's top.
export interface ReadingPosition {
  scrollTop: number;
  anchor?: { text: string; occurrence: number; top: number };
}

export interface ReadingMemory {
  positions: Map<string, ReadingPosition>;
  entryRoute: string[] | null;
}

export type PaneRole = "source" | "answer";

// The card whose article is at the top of a pane, as the pane last reported it for one trail.
export interface VisibleTurn {
  route: readonly string[];
  pane: PaneRole;
  id: string;
}

const sameRoute = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((id, i) => id === b[i]);

// The pane the study path follows and its current card: the answer pane unless the last report
// for this trail came from the source pane; the reported card when it is of that pane's thread.
export function primaryPane(p: Panes, route: readonly string[], visible: VisibleTurn | null): { role: PaneRole; segment: Segment; current: string } | null {
  const last = visible && sameRoute(visible.route, route) ? visible : null;
  const role: PaneRole = p.answer && last?.pane !== "source" ? "answer" : "source";
  const segment = role === "answer" ? p.answer : p.source;
  if (!segment) return null;
  const current = last && last.pane === role && segment.thread.includes(last.id) ? last.id : route[segment.index];
  return { role, segment, current };
}

const memories = new Map<string, ReadingMemory>();

export function readingMemory(projectId: string): ReadingMemory {
  let memory = memories.get(projectId);
  if (!memory) {
    memory = { positions: new Map(), entryRoute: null };
    memories.set(projectId, memory);
  }
  return memory;
}

export function forgetReading(projectId: string): void {
  memories.delete(projectId);
}

export function related(project: Project, card: Card, edges: Map<string, string[]>, next: Map<string, string>, thread: readonly string[], inBody: ReadonlySet<string>): string[] {
  const ids = new Set(project.cards.map((c) => c.id));
  const all = [...(edges.get(card.id) ?? []), ...(card.sequence ?? []), ...(next.has(card.id) ? [next.get(card.id)!] : [])];
  return [...new Set(all)].filter((id) => ids.has(id) && !thread.includes(id) && !inBody.has(id) && id !== card.id);
}
