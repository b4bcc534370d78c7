// Synchronising a signed-in account's project chats with the account service, and the passes
// that run it: after a change of the chat store, on a timer and when the window gains the focus.
// Conflicting local changes are never overwritten: they move to a new chat.

import {
  hasInput, INITIAL_CHAT, moveInput, quietly, readIndex, readTranscript, RESTORE_MINUTES, uuid, waitingForUpload, writeIndex,
  writeTranscript, clearLocalChats, type ChatEntry, type ChatIndex, type ChatMessage,
} from "./chatStore";

export const UPLOAD_LIMIT = 11 * 1024 * 1024;
export const CHANGE_DELAY_MS = 350;
export const PASS_INTERVAL_MS = 15_000;
const RESTORE_MS = RESTORE_MINUTES * 60_000;

// One request to the service's chat endpoint (`project_chat_request`); rejects with the
// service's code or another error text.
export type ChatRequest = (request: Record<string, unknown>) => Promise<unknown>;

export interface SyncScope {
  owner: string;
  request: ChatRequest;
  // False once the signed-in account has changed: every step then stops.
  current: () => boolean;
  now?: () => number;
}

interface RemoteChat {
  id: string;
  title: string;
  icon?: string;
  version: number;
  closedAt?: number;
}

// The owner changed: the rest of the pass is abandoned without a trace.
class Abandoned extends Error {}

const utf8 = new TextEncoder();

// The newest messages whose JSON text (UTF-8 bytes, plus one per message) fits the upload limit.
export function cutForUpload(messages: readonly ChatMessage[]): ChatMessage[] {
  let size = 0;
  let from = messages.length;
  while (from > 0) {
    size += utf8.encode(JSON.stringify(messages[from - 1])).length + 1;
    if (size > UPLOAD_LIMIT) break;
    from--;
  }
  return messages.slice(from);
}

// Whether `local` appears as one unbroken run in `remote`: same roles and texts, and the same ids
// where both have one. An empty transcript is always found.
export function foundIn(local: readonly ChatMessage[], remote: readonly ChatMessage[]): boolean {
  if (!local.length) return true;
  const same = (a: ChatMessage, b: ChatMessage) =>
    a.role === b.role && a.text === b.text && (a.id === undefined || b.id === undefined || a.id === b.id);
  for (let start = 0; start + local.length <= remote.length; start++)
    if (local.every((m, i) => same(m, remote[start + i]))) return true;
  return false;
}

function remoteChat(value: unknown): RemoteChat | null {
  const v = value as Record<string, unknown> | null;
  if (!v || typeof v !== "object" || typeof v.id !== "string" || typeof v.version !== "number") return null;
  return {
    id: v.id,
    title: typeof v.title === "string" ? v.title : "",
    ...(typeof v.icon === "string" && v.icon ? { icon: v.icon } : {}),
    version: v.version,
    ...(typeof v.closedAt === "number" ? { closedAt: v.closedAt } : {}),
  };
}

function codeOf(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure instanceof Error) return failure.message;
  return String(failure);
}

const messagesOf = (value: unknown): ChatMessage[] =>
  Array.isArray(value)
    ? value.filter(
        (m): m is ChatMessage =>
          !!m && typeof m === "object" && (m.role === "user" || m.role === "assistant") && typeof m.text === "string",
      )
    : [];

