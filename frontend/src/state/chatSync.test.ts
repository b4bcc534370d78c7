import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bridgeTransport, CommandClient } from "../api/client";
import { FakeBridge, type RecordedCall } from "../api/fake";
import {
  forgetMemory, indexKey, readIndex, readInput, readTranscript, saveTurnTranscript, writeDraft, writeIndex, writeTranscript,
  type ChatEntry, type ChatMessage,
} from "./chatStore";
import {
  ChatSyncRunner, clearProjectChats, cutForUpload, foundIn, passProjects, syncProjectChats, UPLOAD_LIMIT, type SyncScope,
} from "./chatSync";

class TestStorage {
  data = new Map<string, string>();
  getItem(k: string) {
    return this.data.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.data.set(k, v);
  }
  removeItem(k: string) {
    this.data.delete(k);
  }
}

// The account service's chat store as the interface sees it: list, read, save with versions,
// removeProject; `beforeAnswer` runs while a request is on its way.
interface ServerChat {
  id: string;
  title: string;
  icon: string | null;
  version: number;
  closedAt: number | null;
  messages: ChatMessage[];
}
class ChatService {
  chats = new Map<string, Map<string, ServerChat>>();
  beforeAnswer: ((action: string) => void) | null = null;
  project(id: string) {
    let chats = this.chats.get(id);
    if (!chats) this.chats.set(id, (chats = new Map()));
    return chats;
  }
  put(projectId: string, chat: Partial<ServerChat> & { id: string }) {
    this.project(projectId).set(chat.id, { title: "", icon: null, version: 1, closedAt: null, messages: [], ...chat });
  }
  answer = (call: RecordedCall): unknown => {
    const r = call.args.request as Record<string, unknown>;
    this.beforeAnswer?.(r.action as string);
    const chats = this.project(r.projectId as string);
    switch (r.action) {
      case "list":
        return [...chats.values()].map(({ messages: _m, ...head }) => head);
      case "read": {
        const chat = chats.get(r.id as string);
        if (!chat) throw "CHAT_NOT_FOUND";
        return chat;
      }
      case "save": {
        const old = chats.get(r.id as string);
        if ((old?.version ?? 0) !== r.version) throw "CHAT_VERSION_CONFLICT";
        const chat = {
          id: r.id as string, title: r.title as string, icon: r.icon as string | null, version: (old?.version ?? 0) + 1,
          closedAt: r.closedAt as number | null, messages: r.messages as ChatMessage[],
        };
        chats.set(chat.id, chat);
        return { icon: chat.icon, version: chat.version, closedAt: chat.closedAt };
      }
      case "removeProject":
        chats.clear();
        return null;
    }
    throw "INVALID_FORM";
  };
}

const OWNER = "u1";
const user = (text: string, id?: string): ChatMessage => ({ role: "user", text, ...(id ? { id } : {}) });
const answer = (text: string): ChatMessage => ({ role: "assistant", text });

let fake: FakeBridge;
let service: ChatService;
let client: CommandClient;
let owner: string | null;
let storage: TestStorage;

beforeEach(() => {
  storage = new TestStorage();
  (globalThis as { localStorage?: unknown }).localStorage = storage;
  forgetMemory();
  service = new ChatService();
  fake = new FakeBridge().install();
  fake.answer("project_chat_request", service.answer);
  client = new CommandClient({ transport: bridgeTransport, language: () => "en", text: (key) => key });
  owner = OWNER;
});
afterEach(() => {
  fake.uninstall();
  vi.useRealTimers();
});

const scope = (): SyncScope => ({ owner: OWNER, request: (r) => client.projectChat(r), current: () => owner === OWNER });
const requests = () => fake.callsOf("project_chat_request").map((c) => c.args.request as Record<string, unknown>);
const actions = () => requests().map((r) => `${r.action}${r.id ? ` ${r.id}` : ""} ${r.projectId}`);
const setIndex = (projectId: string, entries: ChatEntry[], active = entries[0].id) => writeIndex(OWNER, projectId, { active, entries });
const entries = (projectId: string) => readIndex(OWNER, projectId).entries;

