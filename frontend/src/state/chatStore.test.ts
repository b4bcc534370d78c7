import { beforeEach, describe, expect, it } from "vitest";
import {
  chatTitle, closeChat, closingTime, forgetMemory, handOverFirstMessage, hasChatWorthKeeping, indexKey, inputKey, limitTranscript, newChat, readDraft, readIndex, readQueue,
  readInput, readTranscript, recentlyClosed, restoreChat, saveTurnTranscript, selectChat, transcriptKey, writeDraft, writeIndex, writeQueue,
  writeTranscript, type ChatMessage,
} from "./chatStore";

// A local storage that can be told to refuse writes.
class TestStorage {
  data = new Map<string, string>();
  refuse = false;
  getItem(k: string) {
    return this.data.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    if (this.refuse) throw new Error("QuotaExceededError");
    this.data.set(k, v);
  }
  removeItem(k: string) {
    if (this.refuse) throw new Error("QuotaExceededError");
    this.data.delete(k);
  }
}

let storage: TestStorage;
beforeEach(() => {
  storage = new TestStorage();
  (globalThis as { localStorage?: unknown }).localStorage = storage;
  forgetMemory();
});

const user = (text: string, extra: Partial<ChatMessage> = {}): ChatMessage => ({ role: "user", text, ...extra });
const answer = (text: string, extra: Partial<ChatMessage> = {}): ChatMessage => ({ role: "assistant", text, ...extra });

describe("the keys", () => {
  it("are the owner's JSON array under the project-chats prefix", () => {
    expect(indexKey(null, "p1")).toBe('pellumbrax.project-chats.["desktop",null,"p1"]');
    expect(transcriptKey("acc", "p1", "c")).toBe('pellumbrax.project-chats.["desktop","acc","p1"].c');
    expect(inputKey(null, null, "c")).toBe('pellumbrax.project-chats.["desktop",null,null].input.c');
  });
});

describe("the transcript after a turn", () => {
  it("keeps 100 messages; an unanswered user message that fell outside takes the first place", () => {
    const messages: ChatMessage[] = [user("the question", { id: "q" })];
    for (let i = 0; i < 149; i++) messages.push(answer(`partial ${i}`, { interrupted: true }));
    const kept = limitTranscript(messages);
    expect(kept).toHaveLength(100);
    expect(kept[0].id).toBe("q");
    expect(kept[99].text).toBe("partial 148");
    const answered = [...messages, answer("done")];
    expect(limitTranscript(answered)[0].text).toBe("partial 50");
  });

  it("keeps tool events within 100,000 characters counted from the newest message back", () => {
    const big = (id: string) => ({ id, name: "read_cards", arguments: "x".repeat(30_000), failed: false });
    const messages = [answer("a", { tools: [big("1"), big("2")] }), answer("b", { tools: [big("3"), big("4"), big("5")] })];
    const kept = limitTranscript(messages);
    expect(kept[1].tools!.map((t) => t.id)).toEqual(["3", "4", "5"]);
    expect(kept[0].tools).toBeUndefined();
  });

  it("stores the transcript, titles the chat from the first user message and marks it pending", () => {
    const index = readIndex(null, "p1");
    expect(index).toEqual({ active: "initial", entries: [{ id: "initial", title: "" }] });
    expect(storage.data.has(indexKey(null, "p1"))).toBe(false);
    expect(saveTurnTranscript(null, "p1", "initial", [user("  First line\nsecond"), answer("ok")], "database")).toBe(true);
    const stored = JSON.parse(storage.data.get(indexKey(null, "p1"))!);
    expect(stored.active).toBe("initial");
    expect(stored.entries[0]).toMatchObject({ id: "initial", title: "First line", icon: "database" });
    expect(stored.entries[0].pending).toMatch(/^[0-9a-f-]{36}$/);
    expect(readTranscript(null, "p1", "initial").map((m) => m.text)).toEqual(["  First line\nsecond", "ok"]);
    expect(saveTurnTranscript(null, "p1", "nope", [user("x")])).toBe(false);
    expect(saveTurnTranscript(null, "p1", "initial", [])).toBe(false);
  });

  it("keeps a refused write in memory for the session and reports the failure", () => {
    storage.refuse = true;
    expect(writeTranscript(null, "p1", "initial", [user("kept")])).toBe(false);
    expect(readTranscript(null, "p1", "initial")[0].text).toBe("kept");
    storage.refuse = false;
    expect(writeTranscript(null, "p1", "initial", [user("stored")])).toBe(true);
    forgetMemory();
    expect(readTranscript(null, "p1", "initial")[0].text).toBe("stored");
  });

  it("titles a chat with at most 100 characters of the first user line", () => {
    expect(chatTitle([answer("x"), user(`  ${"é".repeat(150)}  `)])).toHaveLength(100);
  });
});

