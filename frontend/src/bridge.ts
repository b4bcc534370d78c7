// The interface's side of the shell: commands by name, per-call channels and global events,
// over the bridge the shell injects as window.__PELLUMBRAX__.

export type Payload = Record<string, unknown> | Uint8Array;

interface ShellBridge {
  invoke(name: string, payload?: Payload): Promise<unknown>;
  shell(operation: string, payload?: Payload, args?: Record<string, unknown>): Promise<unknown>;
  channel(callback: (message: unknown) => void): number;
  listen(event: string, callback: (payload: unknown) => void): () => void;
  emit(event: string, payload?: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    __PELLUMBRAX__?: ShellBridge;
  }
}

export const NO_SHELL = "the application shell is not available";

function bridge(): ShellBridge | undefined {
  return (globalThis as { __PELLUMBRAX__?: ShellBridge }).__PELLUMBRAX__;
}

// A rejection always reaches the caller as a plain string.
function asText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

async function call(
  kind: "invoke" | "shell",
  name: string,
  payload: Payload | undefined,
  args?: Record<string, unknown>,
): Promise<unknown> {
  const b = bridge();
  if (!b) throw NO_SHELL;
  try {
    return await (kind === "invoke" ? b.invoke(name, payload ?? {}) : b.shell(name, payload ?? {}, args));
  } catch (error) {
    throw asText(error);
  }
}

// Calls a command of the back end; resolves with its JSON result (or bytes), rejects with its
// error text.
export function invoke<T = unknown>(name: string, payload?: Payload): Promise<T> {
  return call("invoke", name, payload) as Promise<T>;
}

// Calls one of the shell's own operations (dialogs, files, window); with a bytes payload, `args`
// carries the operation's options (the path of "fs.write_file").
export function shell<T = unknown>(
  operation: string,
  payload?: Payload,
  args?: Record<string, unknown>,
): Promise<T> {
  return call("shell", operation, payload, args) as Promise<T>;
}

// A per-call channel: pass it as an argument; its messages arrive in order while the call runs.
export class Channel<T = unknown> {
  onmessage: (message: T) => void = () => {};
  readonly id: number;

  constructor(onmessage?: (message: T) => void) {
    if (onmessage) this.onmessage = onmessage;
    const b = bridge();
    if (!b) throw NO_SHELL;
    this.id = b.channel((message) => this.onmessage(message as T));
  }

  toJSON(): { __pellumbraxChannel: number } {
    return { __pellumbraxChannel: this.id };
  }
}

// Hears a global event of the back end; returns the function that stops listening.
export function listen<T = unknown>(event: string, callback: (payload: T) => void): () => void {
  const b = bridge();
  if (!b) return () => {};
  return b.listen(event, (payload) => callback(payload as T));
}

export function emit(event: string, payload?: unknown): Promise<unknown> {
  const b = bridge();
  if (!b) return Promise.reject(NO_SHELL);
  return b.emit(event, payload ?? null);
}