describe("the upload cut", () => {
  // Each message's JSON text in UTF-8 bytes plus one; "я" takes two bytes.
  const sized = (bytes: number, letter = "a") => {
    const overhead = JSON.stringify(user("")).length + 1;
    return user(letter.repeat((bytes - overhead) / new TextEncoder().encode(letter).length));
  };
  it.each([
    ["exactly the limit", [sized(UPLOAD_LIMIT - 1000), sized(1000)], 2],
    ["one byte over drops the oldest", [sized(UPLOAD_LIMIT - 999), sized(1000)], 1],
    ["bytes, not code units", [sized(UPLOAD_LIMIT - 1000 + 2, "я"), sized(1000)], 1],
    ["a newest message over the limit alone", [sized(100), sized(UPLOAD_LIMIT + 2)], 0],
  ])("%s", (_name, messages, kept) => {
    const cut = cutForUpload(messages);
    expect(cut.length).toBe(kept);
    expect(cut).toEqual(messages.slice(messages.length - kept));
  });

  it("uploads only the newest 11 MiB of a long transcript", async () => {
    const big = (n: number) => user(`${n}`.padEnd(3 * 1024 * 1024, "x"));
    setIndex("p", [{ id: "c1", title: "Big", pending: "x" }]);
    writeTranscript(OWNER, "p", "c1", [big(1), big(2), big(3), big(4), big(5)]);
    await syncProjectChats(scope(), "p");
    const saved = requests().find((r) => r.action === "save")!;
    expect((saved.messages as ChatMessage[]).map((m) => m.text.slice(0, 1))).toEqual(["3", "4", "5"]);
  });
});

