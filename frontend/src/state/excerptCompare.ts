// How a saved excerpt compares with the current text of its file: a message when nothing
// needs showing, else the line diff.

import type { Source } from "../api/types";
import { diffLines, normaliseNewlines, type Diff } from "./lineDiff";

export type ExcerptComparison =
  | { kind: "range-unavailable" }
  | { kind: "moved"; from: number; to: number }
  | { kind: "no-visible-difference" }
  | { kind: "no-difference" }
  | { kind: "diff"; diff: Diff };

export function compareExcerpt(snapshot: Source, snapshotText: string, current: Source, currentText: string): ExcerptComparison {
  const before = normaliseNewlines(snapshotText);
  const after = normaliseNewlines(currentText);
  if (snapshot.startLine != null && snapshot.endLine != null && current.startLine == null) return { kind: "range-unavailable" };
  if (before === after) {
    const hasExcerpt = current.excerpt != null;
    if (hasExcerpt && (snapshot.startLine ?? null) !== (current.startLine ?? null))
      return { kind: "moved", from: snapshot.startLine ?? 1, to: current.startLine ?? 1 };
    return hasExcerpt ? { kind: "no-difference" } : { kind: "no-visible-difference" };
  }
  return { kind: "diff", diff: diffLines(before, after, snapshot.startLine ?? 1, current.startLine ?? 1) };
}

// Whether the current text differs from the snapshot (the dot on the changes tab).
export function differsFromSnapshot(snapshot: Source, snapshotText: string, current: Source, currentText: string): boolean {
  return (
    normaliseNewlines(snapshotText) !== normaliseNewlines(currentText) ||
    (snapshot.startLine ?? null) !== (current.startLine ?? null) ||
    (snapshot.endLine ?? null) !== (current.endLine ?? null)
  );
}
