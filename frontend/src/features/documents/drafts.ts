// Document drafts on this device: the latest 12 in local storage under one key, or in memory
// for the session when the storage cannot be written.

import type { BodyKind, DocumentFormat } from "./document-formats";
import { FORMATS } from "./document-formats";

export const DRAFTS_KEY = "zembrook.selection-documents";
const MAX_DRAFTS = 12;
const MAX_CHARS = 1_600_000;

export interface DraftDocument {
  title: string;
  bodies: Record<BodyKind, string>;
  checkpoints: Partial<Record<BodyKind, string>>;
}

export interface EditorPosition {
  start: number;
  end: number;
  top: number;
}

export interface StoredDraft {
  key: string;
  format: DocumentFormat;
  draft: DraftDocument;
  cardOrder: string[];
  positions: Partial<Record<BodyKind, EditorPosition>>;
  instructions: Partial<Record<BodyKind, string>>;
  updatedAt: number;
  sessionOnly?: boolean;
}

const memory: StoredDraft[] = [];
const KINDS: BodyKind[] = ["markdown", "mermaid", "text"];

export const draftKey = (projectId: string, cardIds: readonly string[]) => JSON.stringify([projectId, [...cardIds].sort()]);

function readDraft(value: unknown): StoredDraft | null {
  if (!value || typeof value !== "object") return null;
  const v = value as Record<string, unknown>;
  const d = v.draft as Record<string, unknown> | undefined;
  const bodies = d?.bodies as Record<string, unknown> | undefined;
  if (typeof v.key !== "string" || !FORMATS.includes(v.format as DocumentFormat) || typeof d?.title !== "string" || !bodies) return null;
  if (!KINDS.every((k) => typeof bodies[k] === "string")) return null;
  const checkpoints: Partial<Record<BodyKind, string>> = {};
  const positions: Partial<Record<BodyKind, EditorPosition>> = {};
  const instructions: Partial<Record<BodyKind, string>> = {};
  for (const k of KINDS) {
    const c = (d.checkpoints as Record<string, unknown> | undefined)?.[k];
    if (typeof c === "string") checkpoints[k] = c;
    const i = (v.instructions as Record<string, unknown> | undefined)?.[k];
    if (typeof i === "string") instructions[k] = i.slice(0, 2000);
    const p = (v.positions as Record<string, Record<string, unknown>> | undefined)?.[k];
    const ok = (n: unknown) => typeof n === "number" && Number.isFinite(n) && n >= 0;
    if (p && ok(p.start) && ok(p.end) && ok(p.top)) positions[k] = { start: p.start as number, end: p.end as number, top: p.top as number };
  }
  return {
    key: v.key,
    format: v.format as DocumentFormat,
    draft: { title: d.title, bodies: { markdown: bodies.markdown as string, mermaid: bodies.mermaid as string, text: bodies.text as string }, checkpoints },
    cardOrder: Array.isArray(v.cardOrder) ? v.cardOrder.filter((x): x is string => typeof x === "string") : [],
    positions,
    instructions,
    updatedAt: typeof v.updatedAt === "number" ? v.updatedAt : 0,
  };
}

let parsed: { text: string; drafts: StoredDraft[] } | null = null;

export function storedDrafts(): StoredDraft[] {
  let text: string | null = null;
  try {
    text = localStorage.getItem(DRAFTS_KEY);
  } catch {
    text = null;
  }
  let list: StoredDraft[] = [];
  if (text !== null) {
    if (parsed?.text === text) list = parsed.drafts;
    else {
      try {
        const raw = JSON.parse(text);
        list = Array.isArray(raw) ? raw.map(readDraft).filter((d): d is StoredDraft => !!d) : [];
      } catch {
        list = [];
      }
      parsed = { text, drafts: list };
    }
  }
  const keys = new Set(memory.map((m) => m.key));
  return [...memory.map((m) => ({ ...m, sessionOnly: true })), ...list.filter((d) => !keys.has(d.key))].sort((a, b) => b.updatedAt - a.updatedAt);
}

export function loadDraft(key: string): StoredDraft | null {
  return storedDrafts().find((d) => d.key === key) ?? null;
}

// Saves the draft first in the list; returns whether it is kept only for this session.
export function saveDraft(draft: StoredDraft): boolean {
  const entry = { ...draft, updatedAt: Date.now() };
  delete entry.sessionOnly;
  let list = [entry, ...storedDrafts().filter((d) => d.key !== entry.key && !d.sessionOnly)].slice(0, MAX_DRAFTS);
  let text = JSON.stringify(list);
  while (text.length > MAX_CHARS && list.length > 1) {
    list = list.slice(0, -1);
    text = JSON.stringify(list);
  }
  try {
    localStorage.setItem(DRAFTS_KEY, text);
    const at = memory.findIndex((m) => m.key === entry.key);
    if (at >= 0) memory.splice(at, 1);
    return false;
  } catch {
    const at = memory.findIndex((m) => m.key === entry.key);
    if (at >= 0) memory.splice(at, 1);
    memory.unshift(entry);
    memory.splice(MAX_DRAFTS);
    return true;
  }
}

export interface DraftEntry {
  key: string;
  title: string;
  format: DocumentFormat;
  cardIds: string[];
  updatedAt: number;
}

// The drafts of one project, the latest saved first; only keys of [project id, card ids].
export function projectDrafts(projectId: string): DraftEntry[] {
  const entries: DraftEntry[] = [];
  for (const d of storedDrafts()) {
    let key: unknown;
    try {
      key = JSON.parse(d.key);
    } catch {
      continue;
    }
    if (!Array.isArray(key) || key.length !== 2 || key[0] !== projectId) continue;
    const ids = key[1];
    if (!Array.isArray(ids) || !ids.length || !ids.every((x) => typeof x === "string")) continue;
    entries.push({ key: d.key, title: d.draft.title.trim(), format: d.format, cardIds: ids, updatedAt: d.updatedAt });
  }
  return entries;
}