describe("a synchronisation pass of one project", () => {
  it("uploads a changed chat and takes the service's version", async () => {
    setIndex("p", [{ id: "c1", title: "Hello", icon: "book", pending: "x" }]);
    writeTranscript(OWNER, "p", "c1", [user("Hello"), answer("Hi")]);
    expect(await syncProjectChats(scope(), "p")).toBe(true);
    expect(requests()[1]).toEqual({
      action: "save", accountId: OWNER, projectId: "p", id: "c1", title: "Hello", icon: "book", version: 0, closedAt: null,
      messages: [user("Hello"), answer("Hi")],
    });
    expect(entries("p")).toEqual([{ id: "c1", title: "Hello", icon: "book", version: 1 }]);
    // Nothing left to do the next time.
    expect(await syncProjectChats(scope(), "p")).toBe(false);
    expect(actions().slice(2)).toEqual(["list p"]);
  });

  it("moves conflicting local changes to a new chat with the same title and never overwrites them", async () => {
    service.put("p", { id: "c1", title: "Plan", version: 2, messages: [user("Start", "m1"), answer("Ok"), user("Remote"), answer("R")] });
    setIndex("p", [{ id: "c1", title: "Plan", version: 1, pending: "x" }]);
    writeTranscript(OWNER, "p", "c1", [user("Start", "m1"), answer("Ok"), user("Local"), answer("L")]);
    writeDraft(OWNER, "p", "c1", "unsent");
    expect(await syncProjectChats(scope(), "p")).toBe(true);
    const [kept, copy] = entries("p");
    expect(kept).toEqual({ id: "c1", title: "Plan", version: 2 });
    expect(readTranscript(OWNER, "p", "c1").map((m) => m.text)).toEqual(["Start", "Ok", "Remote", "R"]);
    expect(copy).toMatchObject({ title: "Plan" });
    expect(copy.pending).toBeTruthy();
    expect(copy.version).toBeUndefined();
    expect(readTranscript(OWNER, "p", copy.id).map((m) => m.text)).toEqual(["Start", "Ok", "Local", "L"]);
    expect(readInput(OWNER, "p", copy.id).drafts).toEqual({ composer: "unsent" });
    expect(readInput(OWNER, "p", "c1").drafts).toEqual({});
    expect(readIndex(OWNER, "p").active).toBe(copy.id);
    // The next pass uploads the copy as a chat of its own.
    await syncProjectChats(scope(), "p");
    expect(service.project("p").get(copy.id)?.messages.map((m) => m.text)).toEqual(["Start", "Ok", "Local", "L"]);
  });

  it("takes a newer version without a copy when the local messages are part of it", async () => {
    service.put("p", { id: "c1", title: "Plan", version: 3, icon: "map", messages: [user("A", "m1"), answer("B"), user("C")] });
    setIndex("p", [{ id: "c1", title: "Plan", version: 2, pending: "x" }]);
    writeTranscript(OWNER, "p", "c1", [user("A", "m1"), answer("B")]);
    await syncProjectChats(scope(), "p");
    expect(entries("p")).toEqual([{ id: "c1", title: "Plan", icon: "map", version: 3 }]);
  });

  it("drops the untouched initial chat when a chat downloads", async () => {
    service.put("p", { id: "c9", title: "From the other device", messages: [user("From the other device")] });
    expect(readIndex(OWNER, "p").active).toBe("initial");
    await syncProjectChats(scope(), "p");
    expect(readIndex(OWNER, "p")).toEqual({ active: "c9", entries: [{ id: "c9", title: "From the other device", version: 1 }] });
    expect(readTranscript(OWNER, "p", "c9")).toEqual([user("From the other device")]);
  });

  it("keeps a touched initial chat beside the downloaded one", async () => {
    service.put("p", { id: "c9", title: "Remote", messages: [user("Remote")] });
    writeDraft(OWNER, "p", "initial", "typing");
    await syncProjectChats(scope(), "p");
    expect(readIndex(OWNER, "p")).toEqual({ active: "initial", entries: [{ id: "initial", title: "" }, { id: "c9", title: "Remote", version: 1 }] });
  });

  it.each([
    ["removed elsewhere, unchanged here: gone", { id: "c1", title: "T", version: 4 }, false, false],
    ["removed elsewhere with local changes: moved to a new chat", { id: "c1", title: "T", version: 4, pending: "x" }, false, true],
    ["removed elsewhere with a draft: moved to a new chat", { id: "c1", title: "T", version: 4 }, true, true],
    ["closed more than three days ago, never uploaded: dropped", { id: "c1", title: "T", closedAt: Date.now() - 4321 * 60_000, pending: "x" }, false, false],
  ])("a chat the service lacks: %s", async (_name, entry: ChatEntry, draft, moved) => {
    setIndex("p", [{ id: "open", title: "Other", version: 1 }, entry], "open");
    service.put("p", { id: "open", title: "Other", version: 1 });
    writeTranscript(OWNER, "p", "c1", [user("Mine")]);
    if (draft) writeDraft(OWNER, "p", "c1", "draft");
    await syncProjectChats(scope(), "p");
    const now = entries("p");
    expect(now.some((e) => e.id === "c1")).toBe(false);
    expect(readTranscript(OWNER, "p", "c1")).toEqual([]);
    expect(now.length).toBe(moved ? 2 : 1);
    if (moved) {
      expect(now[1]).toMatchObject({ title: "T" });
      expect(readTranscript(OWNER, "p", now[1].id)).toEqual([user("Mine")]);
    }
  });

  it("lets a turn that changed the chat during the download win", async () => {
    service.put("p", { id: "c1", title: "Plan", version: 2, messages: [user("Remote")] });
    setIndex("p", [{ id: "c1", title: "Plan", version: 1 }]);
    writeTranscript(OWNER, "p", "c1", [user("Old")]);
    service.beforeAnswer = (action) => {
      if (action === "read") saveTurnTranscript(OWNER, "p", "c1", [user("Old"), answer("Fresh")]);
    };
    await syncProjectChats(scope(), "p");
    expect(readTranscript(OWNER, "p", "c1").map((m) => m.text)).toEqual(["Old", "Fresh"]);
    expect(entries("p")[0].version).toBe(1);
    expect(entries("p")[0].pending).toBeTruthy();
  });

  it("keeps a chat pending when it changed while its upload ran", async () => {
    setIndex("p", [{ id: "c1", title: "Plan", pending: "first" }]);
    writeTranscript(OWNER, "p", "c1", [user("One")]);
    service.beforeAnswer = (action) => {
      if (action === "save") saveTurnTranscript(OWNER, "p", "c1", [user("One"), answer("Two")]);
    };
    await syncProjectChats(scope(), "p");
    const [entry] = entries("p");
    expect(entry.version).toBe(1);
    expect(entry.pending).toBeTruthy();
    expect(entry.pending).not.toBe("first");
  });

  it("changes nothing on a refused save and stops when the account changes", async () => {
    service.put("p", { id: "c1", title: "Plan", version: 5 });
    fake.answer("project_chat_request", (call) => {
      const r = call.args.request as Record<string, unknown>;
      if (r.action === "list") return [{ id: "c1", title: "Plan", icon: null, version: 1, closedAt: null }];
      return service.answer(call);
    });
    setIndex("p", [{ id: "c1", title: "Plan", version: 1, pending: "x" }]);
    writeTranscript(OWNER, "p", "c1", [user("Mine")]);
    expect(await syncProjectChats(scope(), "p")).toBe(false);
    expect(entries("p")).toEqual([{ id: "c1", title: "Plan", version: 1, pending: "x" }]);

    fake.answer("project_chat_request", service.answer);
    service.put("p", { id: "c2", title: "New", messages: [user("New")] });
    service.beforeAnswer = () => (owner = "u2");
    await expect(syncProjectChats(scope(), "p")).rejects.toThrow();
    expect(entries("p").map((e) => e.id)).toEqual(["c1"]);
  });
});

