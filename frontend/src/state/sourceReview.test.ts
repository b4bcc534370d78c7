// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from "vitest";
import type { Card, Source } from "../api/types";
import { affectedCards, anchorCards, checkedItems, dependencyPath, markReviewed, reviewItem, reviewKey, reviewVersion } from "./sourceReview";

const card = (id: string, dependsOn: string[] = []): Card => ({ id, title: id, body: "", sources: [], dependsOn }) as unknown as Card;
const src = (excerpt: string | null, fragmentSha256?: string): Source => ({ path: "a.ts", startLine: 1, endLine: 2, excerpt, fragmentSha256 });

beforeEach(() => localStorage.clear());

describe("the cards to recheck", () => {
  it("anchors the cards whose excerpt equals the chosen one (CR LF as LF) or that share its digest without one", () => {
    const [a, b, c, d] = ["a", "b", "c", "d"].map((id) => card(id));
    const chosen = src("x\ny", "f1");
    const anchors = anchorCards(
      [
        { card: a, source: chosen },
        { card: b, source: src("x\r\ny") },
        { card: c, source: src("other", "f1") },
        { card: d, source: src(null, "f1") },
        { card: a, source: src("x\ny") },
      ],
      chosen,
    );
    expect(anchors.map((x) => x.id)).toEqual(["a", "b", "d"]);
  });

  it("walks the dependants breadth-first, each card once by its shortest chain", () => {
    const cards = [card("a"), card("b", ["a"]), card("c", ["b", "a"]), card("d", ["c"]), card("e")];
    const affected = affectedCards(cards, [cards[0]]);
    expect(affected.map((x) => [x.card.id, x.via?.id ?? null, x.distance])).toEqual([
      ["a", null, 0],
      ["b", "a", 1],
      ["c", "a", 1],
      ["d", "c", 2],
    ]);
    expect(dependencyPath(affected, "d").map((x) => x.id)).toEqual(["a", "c", "d"]);
    expect(reviewItem(affected[3])).toBe('["d","c",2]');
    expect(reviewItem(affected[0])).toBe('["a",null,null]');
  });

  it("keeps marks per compared version: all checked, then a new current text shows them unchecked", () => {
    const snap = src("x\ny");
    const v1 = reviewVersion("p", "/repo", snap, "x\ny", { path: "a.ts", startLine: 1, endLine: 2, excerpt: "x\nz", sha256: "s1" }, "x\nz");
    const same = reviewVersion("p", "/repo", snap, "x\r\ny", { path: "a.ts", startLine: 1, endLine: 2, excerpt: "x\nz", sha256: "s1" }, "x\r\nz");
    expect(same).toEqual(v1);
    markReviewed(v1, "i1", true);
    expect([...markReviewed(v1, "i2", true)]).toEqual(["i1", "i2"]);
    const v2 = reviewVersion("p", "/repo", snap, "x\ny", { path: "a.ts", startLine: 1, endLine: 2, excerpt: "x\nw", sha256: "s2" }, "x\nw");
    expect(v2.scope).toBe(v1.scope);
    expect(v2.revision).not.toBe(v1.revision);
    expect(checkedItems(v2).size).toBe(0);
    expect(checkedItems(v1)).toEqual(new Set(["i1", "i2"]));
    // Unchecking the last item removes the record.
    markReviewed(v1, "i1", false);
    markReviewed(v1, "i2", false);
    expect(JSON.parse(localStorage.getItem(reviewKey("p"))!)).toEqual([]);
  });

  it("keeps the 60 records changed last and ignores unreadable ones", () => {
    for (let i = 0; i < 62; i++) markReviewed({ projectId: "p", scope: `s${i}`, revision: "r" }, "x", true);
    const stored = JSON.parse(localStorage.getItem(reviewKey("p"))!);
    expect(stored).toHaveLength(60);
    expect(stored[0].scope).toBe("s61");
    localStorage.setItem(reviewKey("p"), '[{"scope":1},"junk",{"scope":"s","revision":"r","checked":["a"]}]');
    expect(checkedItems({ projectId: "p", scope: "s", revision: "r" })).toEqual(new Set(["a"]));
    localStorage.setItem(reviewKey("p"), "{not json");
    expect(checkedItems({ projectId: "p", scope: "s", revision: "r" }).size).toBe(0);
  });
});
