// The project chats of each owner (a signed-in account, or null signed out) in the web view's
// storage: the chat index of a project, each chat's transcript and its input record (drafts and
// queued messages). A write that storage refuses is kept in memory for the session, except the
// writes of a queue, whose failure leaves the stored record as it was.

import { ownerKey } from "./viewState";

export type Owner = string | null;
export type ChatView = "reading" | "scheme";

export interface TurnScope {
  folderIds?: string[];
  branchIds?: string[];
  linksOnly?: boolean;
  allowEdits?: boolean;
}

export interface ToolEvent {
  id: string;
  name: string;
  arguments: string;
  result?: string;
  failed: boolean;
  execution?: { kind: "linux" | "android" };
}

export interface ChatMessage {
  id?: string;
  role: "user" | "assistant";
  text: string;
  request?: { view: ChatView; card?: string; scope?: TurnScope };
  changeId?: string;
  titleChange?: unknown;
  fileChangesId?: string;
  progress?: string;
  tools?: ToolEvent[];
  interrupted?: boolean;
}

export interface QueuedMessage {
  id: string;
  view: ChatView;
  text: string;
  selection?: string;
  scope?: TurnScope;
  card?: string;
}

export interface ChatEntry {
  id: string;
  title: string;
  icon?: string;
  version?: number;
  closedAt?: number;
  pending?: string;
  statusChanged?: boolean;
}

export interface ChatIndex {
  active: string;
  entries: ChatEntry[];
}

export interface InputRecord {
  drafts: Record<string, string>;
  queue: QueuedMessage[];
}

export const INITIAL_CHAT = "initial";
export const TRANSCRIPT_LIMIT = 100;
export const TOOL_BUDGET = 100_000;
export const RESTORE_MINUTES = 4320;
const TITLE_LIMIT = 100;

export function uuid(): string {
  return globalThis.crypto.randomUUID();
}

// ---- storage with the in-memory fallback ----

const memory = new Map<string, string>();

// Listeners told of every change of the store (the chat synchronisation starts a pass after one);
// changes made while `quietly` runs are not told.
const listeners = new Set<() => void>();
let quiet = 0;

export function onChatStoreChange(listener: () => void): () => void {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}

export function quietly<T>(work: () => T): T {
  quiet++;
  try {
    return work();
  } finally {
    quiet--;
  }
}

function changed(): void {
  if (quiet) return;
  for (const listener of Array.from(listeners)) listener();
}