describe("drafts and queues", () => {
  it("keeps the queue without messages already sent and removes a sent draft; a refused queue write keeps the old one", () => {
    writeIndex(null, "p1", readIndex(null, "p1"));
    writeDraft(null, "p1", "initial", "hello");
    expect(readDraft(null, "p1", "initial")).toBe("hello");
    expect(writeQueue(null, "p1", "initial", [{ id: "a", view: "reading", text: "hello" }, { id: "b", view: "scheme", text: "x" }], "hello")).toBe(true);
    expect(readDraft(null, "p1", "initial")).toBe("");
    // A reading pane's draft is removed under its own field, the composer's left alone.
    writeDraft(null, "p1", "initial", "why?", "reading:store");
    writeDraft(null, "p1", "initial", "why?");
    writeQueue(null, "p1", "initial", readQueue(null, "p1", "initial"), "why?", "reading:store");
    expect([readDraft(null, "p1", "initial", "reading:store"), readDraft(null, "p1", "initial")]).toEqual(["", "why?"]);
    writeDraft(null, "p1", "initial", "");
    writeTranscript(null, "p1", "initial", [user("hello", { id: "a" })]);
    expect(readQueue(null, "p1", "initial").map((q) => q.id)).toEqual(["b"]);
    // Text typed after the message was sent stays.
    writeDraft(null, "p1", "initial", "typed afterwards");
    writeQueue(null, "p1", "initial", readQueue(null, "p1", "initial"), "hello");
    expect(readDraft(null, "p1", "initial")).toBe("typed afterwards");
    writeDraft(null, "p1", "initial", "");
    storage.refuse = true;
    expect(writeQueue(null, "p1", "initial", [])).toBe(false);
    expect(readQueue(null, "p1", "initial").map((q) => q.id)).toEqual(["b"]);
    storage.refuse = false;
    writeQueue(null, "p1", "initial", []);
    expect(storage.data.has(inputKey(null, "p1", "initial"))).toBe(false);
  });
});