// Synchronises one project's chats; true when anything changed here. Failures other than the
// ones the algorithm expects reject (the caller ends its pass).
export async function syncProjectChats(scope: SyncScope, projectId: string): Promise<boolean> {
  const { owner } = scope;
  const now = scope.now ?? Date.now;
  const ask = async (action: string, extra: Record<string, unknown> = {}) => {
    if (!scope.current()) throw new Abandoned();
    const answer = await scope.request({ action, accountId: owner, projectId, ...extra });
    if (!scope.current()) throw new Abandoned();
    return answer;
  };
  const find = (id: string) => readIndex(owner, projectId).entries.find((e) => e.id === id);
  const transcript = (id: string) => readTranscript(owner, projectId, id);
  // Applies a change of the index only while the entry still has the `pending` and `version`
  // seen before, so a turn or a user action that changed the chat meanwhile wins.
  const change = (seen: ChatEntry | null, id: string, work: (index: ChatIndex) => ChatIndex | null): boolean => {
    const index = readIndex(owner, projectId);
    const entry = index.entries.find((e) => e.id === id);
    if (seen ? !entry || entry.pending !== seen.pending || entry.version !== seen.version : entry) return false;
    const next = quietly(() => work(index));
    if (!next) return false;
    quietly(() => writeIndex(owner, projectId, next));
    return true;
  };
  // Moves a chat's transcript and input record to a new chat standing right after it.
  const copyOut = (index: ChatIndex, entry: ChatEntry, closedAt: number | undefined): { index: ChatIndex; copy: ChatEntry } => {
    const copy: ChatEntry = {
      id: uuid(),
      title: entry.title,
      ...(entry.icon ? { icon: entry.icon } : {}),
      ...(closedAt !== undefined ? { closedAt } : {}),
      pending: uuid(),
    };
    writeTranscript(owner, projectId, copy.id, transcript(entry.id));
    moveInput(owner, [projectId, entry.id], [projectId, copy.id]);
    const at = index.entries.findIndex((e) => e.id === entry.id);
    const entries = [...index.entries];
    entries.splice(at + 1, 0, copy);
    return { index: { active: index.active === entry.id ? copy.id : index.active, entries }, copy };
  };

  const download = async (seen: ChatEntry | null, server: RemoteChat): Promise<boolean> => {
    let answer: unknown;
    try {
      answer = await ask("read", { id: server.id });
    } catch (failure) {
      if (codeOf(failure) === "CHAT_NOT_FOUND") return false;
      throw failure;
    }
    const body = answer as Record<string, unknown> | null;
    if (!body || typeof body !== "object" || !Array.isArray(body.messages)) return false;
    const read = remoteChat({ ...server, ...body }) ?? server;
    const messages = messagesOf(body.messages);
    return change(seen, server.id, (index) => {
      let next = index;
      let copied = false;
      if (seen) {
        const local = cutForUpload(transcript(seen.id));
        if ((seen.pending !== undefined || seen.version === undefined) && !foundIn(local, messages)) {
          next = copyOut(next, seen, seen.closedAt ?? read.closedAt).index;
          copied = true;
        }
      }
      writeTranscript(owner, projectId, server.id, messages);
      const entry: ChatEntry = {
        id: server.id,
        title: read.title,
        ...(read.icon ? { icon: read.icon } : !copied && seen?.icon ? { icon: seen.icon } : {}),
        version: read.version,
        ...(read.closedAt !== undefined ? { closedAt: read.closedAt } : {}),
      };
      if (seen && !copied && seen.icon && !read.icon) entry.pending = seen.pending ?? uuid();
      if (seen && !copied && seen.statusChanged && (seen.closedAt === undefined) !== (read.closedAt === undefined)) {
        if (seen.closedAt === undefined) delete entry.closedAt;
        else entry.closedAt = seen.closedAt;
        entry.pending = uuid();
        entry.statusChanged = true;
      }
      if (seen) return { ...next, entries: next.entries.map((e) => (e.id === server.id ? entry : e)) };
      // A chat new to this device; it replaces an untouched "initial".
      let entries = [...next.entries, entry];
      let active = next.active;
      const initial = next.entries.find((e) => e.id === INITIAL_CHAT);
      const input = hasInput(owner, projectId, INITIAL_CHAT);
      const untouched =
        initial &&
        active === INITIAL_CHAT &&
        initial.title === "" &&
        initial.version === undefined &&
        initial.closedAt === undefined &&
        !transcript(INITIAL_CHAT).length &&
        !input.drafts &&
        !input.queue &&
        !next.entries.some((e) => e.id !== INITIAL_CHAT && e.closedAt === undefined && e.title !== "");
      if (untouched) {
        entries = entries.filter((e) => e.id !== INITIAL_CHAT);
        if (entry.closedAt === undefined) active = entry.id;
      }
      return { active, entries };
    });
  };

  const listed = await ask("list");
  if (!Array.isArray(listed)) return false;
  const remote = new Map<string, RemoteChat>();
  for (const value of listed) {
    const chat = remoteChat(value);
    if (chat) remote.set(chat.id, chat);
  }
  let anything = false;

  for (const { id } of readIndex(owner, projectId).entries) {
    const entry = find(id);
    if (!entry) continue;
    const server = remote.get(id);
    if (!server) {
      const expired = entry.closedAt !== undefined && now() - entry.closedAt > RESTORE_MS;
      if (entry.version !== undefined || expired) {
        const input = hasInput(owner, projectId, id);
        const local = entry.pending !== undefined || input.drafts || input.queue;
        anything =
          change(entry, id, (index) => {
            const next = !expired && local ? copyOut(index, entry, entry.closedAt).index : index;
            writeTranscript(owner, projectId, id, []);
            return { ...next, entries: next.entries.filter((e) => e.id !== id) };
          }) || anything;
        continue;
      }
    } else if (server.version !== entry.version) {
      anything = (await download(entry, server)) || anything;
      continue;
    }
    if (entry.version !== undefined && entry.pending === undefined) continue;
    const messages = cutForUpload(transcript(id));
    if (!messages.length) continue;
    let answer: unknown;
    try {
      answer = await ask("save", {
        id,
        title: entry.title,
        icon: entry.icon ?? null,
        version: entry.version ?? 0,
        closedAt: entry.closedAt ?? null,
        messages,
      });
    } catch (failure) {
      if (codeOf(failure) === "CHAT_VERSION_CONFLICT") continue;
      throw failure;
    }
    const saved = answer as { icon?: unknown; version?: unknown; closedAt?: unknown } | null;
    if (!saved || typeof saved.version !== "number") continue;
    const version = saved.version;
    // Applied while the version is the one uploaded; a newer local change keeps it pending.
    const index = readIndex(owner, projectId);
    const now_ = index.entries.find((e) => e.id === id);
    if (!now_ || now_.version !== entry.version) continue;
    const icon = typeof saved.icon === "string" && saved.icon ? saved.icon : now_.icon;
    const updated: ChatEntry =
      now_.pending === entry.pending
        ? {
            id,
            title: now_.title,
            ...(icon ? { icon } : {}),
            version,
            ...(typeof saved.closedAt === "number" ? { closedAt: saved.closedAt } : {}),
          }
        : { ...now_, version };
    quietly(() => writeIndex(owner, projectId, { ...index, entries: index.entries.map((e) => (e.id === id ? updated : e)) }));
    anything = true;
  }

  const known = new Set(readIndex(owner, projectId).entries.map((e) => e.id));
  for (const server of remote.values()) if (!known.has(server.id)) anything = (await download(null, server)) || anything;
  return anything;
}

