// The assistant chat's rules: the conversation a turn sends, the edit-request test, the turn's
// tool list, the command line of a local command, and the run control with its pause, resume
// and cancel held until the back end has registered the run.

import type { ChatMessage, ToolEvent } from "./chatStore";

export const CONVERSATION_LIMIT = 20;
export const MESSAGE_TEXT_LIMIT = 8000;
export const TOOL_LIMIT = 64;
export const PASSAGE_QUOTE_LIMIT = 3200;

const cut = (text: string, limit: number) => {
  const points = Array.from(text);
  return points.length > limit ? points.slice(0, limit).join("") : text;
};

// What the model is sent: messages with text that are not interrupted, the newest 20, every
// text but the last cut to 8,000 code points.
export function conversation(history: readonly ChatMessage[]): { role: "user" | "assistant"; text: string }[] {
  const kept = history.filter((m) => m.text.trim() !== "" && !m.interrupted).slice(-CONVERSATION_LIMIT);
  return kept.map((m, i) => ({ role: m.role, text: i === kept.length - 1 ? m.text : cut(m.text, MESSAGE_TEXT_LIMIT) }));
}

// The user text of a message about a passage: the question, an empty line, the label and the
// passage (at most 3,200 code points).
export function withPassage(question: string, passage: string | undefined, label: string): string {
  const text = question.trim();
  if (!passage) return text;
  return `${text}\n\n${label}:\n${cut(passage, PASSAGE_QUOTE_LIMIT)}`;
}

const LEAD = String.raw`(?:(?:пожалуйста|please),?\s+|(?:можешь|можете|can\s+you|could\s+you)\s+)*`;
const VERB = String.raw`(?:(?:построй|нарисуй|составь|создай|сделай|добавь|перестрой|обнови|измени|удали|соедини)(?:те)?|построить|нарисовать|составить|создать|сделать|build|draw|create|make|generate|add|rebuild|update|edit|delete|remove|connect)\s+`;
const FILLER = String.raw`(?:(?:мне|пожалуйста|в|на|a|an|the|new|existing|separate|(?:нов|отдельн|текущ)[уюаяые]+)\s+)*`;
const OBJECT = String.raw`(?:(?:схем|карт|структур)[ауые]|(?:карточк|ветк)[ауи]|связь|связи|diagram|map|structure|cards|card|branches|links|link)(?!\p{L})`;
const EDIT_REQUEST = new RegExp(`^${LEAD}${VERB}${FILLER}${OBJECT}`, "u");

// Whether a message asks to change the map, so that the turn may edit when no scope says so.
export function isEditRequest(text: string): boolean {
  const first = text.trim().split(/[.!?;\n]/u)[0].toLowerCase();
  return EDIT_REQUEST.test(first);
}

// Inserts or replaces the event by id, keeping the order of first arrival and at most 64 events.
export function mergeTool(list: readonly ToolEvent[], event: ToolEvent): ToolEvent[] {
  const at = list.findIndex((e) => e.id === event.id);
  if (at >= 0) return list.map((e, i) => (i === at ? event : e));
  const kept = list.length >= TOOL_LIMIT ? list.slice(list.length - TOOL_LIMIT + 1) : list;
  return [...kept, event];
}

const SAFE_WORD = /^[\p{L}\p{N}_./:@+,=-]+$/u;

export function shellWord(word: string): string {
  return SAFE_WORD.test(word) ? word : `'${word.replaceAll("'", "'\\''")}'`;
}

// The command line of a local command event, or null when its arguments are not {program, args}.
export function commandLine(event: ToolEvent): string | null {
  if (event.name !== "run_local_command" || !event.execution) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(event.arguments);
  } catch {
    return null;
  }
  const { program, args } = (parsed ?? {}) as { program?: unknown; args?: unknown };
  if (typeof program !== "string" || !Array.isArray(args) || !args.every((a) => typeof a === "string")) return null;
  return [program, ...(args as string[])].map(shellWord).join(" ");
}

export type ToolPlace = "mapToolLinux" | "mapToolAndroid" | "mapToolPellumbrax";