describe("the passes", () => {
  const sources = (running: string | null, listed: { id: string; cardCount: number }[] = []) => ({
    owner: () => owner,
    request: (r: Record<string, unknown>) => client.projectChat(r),
    current: () => "open",
    listed: () => listed,
    running: () => running,
    starting: () => false,
    changed: vi.fn(),
  });

  it("covers the open project, projects waiting for upload and empty untitled ones, never the running turn's", () => {
    setIndex("waiting", [{ id: "c", title: "", pending: "x" }]);
    setIndex("titled", [{ id: "c", title: "Never uploaded" }]);
    setIndex("synced", [{ id: "c", title: "Done", version: 2 }]);
    setIndex("busy", [{ id: "c", title: "", pending: "x" }]);
    const listed = ["waiting", "titled", "synced", "busy", "empty", "open"].map((id) => ({ id, cardCount: id === "empty" ? 0 : 3 }));
    expect(passProjects(OWNER, sources("busy", listed))).toEqual(["open", "waiting", "titled", "empty"]);
  });

  it("skips the running turn's project in a pass", async () => {
    for (const p of ["open", "busy"]) {
      setIndex(p, [{ id: "c", title: "T", pending: "x" }]);
      writeTranscript(OWNER, p, "c", [user("T")]);
    }
    const s = sources("busy", [{ id: "busy", cardCount: 2 }]);
    expect(await new ChatSyncRunner(s).pass()).toBe(true);
    expect(new Set(requests().map((r) => r.projectId))).toEqual(new Set(["open"]));
    expect(entries("busy")[0].pending).toBe("x");
    expect(s.changed).toHaveBeenCalledWith(["open"]);
  });

  it("starts one pass 350 ms after the latest store change, and only one at a time", async () => {
    vi.useFakeTimers();
    const runner = new ChatSyncRunner(sources(null));
    runner.storeChanged();
    await vi.advanceTimersByTimeAsync(200);
    runner.storeChanged();
    await vi.advanceTimersByTimeAsync(349);
    expect(requests()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(actions()).toEqual(["list open"]);

    let release = () => {};
    fake.answer("project_chat_request", () => new Promise((resolve) => (release = () => resolve([]))));
    const first = runner.pass();
    expect(await runner.pass()).toBe(false);
    release();
    await first;
    expect(actions()).toEqual(["list open", "list open"]);
  });

  it("does nothing signed out", async () => {
    owner = null;
    expect(await new ChatSyncRunner(sources(null)).pass()).toBe(false);
    expect(requests()).toEqual([]);
  });
});

describe("clearing a removed project's chats", () => {
  it("empties transcripts, deletes input records, resets the index and asks the service", async () => {
    setIndex("p", [{ id: "c1", title: "A", version: 1 }, { id: "c2", title: "B", pending: "x" }]);
    writeTranscript(OWNER, "p", "c1", [user("A")]);
    writeDraft(OWNER, "p", "c2", "draft");
    service.put("p", { id: "c1", title: "A" });
    let synced: string[] | null = null;
    service.beforeAnswer = (action) => {
      // While the removal runs, a pass leaves the project alone.
      if (action === "removeProject") synced = passProjects(OWNER, { current: () => "p", listed: () => [], running: () => null });
    };
    await clearProjectChats(OWNER, "p", (r) => client.projectChat(r));
    expect(synced).toEqual([]);
    expect(requests()).toEqual([{ action: "removeProject", accountId: OWNER, projectId: "p" }]);
    expect(JSON.parse(storage.getItem(indexKey(OWNER, "p"))!)).toEqual({ active: "initial", entries: [{ id: "initial", title: "" }] });
    expect(readTranscript(OWNER, "p", "c1")).toEqual([]);
    expect(readInput(OWNER, "p", "c2")).toEqual({ drafts: {}, queue: [] });
    expect(service.project("p").size).toBe(0);
  });

  // An upload already on its way would land after the removal and leave the chat at the service.
  it("asks the service only once an upload of the project already running has its answer", async () => {
    setIndex("p", [{ id: "c1", title: "Plan", pending: "x" }]);
    writeTranscript(OWNER, "p", "c1", [user("Plan")]);
    let release = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    fake.answer("project_chat_request", async (call: RecordedCall) => {
      if ((call.args.request as Record<string, unknown>).action === "save") await held;
      return service.answer(call);
    });
    const runner = new ChatSyncRunner({
      owner: () => OWNER, request: (r) => client.projectChat(r), current: () => "p", listed: () => [],
      running: () => null, starting: () => false, changed: () => {},
    });
    const pass = runner.pass();
    await vi.waitFor(() => expect(actions()).toEqual(["list p", "save c1 p"]));
    const removal = clearProjectChats(OWNER, "p", (r) => client.projectChat(r));
    await new Promise((r) => setTimeout(r, 20));
    expect(actions()).toEqual(["list p", "save c1 p"]);
    release();
    await removal;
    await pass;
    expect(actions()).toEqual(["list p", "save c1 p", "removeProject p"]);
    expect(service.project("p").size).toBe(0);
  });

  it("signed out asks nothing", async () => {
    writeTranscript(null, "p", "initial", [user("A")]);
    await clearProjectChats(null, "p", (r) => client.projectChat(r));
    expect(requests()).toEqual([]);
    expect(readTranscript(null, "p", "initial")).toEqual([]);
  });
});

describe("finding the local messages in a downloaded chat", () => {
  it.each([
    ["empty", [], [user("x")], true],
    ["an unbroken run", [user("b"), answer("c")], [user("a"), user("b"), answer("c")], true],
    ["a broken run", [user("a"), answer("c")], [user("a"), user("b"), answer("c")], false],
    ["another id", [user("a", "1")], [user("a", "2")], false],
    ["an id on one side only", [user("a", "1")], [user("a")], true],
    ["another role", [answer("a")], [user("a")], false],
  ])("%s", (_name, local, remote, found) => expect(foundIn(local, remote)).toBe(found));
});