// ---- passes ----

export interface PassSources {
  owner: () => string | null;
  request: ChatRequest;
  // The open project (null on the start screen) and the listed projects.
  current: () => string | null;
  listed: () => readonly { id: string; cardCount: number }[];
  // The project of the running assistant turn, if any.
  running: () => string | null;
  starting: () => boolean;
  // Told after a pass that changed anything, with the projects it changed.
  changed: (projectIds: string[]) => void;
}

// Projects whose removal is being asked of the service: never synchronised meanwhile.
const removing = new Set<string>();
// The synchronisation of a project now running; its removal at the service waits for it, or an
// upload landing afterwards would leave a chat of the removed project there.
const syncing = new Map<string, Promise<unknown>>();

// The projects a pass covers: the open one, every listed one whose chats wait for upload, and
// every listed one without cards whose chats have no title yet; never the running turn's
// project nor one being removed.
export function passProjects(owner: string, sources: Pick<PassSources, "current" | "listed" | "running">): string[] {
  const out: string[] = [];
  const add = (id: string | null) => {
    if (id !== null && !out.includes(id) && id !== sources.running() && !removing.has(id)) out.push(id);
  };
  add(sources.current());
  for (const project of sources.listed()) {
    const untitled = project.cardCount === 0 && readIndex(owner, project.id).entries.every((e) => e.title === "");
    if (waitingForUpload(owner, project.id) || untitled) add(project.id);
  }
  return out;
}

export class ChatSyncRunner {
  #sources: PassSources;
  #running = false;
  #timer: ReturnType<typeof setTimeout> | null = null;

  constructor(sources: PassSources) {
    this.#sources = sources;
  }

  get running(): boolean {
    return this.#running;
  }

  // One pass over the covered projects, unless signed out, starting or a pass is running. A
  // failure ends the pass silently.
  async pass(): Promise<boolean> {
    const owner = this.#sources.owner();
    if (owner === null || this.#running || this.#sources.starting()) return false;
    this.#running = true;
    const changed: string[] = [];
    let projectId: string | null = null;
    try {
      for (const id of passProjects(owner, this.#sources)) {
        projectId = id;
        // A turn that starts on the project, or its removal, abandons the project's steps.
        const current = () => this.#sources.owner() === owner && this.#sources.running() !== id && !removing.has(id);
        if (!current()) continue;
        const step = syncProjectChats({ owner, request: this.#sources.request, current }, id);
        syncing.set(id, step);
        try {
          if (await step) changed.push(id);
        } finally {
          syncing.delete(id);
        }
      }
    } catch {
      // Retried by the next pass; the project may have changed before the failure.
      if (projectId !== null) changed.push(projectId);
    } finally {
      this.#running = false;
    }
    if (changed.length && this.#sources.owner() === owner) this.#sources.changed(changed);
    return changed.length > 0;
  }

  // A pass 350 ms after the latest change of the store.
  storeChanged(): void {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = setTimeout(() => {
      this.#timer = null;
      void this.pass();
    }, CHANGE_DELAY_MS);
  }

  stop(): void {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
  }
}

// Clears a removed project's chats; signed in, the service is asked to remove them too, and the
// project is not synchronised while that request runs. The request's failure is the caller's.
export async function clearProjectChats(owner: string | null, projectId: string, request: ChatRequest): Promise<void> {
  clearLocalChats(owner, projectId);
  if (owner === null) return;
  removing.add(projectId);
  try {
    await syncing.get(projectId)?.catch(() => {});
    await request({ action: "removeProject", accountId: owner, projectId });
  } finally {
    removing.delete(projectId);
  }
}
