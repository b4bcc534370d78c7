// The line comparison of two texts shared by the sources workspace and the history views:
// the diff itself, the folding of long unchanged runs, change blocks and the inline change of
// paired lines.

export type DiffKind = "equal" | "added" | "removed";

export interface DiffLine {
  kind: DiffKind;
  text: string;
  before?: number;
  after?: number;
}

export interface Diff {
  lines: DiffLine[];
  added: number;
  removed: number;
  coarse: boolean;
}

export interface LineGroup {
  start: number;
  lines: DiffLine[];
  hidden: number;
}

export interface LineRange {
  first: number;
  last: number;
}

export interface ChangeBlock {
  start: number;
  end: number;
  before?: LineRange;
  after?: LineRange;
}

export interface InlineChange {
  head: string;
  changed: string;
  tail: string;
}

// Above this many compared line pairs the middle is shown as one removed and one added block.
export const COARSE_PAIRS = 750_000;

export const normaliseNewlines = (text: string) => text.replace(/\r\n/g, "\n");

export function splitLines(text: string): string[] {
  return text === "" ? [] : text.split("\n");
}

export function diffLines(before: string, after: string, beforeStart = 1, afterStart = 1): Diff {
  const a = splitLines(normaliseNewlines(before));
  const b = splitLines(normaliseNewlines(after));
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) head++;
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail++;
  const lines: DiffLine[] = [];
  let bi = beforeStart;
  let ai = afterStart;
  let added = 0;
  let removed = 0;
  const equal = (text: string) => lines.push({ kind: "equal", text, before: bi++, after: ai++ });
  const remove = (text: string) => {
    lines.push({ kind: "removed", text, before: bi++ });
    removed++;
  };
  const add = (text: string) => {
    lines.push({ kind: "added", text, after: ai++ });
    added++;
  };
  for (let i = 0; i < head; i++) equal(a[i]);
  const n = a.length - head - tail;
  const m = b.length - head - tail;
  const coarse = n > 0 && m > 0 && n * m > COARSE_PAIRS;
  if (coarse || n === 0 || m === 0) {
    for (let i = 0; i < n; i++) remove(a[head + i]);
    for (let j = 0; j < m; j++) add(b[head + j]);
  } else {
    // Suffix lengths of the longest common subsequence; the product bound keeps every count
    // below 2^16 in one dimension, so 16-bit cells suffice.
    // Lines become small integers first, so the table compares numbers, not strings.
    const ids = new Map<string, number>();
    const idOf = (line: string) => {
      let id = ids.get(line);
      if (id === undefined) ids.set(line, (id = ids.size));
      return id;
    };
    const x = Int32Array.from({ length: n }, (_, i) => idOf(a[head + i]));
    const y = Int32Array.from({ length: m }, (_, j) => idOf(b[head + j]));
    const width = m + 1;
    const table = new Uint16Array((n + 1) * width);
    for (let i = n - 1; i >= 0; i--) {
      const xi = x[i];
      const row = i * width;
      const below = row + width;
      for (let j = m - 1; j >= 0; j--) {
        if (xi === y[j]) table[row + j] = table[below + j + 1] + 1;
        else {
          const down = table[below + j];
          const right = table[row + j + 1];
          table[row + j] = down > right ? down : right;
        }
      }
    }
    let i = 0;
    let j = 0;
    while (i < n && j < m) {
      if (x[i] === y[j]) {
        equal(a[head + i]);
        i++;
        j++;
      } else if (table[(i + 1) * width + j] >= table[i * width + j + 1]) {
        remove(a[head + i]);
        i++;
      } else {
        add(b[head + j]);
        j++;
      }
    }
    while (i < n) remove(a[head + i++]);
    while (j < m) add(b[head + j++]);
  }
  for (let i = a.length - tail; i < a.length; i++) equal(a[i]);
  return { lines, added, removed, coarse };
}

// Unchanged runs longer than 8 lines keep 3 lines on each side of the fold.
export function lineGroups(lines: DiffLine[]): LineGroup[] {
  const groups: LineGroup[] = [];
  let i = 0;
  while (i < lines.length) {
    const start = i;
    const kind = lines[i].kind;
    while (i < lines.length && lines[i].kind === kind) i++;
    const run = lines.slice(start, i);
    groups.push({ start, lines: run, hidden: kind === "equal" && run.length > 8 ? run.length - 6 : 0 });
  }
  return groups;
}

