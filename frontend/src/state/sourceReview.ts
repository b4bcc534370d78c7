// Which cards to recheck after a cited excerpt changed, and the review marks kept on this
// device per compared version: the cards citing the snapshot, then everything that depends on
// them, each reached once by the shortest chain.

import type { Card, Source } from "../api/types";
import { readStoredJson, writeStored } from "../lib/storage";
import { normaliseNewlines, textHash } from "./lineDiff";

export interface AffectedCard {
  card: Card;
  // The card it depends through, absent for an anchor.
  via?: Card;
  // Steps from a citing card; 0 for an anchor.
  distance: number;
}

export interface ReviewVersion {
  projectId: string;
  scope: string;
  revision: string;
}

export interface ReviewRecord {
  scope: string;
  revision: string;
  checked: string[];
}

const MAX_RECORDS = 60;
export const reviewKey = (projectId: string) => `zembrook.source-review.${projectId}`;

// Anchors: the distinct cards of the fragment whose excerpt equals the chosen one, or that carry
// no excerpt but the same fragment digest.
export function anchorCards(citations: readonly { card: Card; source: Source }[], chosen: Source): Card[] {
  const text = chosen.excerpt != null ? normaliseNewlines(chosen.excerpt) : null;
  const seen = new Set<string>();
  const anchors: Card[] = [];
  for (const { card, source } of citations) {
    const same =
      source.excerpt != null
        ? text !== null && normaliseNewlines(source.excerpt) === text
        : source.fragmentSha256 != null && source.fragmentSha256 === chosen.fragmentSha256;
    if (same && !seen.has(card.id)) {
      seen.add(card.id);
      anchors.push(card);
    }
  }
  return anchors;
}

// Breadth-first over `dependsOn` from the anchors: the anchors first, then their dependants.
export function affectedCards(cards: readonly Card[], anchors: readonly Card[]): AffectedCard[] {
  const dependants = new Map<string, Card[]>();
  for (const card of cards)
    for (const on of card.dependsOn ?? []) {
      const list = dependants.get(on);
      if (list) list.push(card);
      else dependants.set(on, [card]);
    }
  const reached = new Set(anchors.map((a) => a.id));
  const result: AffectedCard[] = anchors.map((card) => ({ card, distance: 0 }));
  for (let i = 0; i < result.length; i++) {
    const from = result[i];
    for (const next of dependants.get(from.card.id) ?? []) {
      if (reached.has(next.id)) continue;
      reached.add(next.id);
      result.push({ card: next, via: from.card, distance: from.distance + 1 });
    }
  }
  return result;
}

// The chain from an anchor through every via card to this one.
export function dependencyPath(affected: readonly AffectedCard[], id: string): Card[] {
  const byId = new Map(affected.map((a) => [a.card.id, a]));
  const path: Card[] = [];
  for (let at = byId.get(id); at; at = at.via ? byId.get(at.via.id) : undefined) path.unshift(at.card);
  return path;
}

// The compared version: where the snapshot came from, and both texts with the current range.
export function reviewVersion(projectId: string, folderPath: string | null, snapshot: Source, snapshotText: string, current: Source, currentText: string): ReviewVersion {
  const scope = textHash(JSON.stringify([folderPath ?? null, snapshot.path, snapshot.startLine ?? null, snapshot.endLine ?? null]));
  const digest = current.excerpt == null ? (current.fragmentSha256 ?? null) : (current.sha256 ?? null);
  const revision = JSON.stringify([
    textHash(normaliseNewlines(snapshotText)),
    textHash(normaliseNewlines(currentText)),
    current.startLine ?? null,
    current.endLine ?? null,
    digest,
  ]);
  return { projectId, scope, revision };
}

export const reviewItem = (a: AffectedCard) => JSON.stringify([a.card.id, a.via?.id ?? null, a.via ? a.distance : null]);

function readRecords(projectId: string): ReviewRecord[] {
  const raw = readStoredJson<unknown>(reviewKey(projectId));
  if (!Array.isArray(raw)) return [];
  return raw.filter(
    (r): r is ReviewRecord =>
      !!r && typeof r.scope === "string" && typeof r.revision === "string" && Array.isArray(r.checked) && r.checked.every((c: unknown) => typeof c === "string"),
  );
}

export function checkedItems(version: ReviewVersion): Set<string> {
  const record = readRecords(version.projectId).find((r) => r.scope === version.scope && r.revision === version.revision);
  return new Set(record?.checked ?? []);
}

// Checks or unchecks one item: its record moves first while it still has items.
export function markReviewed(version: ReviewVersion, item: string, checked: boolean): Set<string> {
  const records = readRecords(version.projectId);
  const at = records.findIndex((r) => r.scope === version.scope && r.revision === version.revision);
  const record = at >= 0 ? records.splice(at, 1)[0] : { scope: version.scope, revision: version.revision, checked: [] };
  const items = new Set(record.checked);
  if (checked) items.add(item);
  else items.delete(item);
  if (items.size) records.unshift({ ...record, checked: [...items] });
  writeStored(reviewKey(version.projectId), JSON.stringify(records.slice(0, MAX_RECORDS)));
  return items;
}
