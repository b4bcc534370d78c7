import { describe, expect, it } from "vitest";
import type { Source } from "../../api";
import { explanationRanges, mentionRanges, resolveSource } from "./marks";

const source = (path: string, startLine?: number): Source => ({ path, startLine });

describe("question marks", () => {
  it("marks the occurrences the explanations name", () => {
    const all = "order then order and order";
    const ranges = explanationRanges(all, [
      { id: "q0", text: "order", occurrence: 0 },
      { id: "q2", text: "order", occurrence: 2 },
    ]);
    expect(ranges.map((r) => [r.id, all.slice(r.start, r.end), r.start])).toEqual([
      ["q0", "order", 0],
      ["q2", "order", 21],
    ]);
  });

  it("keeps the longer of two ranges at one start and skips one inside another", () => {
    const all = "the order service";
    const ranges = explanationRanges(all, [
      { id: "short", text: "order", occurrence: 0 },
      { id: "long", text: "order service", occurrence: 0 },
      { id: "inner", text: "service", occurrence: 0 },
    ]);
    expect(ranges.map((r) => r.id)).toEqual(["long"]);
  });

  it("ignores an occurrence that does not exist", () => {
    expect(explanationRanges("a b", [{ id: "q", text: "a", occurrence: 3 }])).toEqual([]);
  });
});

describe("source mentions", () => {
  const sources = [source("src/app/main.rs", 12), source("src/lib.rs"), source("a/util.ts"), source("b/util.ts")];

  it("links a path and a file name that name one source", () => {
    const text = "See src/app/main.rs, and lib.rs.";
    expect(mentionRanges(text, sources).map((m) => text.slice(m.start, m.end))).toEqual(["src/app/main.rs", "lib.rs"]);
  });

  it.each([
    ["main.rs.bak", "followed by a further extension"],
    ["xmain.rs", "preceded by a letter"],
    ["util.ts", "shared by two sources"],
    ["src/app/main.rs/x", "inside a longer path"],
  ])("does not link %s (%s)", (text) => {
    expect(mentionRanges(text, sources)).toEqual([]);
  });

  it("resolves source links by path and line, or the only source with the path", () => {
    expect(resolveSource("source:src/app/main.rs#L12", sources)).toBe(0);
    expect(resolveSource("source:src/lib.rs#L40", sources)).toBe(1);
    expect(resolveSource("source:src%2Flib.rs", sources)).toBe(1);
    expect(resolveSource("source:%E0%A4%A", sources)).toBeNull();
    expect(resolveSource("source:nowhere.rs", sources)).toBeNull();
  });
});
