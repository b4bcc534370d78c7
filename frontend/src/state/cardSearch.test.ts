import { describe, expect, it } from "vitest";
import type { Card } from "../api";
import { searchCards, searchEntries, snippetOf } from "./cardSearch";

const card = (id: string, title: string, body = "", extra: Partial<Card> = {}): Card => ({ id, title, body, sources: [], ...extra });

const cards = [
  card("root", "Overview", "The service takes orders."),
  card("store", "Store", "Rows are kept in one transaction with their events."),
  card("ab", "Abacus", "Counting."),
  card("events", "Events", "An ab-test of the publisher.", { layerTitle: "Messaging" }),
];
const entries = searchEntries(cards);
const ids = (r: ReturnType<typeof searchCards>) => r.results.map((x) => x.entry.card.id);

describe("the card search", () => {
  it("lists the recent cards first for an empty query, in the order they were visited", () => {
    const r = searchCards(entries, "  ", 24, ["events", "store"]);
    expect(ids(r)).toEqual(["events", "store", "root", "ab"]);
    expect(r.total).toBe(4);
  });

  it("a one-letter query lists title matches only; two letters count body matches too", () => {
    // "events" is named "Messaging"; the bodies of "root" and "store" hold an "a" but do not count.
    const one = searchCards(entries, "a", 24);
    expect(ids(one)).toEqual(["ab", "events"]);
    expect(one.total).toBe(2);
    const two = searchCards(entries, "ab", 24);
    expect(ids(two)).toEqual(["ab", "events"]);
    expect(two.total).toBe(2);
  });

  it("ranks an exact label before a prefix before a contained match, and finds a body word", () => {
    const more = searchEntries([card("x", "Store room"), card("y", "The store"), card("z", "Store")]);
    expect(ids(searchCards(more, "store", 24))).toEqual(["z", "x", "y"]);
    const r = searchCards(entries, "TRANSACTION", 24);
    expect(ids(r)).toEqual(["store"]);
    expect(r.results[0].snippet).toContain("transaction");
  });

  it("matches words independently of their order, in the step label, title or id", () => {
    expect(ids(searchCards(entries, "messaging events", 24))).toEqual(["events"]);
    expect(ids(searchCards(entries, "events messaging", 24))).toEqual(["events"]);
  });

  it("keeps the limit and counts the rest", () => {
    const many = searchEntries(Array.from({ length: 30 }, (_, i) => card(`c${i}`, `Step ${i}`)));
    const r = searchCards(many, "step", 24);
    expect(r.results).toHaveLength(24);
    expect(r.total).toBe(30);
  });

  it("cuts a snippet around the word with ellipses and collapsed white space", () => {
    const body = `${"lead ".repeat(20)}the   needle\n\nis ${"tail ".repeat(30)}`;
    const s = snippetOf(body, body.toLowerCase(), ["needle"], "");
    expect(s.startsWith("…")).toBe(true);
    expect(s.endsWith("…")).toBe(true);
    expect(s).toContain("the needle is");
    expect(snippetOf("short needle", "short needle", ["needle"], "")).toBe("short needle");
  });
});
