// What ties a text to its project: question marks (the passages question cards were asked
// about become links to those cards) and mentions of the card's cited files (links to its
// sources). Both work on the syntax tree and add links marked as their own.

import type { Link, Nodes, Parents, PhrasingContent, Root, Text } from "mdast";
import type { Source } from "../../api";

export interface Explanation {
  id: string;
  text: string;
  occurrence: number;
}

export type Marker = "explanation" | "mention";

export function markerOf(link: Link): Marker | undefined {
  return (link.data as { marker?: Marker } | undefined)?.marker;
}

function ownLink(url: string, marker: Marker, children: PhrasingContent[]): Link {
  return { type: "link", url, title: null, children, data: { marker } as Link["data"] };
}


// Text nodes in document order with their parents and whether they stand inside a link; `skip`
// decides which subtrees hold no text to read.
function textNodes(tree: Root, skip: (node: Nodes) => boolean): { node: Text; parent: Parents; inLink: boolean }[] {
  const found: { node: Text; parent: Parents; inLink: boolean }[] = [];
  const walk = (node: Nodes, parent: Parents | null, inLink: boolean) => {
    if (skip(node)) return;
    if (node.type === "text" && parent) found.push({ node, parent, inLink });
    const linked = inLink || node.type === "link" || node.type === "linkReference";
    if ("children" in node) for (const child of node.children) walk(child as Nodes, node as Parents, linked);
  };
  walk(tree, null, false);
  return found;
}

// The addresses of the link definitions, for links written by reference.
function definitions(tree: Root): Map<string, string> {
  const found = new Map<string, string>();
  const walk = (node: Nodes) => {
    if (node.type === "definition" && !found.has(node.identifier)) found.set(node.identifier, node.url);
    if ("children" in node) for (const child of node.children) walk(child as Nodes);
  };
  walk(tree);
  return found;
}

// Replaces one text node by pieces, in place.
function replace(parent: Parents, node: Text, pieces: PhrasingContent[]): void {
  const at = (parent.children as Nodes[]).indexOf(node);
  if (at >= 0) (parent.children as Nodes[]).splice(at, 1, ...pieces);
}

export interface Range {
  start: number;
  end: number;
  id: string;
}

// The passage ranges of the explanations in one string: each passage is searched from the
// start, non-overlapping; the occurrence with the explanation's number is its range. Ordered by
// start, longer first; a range that begins inside an earlier one is skipped.
export function explanationRanges(all: string, explanations: readonly Explanation[]): Range[] {
  const ranges: Range[] = [];
  for (const e of explanations) {
    if (!e.text) continue;
    let from = 0;
    let count = 0;
    for (;;) {
      const at = all.indexOf(e.text, from);
      if (at < 0) break;
      if (count === e.occurrence) {
        ranges.push({ start: at, end: at + e.text.length, id: e.id });
        break;
      }
      count++;
      from = at + e.text.length;
    }
  }
  ranges.sort((a, b) => a.start - b.start || b.end - b.start - (a.end - a.start));
  const kept: Range[] = [];
  let reach = -1;
  for (const r of ranges) {
    if (r.start < reach) continue;
    kept.push(r);
    reach = r.end;
  }
  return kept;
}

export function markExplanations(tree: Root, explanations: readonly Explanation[]): void {
  if (explanations.length === 0) return;
  // The text of card and source links is not read; the text of other links is read and counted,
  // but stays as it is there, as a link holds no further link.
  const defined = definitions(tree);
  const projectLink = (url: string | undefined) => !!url && (url.startsWith("card:") || url.startsWith("source:"));
  const nodes = textNodes(
    tree,
    (n) => (n.type === "link" && projectLink(n.url)) || (n.type === "linkReference" && projectLink(defined.get(n.identifier))),
  );
  const all = nodes.map((n) => n.node.value).join("");
  const ranges = explanationRanges(all, explanations);
  if (ranges.length === 0) return;
  let offset = 0;
  for (const { node, parent, inLink } of nodes) {
    const start = offset;
    const end = offset + node.value.length;
    offset = end;
    if (inLink) continue;
    const inside = ranges.filter((r) => r.start < end && r.end > start);
    if (inside.length === 0) continue;
    const pieces: PhrasingContent[] = [];
    let cursor = start;
    for (const r of inside) {
      const a = Math.max(r.start, start);
      const b = Math.min(r.end, end);
      if (a > cursor) pieces.push({ type: "text", value: node.value.slice(cursor - start, a - start) });
      pieces.push(ownLink(`card:${r.id}`, "explanation", [{ type: "text", value: node.value.slice(a - start, b - start) }]));
      cursor = b;
    }
    if (cursor < end) pieces.push({ type: "text", value: node.value.slice(cursor - start) });
    replace(parent, node, pieces);
  }
}

