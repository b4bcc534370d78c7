import { describe, expect, it } from "vitest";
import type { HistoryItem, Source } from "../api/types";
import { compareExcerpt } from "./excerptCompare";
import { groupHistory } from "./historyGroups";
import { changeBlocks, diffLines, diffRows, inlineChanges, textHash } from "./lineDiff";

const lines = (prefix: string, n: number) => Array.from({ length: n }, (_, i) => `${prefix} ${i + 1}`).join("\n");
const src = (extra: Partial<Source> = {}): Source => ({ path: "a.ts", startLine: 10, endLine: 12, excerpt: "x", ...extra });

describe("comparing an excerpt with the current file", () => {
  it("treats CR LF endings as the same text", () => {
    expect(compareExcerpt(src(), "a\r\nb\r\n", src(), "a\nb\n")).toEqual({ kind: "no-difference" });
  });
  it.each([
    [src({ startLine: 20, endLine: 22 }), { kind: "moved", from: 10, to: 20 }],
    [src({ excerpt: null }), { kind: "no-visible-difference" }],
    [src({ startLine: null, endLine: null }), { kind: "range-unavailable" }],
  ])("reports equal text by where the current excerpt stands (%#)", (current, expected) => {
    expect(compareExcerpt(src(), "same", current, "same")).toEqual(expected);
  });
  it("numbers lines from each side's start line", () => {
    const result = compareExcerpt(src(), "a\nb\nc", src({ startLine: 30 }), "a\nB\nc");
    expect(result.kind).toBe("diff");
    if (result.kind !== "diff") return;
    expect(result.diff.lines.map((l) => [l.kind, l.before, l.after])).toEqual([
      ["equal", 10, 30],
      ["removed", 11, undefined],
      ["added", undefined, 31],
      ["equal", 12, 32],
    ]);
  });
});

describe("line diff", () => {
  it("shows 1,000 changed lines against 1,000 as one coarse block", () => {
    const diff = diffLines(`top\n${lines("old", 1000)}\nend`, `top\n${lines("new", 1000)}\nend`);
    expect(diff.coarse).toBe(true);
    expect([diff.removed, diff.added]).toEqual([1000, 1000]);
    expect(diff.lines.slice(1, 1001).every((l) => l.kind === "removed")).toBe(true);
    expect(changeBlocks(diff.lines)).toHaveLength(1);
  });
  it("finds the longest common subsequence below the coarse bound", () => {
    const diff = diffLines("a\nb\nc\nd\ne", "a\nx\nc\ne\ny");
    expect(diff.coarse).toBe(false);
    expect(diff.lines.map((l) => `${l.kind[0]}${l.text}`)).toEqual(["ea", "rb", "ax", "ec", "rd", "ee", "ay"]);
  });
  it("folds an unchanged run of 9 lines to 3, a fold of 3 and 3, and opens it", () => {
    const diff = diffLines(`old\n${lines("same", 9)}\nold`, `new\n${lines("same", 9)}\nnew`);
    const rows = diffRows(diff.lines);
    const middle = rows.slice(2, 9).map((r) => (r.type === "fold" ? `fold ${r.hidden}` : r.line.text));
    expect(middle).toEqual(["same 1", "same 2", "same 3", "fold 3", "same 7", "same 8", "same 9"]);
    expect(diffRows(diff.lines, new Set([2])).filter((r) => r.type === "line")).toHaveLength(13);
  });
  it("keeps runs of 8 unchanged lines unfolded", () => {
    const diff = diffLines(`old\n${lines("same", 8)}`, `new\n${lines("same", 8)}`);
    expect(diffRows(diff.lines).some((r) => r.type === "fold")).toBe(false);
  });
  it("joins changes at most 7 lines apart into one block", () => {
    const make = (gap: number, mark: string) => ["x", ...Array(gap).fill("s"), mark].join("\n");
    expect(changeBlocks(diffLines(make(6, "y"), make(6, "z")).lines)).toHaveLength(1);
    expect(changeBlocks(diffLines(["x", ...Array(8).fill("s"), "y"].join("\n"), ["X", ...Array(8).fill("s"), "Y"].join("\n")).lines)).toHaveLength(2);
  });
  it("marks the differing middle of paired lines", () => {
    const diff = diffLines("const limit = 10;", "const limit = 25;");
    const marks = inlineChanges(diff.lines);
    expect(marks.get(0)).toEqual({ head: "const limit = ", changed: "10", tail: ";" });
    expect(marks.get(1)?.changed).toBe("25");
    expect(inlineChanges(diffLines("ab", "cd").lines).size).toBe(0);
  });
  it("hashes texts by UTF-16 code units", () => {
    expect(textHash("")).toBe("0:2166136261:0");
    expect(textHash("a")).toBe("1:3826002220:97");
  });
});

describe("history groups", () => {
  const item = (id: string, at: number, kind: HistoryItem["kind"] = "manual", author = "u1"): HistoryItem => ({
    id,
    kind,
    at,
    author: { id: author, name: author },
    cardIds: [id],
  });
  it.each([
    [120_000, 1],
    [180_000, 1],
    [240_000, 2],
  ])("groups two manual edits by one author %i ms apart into %i group(s)", (gap, count) => {
    const groups = groupHistory([item("b", 1_000_000 + gap), item("a", 1_000_000)]);
    expect(groups).toHaveLength(count);
    if (count === 1) expect(groups[0]).toMatchObject({ id: "b", cardIds: ["b", "a"] });
  });
  it("keeps apart other authors, assistant edits and out-of-order times", () => {
    expect(groupHistory([item("b", 2000), item("a", 1000, "manual", "u2")])).toHaveLength(2);
    expect(groupHistory([item("b", 2000, "assistant"), item("a", 1000)])).toHaveLength(2);
    expect(groupHistory([item("b", 1000), item("a", 2000)])).toHaveLength(2);
  });
});