// A row of the folded comparison: a line, or the fold of an unchanged run.
export type DiffRow = { type: "line"; index: number; line: DiffLine } | { type: "fold"; group: number; hidden: number; expanded: boolean };

export function diffRows(lines: DiffLine[], expanded: ReadonlySet<number> = new Set()): DiffRow[] {
  const rows: DiffRow[] = [];
  for (const group of lineGroups(lines)) {
    const push = (k: number) => rows.push({ type: "line", index: group.start + k, line: group.lines[k] });
    if (group.hidden === 0) {
      for (let k = 0; k < group.lines.length; k++) push(k);
      continue;
    }
    const open = expanded.has(group.start);
    for (let k = 0; k < 3; k++) push(k);
    rows.push({ type: "fold", group: group.start, hidden: group.hidden, expanded: open });
    for (let k = open ? 3 : group.lines.length - 3; k < group.lines.length; k++) push(k);
  }
  return rows;
}

export function changeBlocks(lines: DiffLine[]): ChangeBlock[] {
  const blocks: ChangeBlock[] = [];
  let current: ChangeBlock | null = null;
  const widen = (range: LineRange | undefined, n: number): LineRange =>
    range ? { first: Math.min(range.first, n), last: Math.max(range.last, n) } : { first: n, last: n };
  lines.forEach((line, index) => {
    if (line.kind === "equal") return;
    if (!current || index - current.end > 7) {
      current = { start: index, end: index };
      blocks.push(current);
    }
    current.end = index;
    if (line.kind === "removed" && line.before !== undefined) current.before = widen(current.before, line.before);
    if (line.kind === "added" && line.after !== undefined) current.after = widen(current.after, line.after);
  });
  return blocks;
}

export function inlineChange(removed: string, added: string): [InlineChange, InlineChange] | null {
  const limit = Math.min(removed.length, added.length);
  let prefix = 0;
  while (prefix < limit && removed[prefix] === added[prefix]) prefix++;
  let suffix = 0;
  while (suffix < limit - prefix && removed[removed.length - 1 - suffix] === added[added.length - 1 - suffix]) suffix++;
  const common = removed.slice(0, prefix) + removed.slice(removed.length - suffix);
  if (prefix + suffix < Math.min(4, limit) || common.trim() === "") return null;
  const cut = (s: string): InlineChange => ({ head: s.slice(0, prefix), changed: s.slice(prefix, s.length - suffix), tail: s.slice(s.length - suffix) });
  return [cut(removed), cut(added)];
}

// The inline changes of every paired line, by line index: within a run of changed lines with
// as many removed as added lines, the i-th removed line pairs with the i-th added one.
export function inlineChanges(lines: DiffLine[]): Map<number, InlineChange> {
  const marks = new Map<number, InlineChange>();
  let i = 0;
  while (i < lines.length) {
    if (lines[i].kind === "equal") {
      i++;
      continue;
    }
    const start = i;
    while (i < lines.length && lines[i].kind !== "equal") i++;
    const removed: number[] = [];
    const added: number[] = [];
    for (let k = start; k < i; k++) (lines[k].kind === "removed" ? removed : added).push(k);
    if (removed.length !== added.length) continue;
    removed.forEach((r, k) => {
      const pair = inlineChange(lines[r].text, lines[added[k]].text);
      if (pair) {
        marks.set(r, pair[0]);
        marks.set(added[k], pair[1]);
      }
    });
  }
  return marks;
}

// A range of line numbers as "first–last", one number, or "—".
export const rangeText = (range?: LineRange) => (!range ? "—" : range.first === range.last ? `${range.first}` : `${range.first}–${range.last}`);

// Length, FNV-1a and the 31-multiplier hash over UTF-16 code units: a cheap fingerprint that
// names a text in stored review marks.
export function textHash(text: string): string {
  let fnv = 2166136261;
  let h = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    fnv = Math.imul(fnv ^ c, 16777619) >>> 0;
    h = (Math.imul(h, 31) + c) >>> 0;
  }
  return `${text.length}:${fnv >>> 0}:${h >>> 0}`;
}