export function toolPlace(event: ToolEvent): ToolPlace {
  if (event.name === "run_local_command" && event.execution?.kind === "linux") return "mapToolLinux";
  if (event.name === "run_local_command" && event.execution?.kind === "android") return "mapToolAndroid";
  return "mapToolPellumbrax";
}

export type ToolAction =
  | "toolActionCommand" | "toolActionDevice" | "toolActionFiles" | "toolActionEditFiles" | "toolActionReadMap" | "toolActionEditMap";

const ACTIONS: Record<string, ToolAction> = {
  run_local_command: "toolActionCommand",
  device_control: "toolActionDevice",
  list_folder_files: "toolActionFiles",
  search_folder_files: "toolActionFiles",
  read_folder_file: "toolActionFiles",
  attach_folder_evidence: "toolActionFiles",
  replace_folder_text: "toolActionEditFiles",
  find_cards: "toolActionReadMap",
  read_cards: "toolActionReadMap",
  save_cards: "toolActionEditMap",
  set_branches: "toolActionEditMap",
  connect_cards: "toolActionEditMap",
  edit_diagram: "toolActionEditMap",
  finish_edit: "toolActionEditMap",
};

export function toolAction(name: string): ToolAction | null {
  return ACTIONS[name] ?? null;
}

export type Phase = "running" | "paused" | "cancelled";

// One turn's phase. Changes are sent one after the other, only once the back end said the run is
// registered; a change made before that is sent when ready arrives, if the phase is then not
// "running". A change the back end refuses is only logged; the changes after it are still sent.
export class RunControl {
  readonly id: string;
  #phase: Phase = "running";
  #ready = false;
  #chain: Promise<void> = Promise.resolve();
  #listeners = new Set<() => void>();
  #send: (requestId: string, phase: Phase) => Promise<unknown>;

  constructor(id: string, send: (requestId: string, phase: Phase) => Promise<unknown>) {
    this.id = id;
    this.#send = send;
  }

  get phase(): Phase {
    return this.#phase;
  }

  get ready(): boolean {
    return this.#ready;
  }

  subscribe(listener: () => void): () => void {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  #notify() {
    for (const l of [...this.#listeners]) l();
  }

  setPhase(next: Phase): void {
    if (next === this.#phase || this.#phase === "cancelled") return;
    this.#phase = next;
    this.#notify();
    if (this.#ready) this.#queue(next);
  }

  markReady(): void {
    if (this.#ready) return;
    this.#ready = true;
    if (this.#phase !== "running") this.#queue(this.#phase);
  }

  // Resolves when every change asked for so far has been answered.
  settled(): Promise<void> {
    return this.#chain;
  }

  #queue(phase: Phase) {
    this.#chain = this.#chain.then(async () => {
      try {
        await this.#send(this.id, phase);
      } catch (failure) {
        console.error(failure);
      }
    });
  }
}

// The live preview: the latest body, taken at most once per display frame.
export class PreviewBuffer {
  #body = "";
  #next: string | null = null;
  #frame: number | null = null;
  #stopped = false;
  #listeners = new Set<() => void>();
  #schedule: (f: () => void) => number;
  #cancel: (handle: number) => void;

  constructor(
    schedule: (f: () => void) => number = (f) => requestAnimationFrame(f),
    cancel: (handle: number) => void = (h) => cancelAnimationFrame(h),
  ) {
    this.#schedule = schedule;
    this.#cancel = cancel;
  }

  push(body: string): void {
    if (this.#stopped) return;
    this.#next = body;
    if (this.#frame !== null) return;
    this.#frame = this.#schedule(() => {
      this.#frame = null;
      if (this.#next === null || this.#stopped) return;
      this.#body = this.#next;
      this.#next = null;
      for (const l of [...this.#listeners]) l();
    });
  }

  snapshot = (): string => this.#body;

  // The body including one still waiting for its frame.
  latest(): string {
    return this.#next ?? this.#body;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  stop(): void {
    this.#stopped = true;
    if (this.#frame !== null) this.#cancel(this.#frame);
    this.#frame = null;
  }
}
