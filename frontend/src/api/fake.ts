// A recording stand-in for the shell's bridge, for tests: it speaks what the injected bridge
// speaks (window.__PELLUMBRAX__), records every call with its arguments as the shell would
// receive them, answers by command name, feeds channels and raises global events.

import type { Payload } from "../bridge";

const CHANNEL = "__pellumbraxChannel";

export interface RecordedCall {
  kind: "invoke" | "shell";
  name: string;
  // The arguments as JSON, as the shell receives them: a channel argument reads
  // { __pellumbraxChannel: <id> }.
  args: Record<string, unknown>;
  // The raw body of a bytes call.
  bytes?: Uint8Array;
  // Feeds the channel passed under `key` (nothing when that channel is closed or absent).
  send(key: string, message: unknown): void;
}

export type Answer = unknown | ((call: RecordedCall) => unknown | Promise<unknown>);

interface Pending {
  channels: number[];
}

export class FakeBridge {
  readonly calls: RecordedCall[] = [];
  readonly #answers = new Map<string, Answer>();
  readonly #failures = new Map<string, string>();
  readonly #channels = new Map<number, (message: unknown) => void>();
  readonly #listeners = new Map<string, Set<(payload: unknown) => void>>();
  #nextChannel = 1;
  #previous: unknown;
  #installed = false;

  // Answers every later call of `name` (a command, or a shell operation such as "dialog.open")
  // with the value, or with what the function returns for the call.
  answer(name: string, answer: Answer): this {
    this.#failures.delete(name);
    this.#answers.set(name, answer);
    return this;
  }

  // Rejects every later call of `name` with the error string.
  fail(name: string, error: string): this {
    this.#answers.delete(name);
    this.#failures.set(name, error);
    return this;
  }

  // The calls of one command or operation, in order.
  callsOf(name: string): RecordedCall[] {
    return this.calls.filter((c) => c.name === name);
  }

  last(name?: string): RecordedCall | undefined {
    const list = name ? this.callsOf(name) : this.calls;
    return list[list.length - 1];
  }

  // Raises a global event of the back end.
  emitEvent(event: string, payload: unknown): void {
    const set = this.#listeners.get(event);
    if (set) for (const callback of Array.from(set)) callback(payload);
  }

  listenerCount(event: string): number {
    return this.#listeners.get(event)?.size ?? 0;
  }

  // Makes this fake the page's bridge until `uninstall`.
  install(): this {
    const g = globalThis as Record<string, unknown>;
    if (!this.#installed) this.#previous = g.__PELLUMBRAX__;
    g.__PELLUMBRAX__ = this.bridge;
    this.#installed = true;
    return this;
  }

  uninstall(): void {
    const g = globalThis as Record<string, unknown>;
    if (!this.#installed) return;
    if (this.#previous === undefined) delete g.__PELLUMBRAX__;
    else g.__PELLUMBRAX__ = this.#previous;
    this.#installed = false;
  }

  // The bridge object itself, shaped as the one the shell injects.
  readonly bridge = {
    invoke: (name: string, payload?: Payload) => this.#call("invoke", name, payload),
    shell: (operation: string, payload?: Payload, args?: Record<string, unknown>) =>
      this.#call("shell", operation, payload, args),
    channel: (callback: (message: unknown) => void) => {
      const id = this.#nextChannel++;
      this.#channels.set(id, callback);
      return id;
    },
    listen: (event: string, callback: (payload: unknown) => void) => {
      let set = this.#listeners.get(event);
      if (!set) this.#listeners.set(event, (set = new Set()));
      set.add(callback);
      return () => {
        set.delete(callback);
      };
    },
    emit: (event: string, payload?: unknown) =>
      this.#call("shell", "event.emit", { event, payload: payload === undefined ? null : payload }),
  };

  async #call(
    kind: "invoke" | "shell",
    name: string,
    payload: Payload | undefined,
    extra?: Record<string, unknown>,
  ): Promise<unknown> {
    const used: number[] = [];
    let args: Record<string, unknown>;
    let bytes: Uint8Array | undefined;
    if (payload instanceof Uint8Array) {
      bytes = payload;
      args = JSON.parse(JSON.stringify(extra ?? {}));
    } else {
      args = JSON.parse(
        JSON.stringify(payload ?? {}, (_key, value) => {
          if (value && typeof value === "object" && typeof value[CHANNEL] === "number") used.push(value[CHANNEL]);
          return value;
        }),
      );
    }
    const pending: Pending = { channels: used };
    const call: RecordedCall = {
      kind,
      name,
      args,
      bytes,
      send: (key, message) => {
        const ref = args[key] as { [CHANNEL]?: number } | undefined;
        const id = ref?.[CHANNEL];
        if (typeof id !== "number" || !pending.channels.includes(id)) return;
        this.#channels.get(id)?.(message);
      },
    };
    this.calls.push(call);
    try {
      const failure = this.#failures.get(name);
      if (failure !== undefined) throw failure;
      const answer = this.#answers.get(name);
      const value = typeof answer === "function" ? await (answer as (c: RecordedCall) => unknown)(call) : answer;
      return value === undefined ? null : value;
    } finally {
      // The shell forgets a call's channels once the call is answered.
      for (const id of used) this.#channels.delete(id);
      pending.channels = [];
    }
  }
}
