import { describe, expect, it } from "vitest";
import { occurrenceBefore } from "./selection";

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
