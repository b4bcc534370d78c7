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

// The stored file changes of a run, or null when nothing is kept for it.
export async function readMessageFiles(owner: string | null, projectId: string, runId: string): Promise<FileChange[] | null> {
  const db = await database();
  return new Promise((resolve, reject) => {
    const request = db.transaction(STORE, "readonly").objectStore(STORE).get([owner ?? "", projectId, runId]);
    request.onsuccess = () => resolve(Array.isArray(request.result) ? request.result.filter(fileChange) : null);
    request.onerror = () => reject(request.error ?? new Error("indexed database read failed"));
  });
}
