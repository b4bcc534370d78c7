import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { Channel, emit, invoke, listen, NO_SHELL, shell } from "./bridge";

// The shell's injected script, run against a fake page: posted messages are recorded, and the
// test answers them the way the shell does, by calling __reply / __channel / __event.
const bridgeSource = readFileSync(
  fileURLToPath(new URL("../../platform/shell/bridge.js", import.meta.url)),
  "utf8",
);

interface Posted {
  kind: string;
  id: number;
  name: string;
  args: Record<string, unknown>;
}

interface Fetched {
  url: string;
  body: unknown;
}

type Bridge = {
  __reply(id: number, ok: boolean, value: unknown, bytes: boolean): void;
  __channel(id: number, message: unknown): void;
  __event(event: string, payload: unknown): void;
};

let posted: Posted[];
let fetched: Fetched[];
let fetchStatus: number;
let page: Record<string, unknown>;
const g = globalThis as Record<string, unknown>;

function installShell() {
  posted = [];
  fetched = [];
  fetchStatus = 200;
  page = {
    webkit: {
      messageHandlers: { pellumbrax: { postMessage: (text: string) => posted.push(JSON.parse(text)) } },
    },
  };
  g.fetch = (url: string, init: { body: unknown }) => {
    fetched.push({ url, body: init.body });
    return Promise.resolve({ ok: fetchStatus < 400, status: fetchStatus });
  };
  delete g.__PELLUMBRAX__;
  // The script fixes __PELLUMBRAX__ on its window for good: each test gets a window of its own.
  new Function("window", bridgeSource)(page);
  g.__PELLUMBRAX__ = page.__PELLUMBRAX__;
}

const shellSide = () => g.__PELLUMBRAX__ as unknown as Bridge;
const tick = () => new Promise((r) => setTimeout(r, 0));

describe("without the shell", () => {
  beforeEach(() => {
    delete g.__PELLUMBRAX__;
  });

  it("rejects calls with a plain string and listens to nothing", async () => {
    await expect(invoke("list_projects")).rejects.toBe(NO_SHELL);
    await expect(emit("x")).rejects.toBe(NO_SHELL);
    expect(() => new Channel()).toThrow();
    expect(typeof listen("x", () => {})).toBe("function");
  });
});

describe("the bridge", () => {
  beforeEach(installShell);
  afterEach(() => {
    delete g.__PELLUMBRAX__;
  });

  it("sends a command with its arguments and resolves with the result", async () => {
    const result = invoke<{ id: string }[]>("list_projects", { language: "en" });
    expect(posted).toEqual([{ kind: "invoke", id: 1, name: "list_projects", args: { language: "en" } }]);
    shellSide().__reply(1, true, [{ id: "p1" }], false);
    await expect(result).resolves.toEqual([{ id: "p1" }]);
  });

  it("rejects with the shell's error string exactly", async () => {
    const result = invoke("Ask ");
    shellSide().__reply(posted[0].id, false, "Command Ask  not found", false);
    await expect(result).rejects.toBe("Command Ask  not found");
  });

  it("answers each call once, by id, whatever the order", async () => {
    const a = invoke("a");
    const b = invoke("b");
    shellSide().__reply(posted[1].id, true, "B", false);
    shellSide().__reply(posted[0].id, true, "A", false);
    shellSide().__reply(posted[0].id, false, "again", false); // a late duplicate is ignored
    shellSide().__reply(999, true, "nobody", false);
    await expect(a).resolves.toBe("A");
    await expect(b).resolves.toBe("B");
  });

  it("delivers channel messages in order while the call runs, then forgets the channel", async () => {
    const seen: unknown[] = [];
    const progress = new Channel<{ percent: number }>((m) => seen.push(m.percent));
    const result = invoke("regenerate", { id: "p", cardId: "c", onProgress: progress });
    const args = posted[0].args as { onProgress: { __pellumbraxChannel: number } };
    expect(args.onProgress).toEqual({ __pellumbraxChannel: progress.id });
    shellSide().__channel(progress.id, { percent: 10 });
    shellSide().__channel(progress.id, { percent: 60 });
    shellSide().__reply(posted[0].id, true, null, false);
    shellSide().__channel(progress.id, { percent: 99 });
    await expect(result).resolves.toBeNull();
    expect(seen).toEqual([10, 60]);
  });

  it("sends raw bytes by POST and decodes a bytes result", async () => {
    const payload = new Uint8Array([137, 80, 78, 71]);
    const result = invoke("upload_chat_background", payload);
    expect(posted).toEqual([]);
    expect(fetched).toHaveLength(1);
    const url = new URL(fetched[0].url, "pellumbrax://localhost");
    expect(url.pathname).toBe("/__ipc");
    expect(JSON.parse(url.searchParams.get("m")!)).toEqual({
      kind: "invoke",
      id: 1,
      name: "upload_chat_background",
      args: {},
    });
    expect(fetched[0].body).toBe(payload);
    shellSide().__reply(1, true, "iVBORw==", true);
    await expect(result).resolves.toEqual(new Uint8Array([137, 80, 78, 71]));
  });

  it("rejects a bytes call whose POST fails", async () => {
    fetchStatus = 500;
    const result = invoke("upload_chat_background", new Uint8Array([1]));
    await expect(result).rejects.toBe("IPC request failed: 500");
  });

  it("passes a shell operation's options beside its bytes", async () => {
    const done = shell("fs.write_file", new Uint8Array([1, 2]), { path: "/tmp/doc.pdf" });
    const meta = JSON.parse(new URL(fetched[0].url, "pellumbrax://localhost").searchParams.get("m")!);
    expect(meta).toEqual({ kind: "shell", id: 1, name: "fs.write_file", args: { path: "/tmp/doc.pdf" } });
    shellSide().__reply(1, true, null, false);
    await expect(done).resolves.toBeNull();
  });

  it("hands global events to listeners until they stop listening", async () => {
    const got: unknown[] = [];
    const stop = listen("pellumbrax-import", (p) => got.push(p));
    shellSide().__event("pellumbrax-import", { ok: 1 });
    shellSide().__event("pellumbrax-browser-sign-in", { other: true });
    stop();
    shellSide().__event("pellumbrax-import", { ok: 2 });
    expect(got).toEqual([{ ok: 1 }]);
    const sent = emit("pellumbrax-test", { n: 1 });
    expect(posted[0]).toEqual({
      kind: "shell",
      id: 1,
      name: "event.emit",
      args: { event: "pellumbrax-test", payload: { n: 1 } },
    });
    shellSide().__reply(1, true, null, false);
    await sent;
    await tick();
  });

  it("cannot be replaced by the page", () => {
    const api = page.__PELLUMBRAX__;
    expect(() => {
      "use strict";
      page.__PELLUMBRAX__ = {};
    }).toThrow();
    expect(page.__PELLUMBRAX__).toBe(api);
  });

  it("turns a failure to post into a rejection", async () => {
    page.webkit = { messageHandlers: {} };
    await expect(invoke("list_projects")).rejects.toMatch(/./);
  });
});
