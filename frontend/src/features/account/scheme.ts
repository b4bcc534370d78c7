// The shared form of a project ("scheme"), its digest and the merge of a received scheme with the
// local copy. Digests are compared only on this device, so only their stability matters.

import type { Card, Project } from "../../api";

export interface Scheme {
  schemaVersion: number;
  projectId: string;
  title: string;
  rootCardId: string;
  cards: Record<string, unknown>[];
}

const nonEmpty = (value: unknown[] | undefined) => (value && value.length ? value : undefined);

export function schemeOf(project: Pick<Project, "schemaVersion" | "projectId" | "title" | "rootCardId" | "cards">): Scheme {
  return {
    schemaVersion: project.schemaVersion,
    projectId: project.projectId,
    title: project.title,
    rootCardId: project.rootCardId,
    cards: project.cards.map((c) =>
      strip({
        id: c.id,
        title: c.title,
        body: c.body,
        position: c.position,
        relations: nonEmpty(c.relations),
        layerTitle: c.layerTitle,
        layerIcon: c.layerIcon,
        children: c.children,
        sequence: nonEmpty(c.sequence),
        dependsOn: nonEmpty(c.dependsOn),
      }),
    ),
  };
}

function strip(record: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(record)) if (v !== undefined) out[k] = v;
  return out;
}

// Compact JSON with every object's keys sorted by UTF-16 code units; absent values left out.
export function canonicalJson(value: unknown): string {
  if (value === null || typeof value !== "object") return JSON.stringify(value) ?? "null";
  if (Array.isArray(value)) return `[${value.map((v) => (v === undefined ? "null" : canonicalJson(v))).join(",")}]`;
  const keys = Object.keys(value as Record<string, unknown>)
    .filter((k) => (value as Record<string, unknown>)[k] !== undefined)
    .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  return `{${keys.map((k) => `${JSON.stringify(k)}:${canonicalJson((value as Record<string, unknown>)[k])}`).join(",")}}`;
}

export async function digestOf(scheme: Scheme): Promise<string> {
  const bytes = new TextEncoder().encode(canonicalJson(scheme));
  const hash = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  return Array.from(hash, (b) => b.toString(16).padStart(2, "0")).join("");
}

// A received scheme R merged with the local project: the local topic and each card's sources and
// marks stay; cards only the local copy has are dropped.
export function mergeScheme(received: Scheme, projectId: string, local: Project | null): Project {
  const base = { ...received, projectId } as unknown as Project;
  if (!local) return base;
  const ids = new Set(received.cards.map((c) => c.id as string));
  const localCards = new Map(local.cards.map((c) => [c.id, c]));
  const cards = received.cards.map((raw) => {
    const card = raw as unknown as Card;
    const mine = localCards.get(card.id);
    if (!mine) return card;
    const merged: Card = { ...card, sources: mine.sources, edited: mine.edited, editorialNote: mine.editorialNote };
    if (mine.origin && typeof mine.origin.parentId === "string" && ids.has(mine.origin.parentId)) merged.origin = mine.origin;
    else delete merged.origin;
    if (mine.dependencyHashes) {
      const listed = new Set(card.dependsOn ?? []);
      const kept = Object.fromEntries(Object.entries(mine.dependencyHashes).filter(([id]) => listed.has(id)));
      if (Object.keys(kept).length) merged.dependencyHashes = kept;
    }
    return strip(merged as Record<string, unknown>) as Card;
  });
  return { ...base, topic: local.topic, cards };
}