describe("tabs", () => {
  it("closing the last open tab creates a new empty chat; an empty chat leaves nothing to restore", () => {
    const index = closeChat(null, "p1", "initial");
    expect(index.entries).toHaveLength(1);
    expect(index.entries[0].id).not.toBe("initial");
    expect(index.active).toBe(index.entries[0].id);
    expect(recentlyClosed(null, "p1")).toEqual([]);
  });

  it("a chat with messages is kept restorable for three days, newest first, and restored as active", () => {
    writeIndex(null, "p1", readIndex(null, "p1"));
    const second = newChat(null, "p1");
    const third = newChat(null, "p1");
    writeTranscript(null, "p1", "initial", [user("one")]);
    writeTranscript(null, "p1", second, [user("two")]);
    selectChat(null, "p1", second);
    const now = Date.now();
    closeChat(null, "p1", "initial", now);
    const after = closeChat(null, "p1", second, now);
    expect(after.active).toBe(third);
    const recent = recentlyClosed(null, "p1", now);
    expect(recent.map((e) => e.id)).toEqual([second, "initial"]);
    expect(recent[0].closedAt).toBeGreaterThan(recent[1].closedAt!);
    expect(recent[0]).toMatchObject({ statusChanged: true });
    expect(recentlyClosed(null, "p1", now + 4321 * 60_000)).toEqual([]);
    expect(restoreChat(null, "p1", "initial", now)).toBe(true);
    const restored = readIndex(null, "p1");
    expect(restored.active).toBe("initial");
    expect(restored.entries.find((e) => e.id === "initial")!.closedAt).toBeUndefined();
  });

  it.each([
    ["a middle tab: the next one", "b", "c"],
    ["the last tab: the previous one", "c", "b"],
  ])("closing the active tab activates %s", (_name, closed, activated) => {
    writeIndex(null, "p1", { active: closed, entries: ["a", "b", "c"].map((id) => ({ id, title: id })) });
    expect(closeChat(null, "p1", closed).active).toBe(activated);
    expect(readIndex(null, "p1").active).toBe(activated);
  });

  it("a chat closed exactly three days ago can still be restored, not a millisecond later", () => {
    writeIndex(null, "p1", readIndex(null, "p1"));
    newChat(null, "p1");
    writeTranscript(null, "p1", "initial", [user("one")]);
    const closedAt = closeChat(null, "p1", "initial").entries.find((e) => e.id === "initial")!.closedAt!;
    const threeDays = 3 * 24 * 60 * 60_000;
    expect(restoreChat(null, "p1", "initial", closedAt + threeDays + 1)).toBe(false);
    expect(restoreChat(null, "p1", "initial", closedAt + threeDays)).toBe(true);
    expect(readIndex(null, "p1").active).toBe("initial");
  });

  let month = 0;
  it.each([
    ["an empty first chat", () => {}, false],
    ["an open chat with a title only", () => writeIndex(null, "p1", { active: "initial", entries: [{ id: "initial", title: "Known from the account" }] }), true],
    ["an open chat with a queued message", () => writeQueue(null, "p1", "initial", [{ id: "q", view: "reading", text: "q" }]), true],
    ["a chat with messages closed a day ago", (now: number) => {
      writeTranscript(null, "p1", "initial", [user("one")]);
      closeChat(null, "p1", "initial", now - 24 * 60 * 60_000);
    }, true],
    ["a chat with messages closed four days ago", (now: number) => {
      writeTranscript(null, "p1", "initial", [user("one")]);
      closeChat(null, "p1", "initial", now - 4 * 24 * 60 * 60_000);
    }, false],
  ])("a chat worth keeping in view: %s", (_name, setUp, expected) => {
    // A month after the last case, as closing times only grow within a run.
    const now = Date.now() + ++month * 30 * 24 * 60 * 60_000;
    setUp(now);
    expect(hasChatWorthKeeping(null, "p1", now)).toBe(expected);
  });

  it("two closings in the same millisecond get different times", () => {
    const t = closingTime(5_000_000_000_000);
    expect(closingTime(5_000_000_000_000)).toBe(t + 1);
  });

  it("signed out, an index made from earlier transcripts offers them as legacy chats", () => {
    storage.data.set("pellumbrax.reading-chat.p2", JSON.stringify([user("old question"), answer("old answer")]));
    const index = readIndex(null, "p2");
    expect(index.entries).toEqual([{ id: "legacy-reading", title: "old question" }]);
    expect(readTranscript(null, "p2", "legacy-reading")).toHaveLength(2);
    expect(readIndex("acc", "p2").entries[0].id).toBe("initial");
  });
});

describe("handing the first message over", () => {
  const start = { active: "a", entries: [{ id: "a", title: "" }, { id: "b", title: "" }] };
  const message = { id: "m1", view: "reading" as const, text: "How does it start?" };
  const setUp = () => {
    writeIndex(null, null, start);
    writeDraft(null, null, "a", "  How does it start?  ");
    writeDraft(null, null, "a", "A card question", "reading:x");
    writeDraft(null, null, "b", "Another thought");
  };

  it("copies the index, takes the chats' input records with the message queued, and starts the start screen again", () => {
    setUp();
    expect(handOverFirstMessage(null, "n", message, "  How does it start?  ")).toBe(true);
    expect(readIndex(null, "n")).toEqual(start);
    expect(readInput(null, "n", "a")).toEqual({ drafts: { "reading:x": "A card question" }, queue: [message] });
    expect(readDraft(null, "n", "b")).toBe("Another thought");
    expect(readIndex(null, null)).toEqual({ active: "initial", entries: [{ id: "initial", title: "" }] });
    for (const chat of ["a", "b"]) expect(readInput(null, null, chat)).toEqual({ drafts: {}, queue: [] });
  });

  it("fails, leaving the start screen as it was, when the first record cannot be stored", () => {
    setUp();
    storage.refuse = true;
    expect(handOverFirstMessage(null, "n", message, "  How does it start?  ")).toBe(false);
    storage.refuse = false;
    expect(readQueue(null, "n", "a")).toEqual([]);
    expect(readDraft(null, null, "a")).toBe("  How does it start?  ");
    expect(readDraft(null, null, "b")).toBe("Another thought");
  });
});