function local(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function read(key: string): string | null {
  if (memory.has(key)) return memory.get(key)!;
  try {
    return local()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function readJson(key: string): unknown {
  const raw = read(key);
  if (raw === null) return null;
  try {
    return JSON.parse(raw);
  } catch {
    return null;
  }
}

// `keep`: on failure the value lives in memory for the session.
function write(key: string, value: string, keep = true): boolean {
  const same = read(key) === value;
  try {
    const storage = local();
    if (!storage) throw new Error("no storage");
    storage.setItem(key, value);
    memory.delete(key);
    if (!same) changed();
    return true;
  } catch {
    if (keep) {
      memory.set(key, value);
      if (!same) changed();
    }
    return false;
  }
}

function remove(key: string, keep = true): boolean {
  try {
    const had = read(key) !== null;
    local()?.removeItem(key);
    memory.delete(key);
    if (had) changed();
    return true;
  } catch {
    if (keep) memory.delete(key);
    return false;
  }
}

// For tests: forget the session's in-memory copies.
export function forgetMemory(): void {
  memory.clear();
}

// ---- keys ----

export function indexKey(owner: Owner, projectId: string | null): string {
  return `pellumbrax.project-chats.${ownerKey(owner, projectId)}`;
}
export const transcriptKey = (owner: Owner, projectId: string | null, chatId: string) =>
  `${indexKey(owner, projectId)}.${chatId}`;
export const inputKey = (owner: Owner, projectId: string | null, chatId: string) =>
  `${indexKey(owner, projectId)}.input.${chatId}`;
const legacyKey = (view: ChatView, projectId: string) => `pellumbrax.${view}-chat.${projectId}`;

// ---- messages ----

function validMessages(value: unknown): ChatMessage[] {
  if (!Array.isArray(value)) return [];
  return value.filter(
    (m): m is ChatMessage =>
      !!m && typeof m === "object" && (m.role === "user" || m.role === "assistant") && typeof m.text === "string",
  );
}

const blank = (text: string) => text.trim() === "";

// The index of the last user message still without an answer, or -1: reading from the end and
// skipping interrupted answers, the first message met is a user message with text.
export function unansweredIndex(messages: readonly ChatMessage[]): number {
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i];
    if (m.role === "assistant" && m.interrupted) continue;
    return m.role === "user" && !blank(m.text) ? i : -1;
  }
  return -1;
}

export function chatTitle(messages: readonly ChatMessage[]): string {
  const first = messages.find((m) => m.role === "user");
  if (!first) return "";
  const line = first.text.split("\n")[0].trim();
  return Array.from(line).slice(0, TITLE_LIMIT).join("").trim();
}

// The transcript as stored after a turn: the newest 100 messages (an unanswered user message
// that fell outside them takes the first place), tool events within a budget counted from the
// newest message back.
export function limitTranscript(messages: readonly ChatMessage[]): ChatMessage[] {
  let kept = messages.slice(-TRANSCRIPT_LIMIT);
  const unanswered = unansweredIndex(messages);
  if (unanswered >= 0 && unanswered < messages.length - kept.length) kept = [messages[unanswered], ...kept.slice(1)];
  let budget = TOOL_BUDGET;
  const out: ChatMessage[] = [];
  for (let i = kept.length - 1; i >= 0; i--) {
    const m = kept[i];
    if (!m.tools?.length) {
      out.push(m);
      continue;
    }
    const tools: ToolEvent[] = [];
    for (let j = m.tools.length - 1; j >= 0; j--) {
      const cost = JSON.stringify(m.tools[j]).length;
      if (budget <= 0 || cost > budget) {
        budget = 0;
        continue;
      }
      budget -= cost;
      tools.unshift(m.tools[j]);
    }
    const copy = { ...m };
    if (tools.length) copy.tools = tools;
    else delete copy.tools;
    out.push(copy);
  }
  return out.reverse();
}

// ---- the index ----

const isOpen = (e: ChatEntry) => e.closedAt === undefined;

function validEntries(value: unknown): ChatEntry[] | null {
  if (!Array.isArray(value)) return null;
  return value.filter((e): e is ChatEntry => !!e && typeof e === "object" && typeof e.id === "string").map((e) => ({
    ...e,
    title: typeof e.title === "string" ? e.title : "",
  }));
}

// When the active entry is not open the first open one is; with none open a new one is added.
export function normaliseIndex(index: ChatIndex): ChatIndex {
  const entries = [...index.entries];
  let active = index.active;
  if (!entries.some((e) => e.id === active && isOpen(e))) {
    const first = entries.find(isOpen);
    if (first) active = first.id;
    else {
      const fresh = { id: uuid(), title: "" };
      entries.push(fresh);
      active = fresh.id;
    }
  }
  return { active, entries };
}

export function readIndex(owner: Owner, projectId: string | null): ChatIndex {
  const stored = readJson(indexKey(owner, projectId)) as { active?: unknown; entries?: unknown } | null;
  const entries = stored ? validEntries(stored.entries) : null;
  if (entries && typeof stored!.active === "string" && entries.some((e) => e.id === stored!.active && isOpen(e)))
    return { active: stored!.active as string, entries };
  const made: ChatEntry[] = [];
  if (owner === null && projectId !== null)
    for (const view of ["reading", "scheme"] as const) {
      const legacy = validMessages(readJson(legacyKey(view, projectId)));
      if (legacy.length) made.push({ id: `legacy-${view}`, title: chatTitle(legacy) });
    }
  if (!made.length) made.push({ id: INITIAL_CHAT, title: "" });
  return { active: made[0].id, entries: made };
}

export function writeIndex(owner: Owner, projectId: string | null, index: ChatIndex): boolean {
  return write(indexKey(owner, projectId), JSON.stringify(normaliseIndex(index)));
}

function updateEntry(owner: Owner, projectId: string | null, chatId: string, change: (e: ChatEntry) => ChatEntry): boolean {
  const index = readIndex(owner, projectId);
  if (!index.entries.some((e) => e.id === chatId)) return false;
  return writeIndex(owner, projectId, { ...index, entries: index.entries.map((e) => (e.id === chatId ? change(e) : e)) });
}

export function activeEntry(index: ChatIndex): ChatEntry {
  return index.entries.find((e) => e.id === index.active)!;
}

// ---- transcripts ----

export function readTranscript(owner: Owner, projectId: string | null, chatId: string): ChatMessage[] {
  const raw = read(transcriptKey(owner, projectId, chatId));
  if (raw === null && chatId.startsWith("legacy-") && projectId !== null)
    return validMessages(readJson(legacyKey(chatId.slice(7) as ChatView, projectId)));
  return validMessages(readJson(transcriptKey(owner, projectId, chatId)));
}

export function writeTranscript(owner: Owner, projectId: string | null, chatId: string, messages: readonly ChatMessage[]): boolean {
  return write(transcriptKey(owner, projectId, chatId), JSON.stringify(messages));
}

// Stores a turn's transcript with the limits and marks the chat changed; false when the chat is
// not in the index, the list is empty, or storage refused the transcript.
export function saveTurnTranscript(
  owner: Owner,
  projectId: string | null,
  chatId: string,
  messages: readonly ChatMessage[],
  chatIcon?: string | null,
): boolean {
  const index = readIndex(owner, projectId);
  if (!messages.length || !index.entries.some((e) => e.id === chatId)) return false;
  const limited = limitTranscript(messages);
  const written = writeTranscript(owner, projectId, chatId, limited);
  updateEntry(owner, projectId, chatId, (e) => ({
    ...e,
    title: e.title || chatTitle(limited),
    ...(e.icon || !chatIcon ? {} : { icon: chatIcon }),
    pending: uuid(),
  }));
  return written;
}

// ---- input records ----

export function readInput(owner: Owner, projectId: string | null, chatId: string): InputRecord {
  const stored = readJson(inputKey(owner, projectId, chatId)) as Partial<InputRecord> | null;
  const drafts: Record<string, string> = {};
  if (stored?.drafts && typeof stored.drafts === "object")
    for (const [k, v] of Object.entries(stored.drafts)) if (typeof v === "string") drafts[k] = v;
  const queue = Array.isArray(stored?.queue)
    ? stored!.queue.filter((q): q is QueuedMessage => !!q && typeof q.id === "string" && typeof q.text === "string" && (q.view === "reading" || q.view === "scheme"))
    : [];
  return { drafts, queue };
}

function writeInput(owner: Owner, projectId: string | null, chatId: string, record: InputRecord, keep: boolean): boolean {
  const key = inputKey(owner, projectId, chatId);
  if (!record.queue.length && !Object.keys(record.drafts).length) return remove(key, keep);
  return write(key, JSON.stringify(record), keep);
}

export function readDraft(owner: Owner, projectId: string | null, chatId: string, field = "composer"): string {
  return readInput(owner, projectId, chatId).drafts[field] ?? "";
}

export function writeDraft(owner: Owner, projectId: string | null, chatId: string, text: string, field = "composer"): boolean {
  const record = readInput(owner, projectId, chatId);
  if (text === "") delete record.drafts[field];
  else record.drafts[field] = text;
  return writeInput(owner, projectId, chatId, record, true);
}

// The queue without the messages already in the transcript.
export function readQueue(owner: Owner, projectId: string | null, chatId: string): QueuedMessage[] {
  const ids = new Set(readTranscript(owner, projectId, chatId).map((m) => m.id).filter(Boolean));
  return readInput(owner, projectId, chatId).queue.filter((q) => !ids.has(q.id));
}

// Replaces the queue; `sentDraft` removes the draft of `field` when it still equals that text.
export function writeQueue(owner: Owner, projectId: string | null, chatId: string, queue: QueuedMessage[], sentDraft?: string, field = "composer"): boolean {
  const record = readInput(owner, projectId, chatId);
  record.queue = queue;
  if (sentDraft !== undefined && record.drafts[field] === sentDraft) delete record.drafts[field];
  return writeInput(owner, projectId, chatId, record, false);
}

export function hasInput(owner: Owner, projectId: string | null, chatId: string): { drafts: boolean; queue: boolean } {
  const record = readInput(owner, projectId, chatId);
  return { drafts: Object.values(record.drafts).some((d) => d !== ""), queue: record.queue.length > 0 };
}

// ---- tabs ----

export function selectChat(owner: Owner, projectId: string | null, chatId: string): boolean {
  const index = readIndex(owner, projectId);
  const entry = index.entries.find((e) => e.id === chatId);
  if (!entry || !isOpen(entry)) return false;
  return writeIndex(owner, projectId, { ...index, active: chatId });
}

export function newChat(owner: Owner, projectId: string | null): string {
  const index = readIndex(owner, projectId);
  const entry = { id: uuid(), title: "" };
  writeIndex(owner, projectId, { active: entry.id, entries: [...index.entries, entry] });
  return entry.id;
}

let lastClosing = 0;
// Each closing takes the time, or one more than the previous closing of this run.
export function closingTime(now = Date.now()): number {
  lastClosing = now > lastClosing ? now : lastClosing + 1;
  return lastClosing;
}

// Closes a tab: kept restorable when it has messages or a server version (in a real project),
// else removed; its input record goes; the next open tab, else the previous one, else a new chat
// becomes active when it was active.
export function closeChat(owner: Owner, projectId: string | null, chatId: string, now = Date.now()): ChatIndex {
  const index = readIndex(owner, projectId);
  const at = index.entries.findIndex((e) => e.id === chatId);
  if (at < 0) return index;
  const entry = index.entries[at];
  const keep = projectId !== null && (readTranscript(owner, projectId, chatId).length > 0 || entry.version !== undefined);
  const entries = keep
    ? index.entries.map((e) => (e.id === chatId ? { ...e, closedAt: closingTime(now), pending: uuid(), statusChanged: true } : e))
    : index.entries.filter((e) => e.id !== chatId);
  if (!keep) remove(transcriptKey(owner, projectId, chatId));
  remove(inputKey(owner, projectId, chatId));
  let active = index.active;
  if (active === chatId) {
    const open = index.entries.map((e, i) => ({ e, i })).filter(({ e }) => isOpen(e) && e.id !== chatId);
    const next = open.find(({ i }) => i > at) ?? [...open].reverse().find(({ i }) => i < at);
    active = next ? next.e.id : "";
  }
  const result = normaliseIndex({ active, entries });
  writeIndex(owner, projectId, result);
  return result;
}

export function recentlyClosed(owner: Owner, projectId: string | null, now = Date.now()): ChatEntry[] {
  return readIndex(owner, projectId)
    .entries.filter(
      (e) =>
        e.closedAt !== undefined &&
        now - e.closedAt <= RESTORE_MINUTES * 60_000 &&
        readTranscript(owner, projectId, e.id).length > 0,
    )
    .sort((a, b) => b.closedAt! - a.closedAt!);
}

// The most recently closed restorable chat among these projects.
export function mostRecentlyClosed(
  owner: Owner,
  projectIds: readonly (string | null)[],
  now = Date.now(),
): { projectId: string | null; entry: ChatEntry } | null {
  let found: { projectId: string | null; entry: ChatEntry } | null = null;
  for (const projectId of projectIds) {
    const entry = recentlyClosed(owner, projectId, now)[0];
    if (entry && (!found || entry.closedAt! > found.entry.closedAt!)) found = { projectId, entry };
  }
  return found;
}

export function restoreChat(owner: Owner, projectId: string | null, chatId: string, now = Date.now()): boolean {
  if (!recentlyClosed(owner, projectId, now).some((e) => e.id === chatId)) return false;
  const index = readIndex(owner, projectId);
  return writeIndex(owner, projectId, {
    active: chatId,
    entries: index.entries.map((e) => {
      if (e.id !== chatId) return e;
      const { closedAt: _closed, ...open } = e;
      return { ...open, pending: uuid(), statusChanged: true };
    }),
  });
}

// A chat worth keeping the project in view for (the library lists a project without cards while
// it has one): an open chat, or one closed within the restore time, that has a title, messages or
// queued messages.
export function hasChatWorthKeeping(owner: Owner, projectId: string, now = Date.now()): boolean {
  return readIndex(owner, projectId).entries.some(
    (e) =>
      (isOpen(e) || (e.closedAt !== undefined && now - e.closedAt <= RESTORE_MINUTES * 60_000)) &&
      (e.title !== "" || readTranscript(owner, projectId, e.id).length > 0 || readQueue(owner, projectId, e.id).length > 0),
  );
}

export function openEntries(index: ChatIndex): ChatEntry[] {
  return index.entries.filter(isOpen);
}

// Hands the start screen's chats to a new project with its first message: the index is copied;
// the active chat's input record, with the message as its only queued one (and without the
// composer draft that was sent), becomes that of the same chat there, and must be stored on disk;
// the other chats' records move where they can be stored; the start screen begins again with the
// single chat "initial". False when the first record cannot be stored.
export function handOverFirstMessage(owner: Owner, projectId: string, message: QueuedMessage, sentDraft?: string): boolean {
  const start = readIndex(owner, null);
  writeIndex(owner, projectId, start);
  const drafts = { ...readInput(owner, null, start.active).drafts };
  if (sentDraft !== undefined && drafts.composer === sentDraft) delete drafts.composer;
  if (!writeInput(owner, projectId, start.active, { drafts, queue: [message] }, false)) return false;
  remove(inputKey(owner, null, start.active));
  for (const entry of start.entries) if (entry.id !== start.active) moveInput(owner, [null, entry.id], [projectId, entry.id]);
  writeIndex(owner, null, { active: INITIAL_CHAT, entries: [{ id: INITIAL_CHAT, title: "" }] });
  return true;
}

// Moves a chat's input record (drafts and queue) to another project or chat; nothing is kept in
// memory: when the target cannot be stored the source stays as it was.
export function moveInput(owner: Owner, from: [string | null, string], to: [string | null, string]): boolean {
  const record = readInput(owner, from[0], from[1]);
  if (!record.queue.length && !Object.keys(record.drafts).length) return true;
  if (!writeInput(owner, to[0], to[1], record, false)) return false;
  remove(inputKey(owner, from[0], from[1]));
  return true;
}

// A removed project's chats locally: every transcript emptied, every input record deleted and
// the index reset to the single chat "initial".
export function clearLocalChats(owner: Owner, projectId: string): void {
  for (const entry of readIndex(owner, projectId).entries) {
    writeTranscript(owner, projectId, entry.id, []);
    remove(inputKey(owner, projectId, entry.id));
  }
  writeIndex(owner, projectId, { active: INITIAL_CHAT, entries: [{ id: INITIAL_CHAT, title: "" }] });
}

// Whether a project has chats waiting for upload: an entry with local changes, or one never
// synchronised that has a title.
export function waitingForUpload(owner: Owner, projectId: string): boolean {
  return readIndex(owner, projectId).entries.some((e) => e.pending !== undefined || (e.version === undefined && e.title !== ""));
}
