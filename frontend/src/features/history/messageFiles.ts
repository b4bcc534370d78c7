// The files an assistant turn changed, kept in the web view's indexed database per owner,
// project and run. The database is opened once; a failed open is forgotten so that the next
// use tries again.

export interface FileChange {
  folderId: string;
  folderName: string;
  path: string;
  before: string;
  after: string;
}

const DATABASE = "pellumbrax-message-files";
const STORE = "files";

let opening: Promise<IDBDatabase> | null = null;

function database(): Promise<IDBDatabase> {
  if (!opening) {
    opening = new Promise<IDBDatabase>((resolve, reject) => {
      const request = indexedDB.open(DATABASE, 1);
      request.onupgradeneeded = () => {
        if (!request.result.objectStoreNames.contains(STORE)) request.result.createObjectStore(STORE);
      };
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error ?? new Error("indexed database unavailable"));
    });
    opening.catch(() => (opening = null));
  }
  return opening;
}

const fileChange = (v: unknown): v is FileChange => {
  const f = v as Record<string, unknown> | null;
  return !!f && ["folderId", "folderName", "path", "before", "after"].every((k) => typeof f[k] === "string");
};

// The files of runs the database could not keep, until the application closes.
const memory = new Map<string, unknown[]>();
const memoryKey = (owner: string | null, projectId: string, runId: string) => JSON.stringify([owner ?? "", projectId, runId]);

// Keeps a run's files; true when they are in the database, false when only in memory.
export async function putMessageFiles(owner: string | null, projectId: string, runId: string, files: unknown[]): Promise<boolean> {
  const key = memoryKey(owner, projectId, runId);
  try {
    const db = await database();
    await new Promise<void>((resolve, reject) => {
      const request = db.transaction(STORE, "readwrite").objectStore(STORE).put(files, [owner ?? "", projectId, runId]);
      request.onsuccess = () => resolve();
      request.onerror = () => reject(request.error ?? new Error("indexed database write failed"));
    });
    memory.delete(key);
    return true;
  } catch {
    memory.set(key, files);
    return false;
  }
}

// The stored file changes of a run, or null when nothing is kept for it; memory first.
export async function readMessageFiles(owner: string | null, projectId: string, runId: string): Promise<FileChange[] | null> {
  const held = memory.get(memoryKey(owner, projectId, runId));
  if (held) return held.filter(fileChange);
  const db = await database();
  return new Promise((resolve, reject) => {
    const request = db.transaction(STORE, "readonly").objectStore(STORE).get([owner ?? "", projectId, runId]);
    request.onsuccess = () => resolve(Array.isArray(request.result) ? request.result.filter(fileChange) : null);
    request.onerror = () => reject(request.error ?? new Error("indexed database read failed"));
  });
}

// Deletes every run's files of a project (a removed project's), in memory and in the database.
export async function deleteMessageFiles(owner: string | null, projectId: string): Promise<void> {
  for (const key of Array.from(memory.keys())) {
    const [o, p] = JSON.parse(key) as [string, string];
    if (o === (owner ?? "") && p === projectId) memory.delete(key);
  }
  const db = await database();
  await new Promise<void>((resolve, reject) => {
    // Keys are [owner, project, run]: every run of the project lies between these two bounds.
    const range = IDBKeyRange.bound([owner ?? "", projectId], [owner ?? "", projectId, []]);
    const request = db.transaction(STORE, "readwrite").objectStore(STORE).delete(range);
    request.onsuccess = () => resolve();
    request.onerror = () => reject(request.error ?? new Error("indexed database delete failed"));
  });
}