const BEFORE_STOP = /[\p{L}\p{N}_./\\-]/u;

function boundaryAfter(rest: string): boolean {
  if (rest === "") return true;
  if (/^[\p{L}\p{N}_/\\-]/u.test(rest)) return false;
  return !/^\.[\p{L}\p{N}_]/u.test(rest);
}

export function encodeSourcePath(path: string): string {
  return path.split("/").map(encodeURIComponent).join("/");
}

interface Candidate {
  needle: string;
  sources: Set<string>;
  source: Source;
}

function candidates(sources: readonly Source[]): Candidate[] {
  const byNeedle = new Map<string, Candidate>();
  for (const source of sources) {
    if (!source.path) continue;
    const name = source.path.split("/").pop() ?? source.path;
    for (const needle of new Set([source.path, name])) {
      if (!needle) continue;
      const c = byNeedle.get(needle) ?? { needle, sources: new Set<string>(), source };
      c.sources.add(source.path);
      byNeedle.set(needle, c);
    }
  }
  return [...byNeedle.values()].filter((c) => c.sources.size === 1).sort((a, b) => b.needle.length - a.needle.length);
}

// Matches in one text: longest first, never overlapping an earlier match.
export function mentionRanges(value: string, sources: readonly Source[]): { start: number; end: number; source: Source }[] {
  const taken: { start: number; end: number; source: Source }[] = [];
  for (const c of candidates(sources)) {
    let from = 0;
    for (;;) {
      const at = value.indexOf(c.needle, from);
      if (at < 0) break;
      from = at + 1;
      const end = at + c.needle.length;
      if (at > 0 && BEFORE_STOP.test(value[at - 1])) continue;
      if (!boundaryAfter(value.slice(end))) continue;
      if (taken.some((t) => at < t.end && end > t.start)) continue;
      taken.push({ start: at, end, source: c.source });
    }
  }
  return taken.sort((a, b) => a.start - b.start);
}

export function markMentions(tree: Root, sources: readonly Source[]): void {
  if (sources.length === 0) return;
  const nodes = textNodes(tree, (n) => n.type === "link" || n.type === "linkReference" || n.type === "code");
  for (const { node, parent } of nodes) {
    const found = mentionRanges(node.value, sources);
    if (found.length === 0) continue;
    const pieces: PhrasingContent[] = [];
    let cursor = 0;
    for (const m of found) {
      if (m.start > cursor) pieces.push({ type: "text", value: node.value.slice(cursor, m.start) });
      const url = `source:${encodeSourcePath(m.source.path)}#L${m.source.startLine ?? 1}`;
      pieces.push(ownLink(url, "mention", [{ type: "text", value: node.value.slice(m.start, m.end) }]));
      cursor = m.end;
    }
    if (cursor < node.value.length) pieces.push({ type: "text", value: node.value.slice(cursor) });
    replace(parent, node, pieces);
  }
}

// A `source:` address to its source: the one with that path and start line, else the only one
// with that path; nothing when the path does not decode or names no single source.
export function resolveSource(url: string, sources: readonly Source[]): number | null {
  const body = url.slice("source:".length);
  const hash = body.lastIndexOf("#L");
  let path: string;
  let line: number | null = null;
  const raw = hash >= 0 && /^\d+$/.test(body.slice(hash + 2)) ? body.slice(0, hash) : body;
  if (raw !== body) {
    line = Number(body.slice(hash + 2));
    if (line < 1) line = null;
  }
  try {
    path = decodeURIComponent(raw);
  } catch {
    return null;
  }
  if (line !== null) {
    const exact = sources.findIndex((s) => s.path === path && (s.startLine ?? 1) === line);
    if (exact >= 0) return exact;
  }
  const same = sources.map((s, i) => (s.path === path ? i : -1)).filter((i) => i >= 0);
  return same.length === 1 ? same[0] : null;
}
