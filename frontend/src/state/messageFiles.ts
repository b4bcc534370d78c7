// The files an assistant turn changed, kept per owner, project and run in the indexed database
// "pellumbrax-message-files"; when it cannot be opened or written they live in memory for the
// session, and reading looks in memory first.

import type { Owner } from "./chatStore";

type Key = [string, string, string];
const memory = new Map<string, unknown[]>();
let opening: Promise<IDBDatabase> | null = null;

function open(): Promise<IDBDatabase> {
  if (!opening) {
    opening = new Promise<IDBDatabase>((resolve, reject) => {
      const request = globalThis.indexedDB.open("pellumbrax-message-files", 1);
      request.onupgradeneeded = () => request.result.createObjectStore("files");
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
      request.onblocked = () => reject(new Error("blocked"));
    });
    // A failed open is forgotten, so that the next use tries again.
    opening.catch(() => (opening = null));
  }
  return opening;
}

function done(request: IDBRequest): Promise<unknown> {
  return new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

export const messageFilesKey = (owner: Owner, projectId: string, runId: string): Key => [owner ?? "", projectId, runId];

// True when the files are on disk, false when only in memory.
export async function putMessageFiles(key: Key, files: unknown[]): Promise<boolean> {
  try {
    const db = await open();
    await done(db.transaction("files", "readwrite").objectStore("files").put(files, key));
    memory.delete(JSON.stringify(key));
    return true;
  } catch {
    memory.set(JSON.stringify(key), files);
    return false;
  }
}

export async function getMessageFiles(key: Key): Promise<unknown[] | null> {
  const held = memory.get(JSON.stringify(key));
  if (held) return held;
  try {
    const db = await open();
    const value = await done(db.transaction("files").objectStore("files").get(key));
    return Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}
