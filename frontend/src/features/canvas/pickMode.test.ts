import { describe, expect, it } from "vitest";
import { previewPath } from "./pickMode";

const source = { x: 100, y: 100, width: 200, height: 50 };

describe("the preview of a connection being drawn", () => {
  it.each([
    // Across to a card well to the right: from the source's right middle into its left middle.
    ["a card to the right", { x: 600, y: 300, width: 200, height: 50 }, { x: 0, y: 0 }, "M300 125 C450 125 450 325 600 325"],
    // Below and overlapping in x: from the bottom middle into the top middle.
    ["a card below", { x: 150, y: 400, width: 200, height: 50 }, { x: 0, y: 0 }, "M200 150 C200 275 250 275 250 400"],
    // The pointer half the width to the left: across, ending at the pointer.
    ["the pointer to the left", null, { x: 0, y: 300 }, "M100 125 C50 125 50 300 0 300"],
    // The pointer just above, nearer than half the width: upwards from the top middle.
    ["the pointer above", null, { x: 220, y: 0 }, "M200 100 C200 50 220 50 220 0"],
  ])("towards %s", (_name, target, pointer, path) => {
    expect(previewPath(source, target, pointer)).toBe(path);
  });
});
