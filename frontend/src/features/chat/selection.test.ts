// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { occurrenceBefore, passageRange } from "./selection";

describe("the occurrence number of a passage", () => {
  it.each([
    ["alpha beta alpha gamma alpha", "alpha", 23, 2],
    ["alpha beta alpha gamma alpha", "alpha", 11, 1],
    ["alpha beta alpha gamma alpha", "alpha", 0, 0],
    // Occurrences do not overlap: "aa" in "aaaa" starts at 0 and 2.
    ["aaaa", "aa", 2, 1],
    ["aaaa", "aa", 1, 1],
    ["x", "", 1, 0],
  ])("%j, %j before %i is %i", (whole, text, start, n) => expect(occurrenceBefore(whole, text, start)).toBe(n));
});

describe("the range of a passage", () => {
  const element = document.createElement("div");
  element.innerHTML = "<p>one <b>two</b> one</p><p>two three</p>";
  it.each([
    ["two", 0, "two", "B"],
    ["two", 1, "two", "P"],
    ["one two", 0, "one two", "P"],
    ["two three", 0, "two three", "P"],
    ["two", 2, null, null],
    ["four", 0, null, null],
  ])("%j, occurrence %i", (text, occurrence, found, parent) => {
    const range = passageRange(element, text, occurrence);
    expect(range?.toString() ?? null).toBe(found);
    expect(range ? (range.startContainer.parentElement!.tagName) : null).toBe(parent);
  });
});
