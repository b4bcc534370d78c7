// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { mirrorQuestionSelection, occurrenceBefore, passageRange, PREVIEW_HIGHLIGHT, PREVIEW_MARKER } from "./selection";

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

describe("the selection preview", () => {
  const g = globalThis as unknown as { CSS?: unknown; Highlight?: unknown };
  afterEach(() => {
    delete g.Highlight;
    document.body.innerHTML = "";
  });

  it("mirrors a selection inside a question-selectable element and marks the element, until it leaves", () => {
    const shown = new Map<string, { range: Range }>();
    g.CSS = { ...(g.CSS as object), highlights: shown };
    g.Highlight = class {
      constructor(public range: Range) {}
    };
    document.body.innerHTML =
      '<div id="card" data-question-selectable="true"><p>alpha <b>beta</b></p></div><p id="plain">gamma</p><form class="selection-question"><input></form>';
    const stop = mirrorQuestionSelection();
    const select = (node: Node, from: number, to: number, end: Node = node) => {
      const range = document.createRange();
      range.setStart(node, from);
      range.setEnd(end, to);
      getSelection()!.removeAllRanges();
      getSelection()!.addRange(range);
      document.dispatchEvent(new Event("selectionchange"));
    };
    const card = document.getElementById("card")!;
    const alpha = card.querySelector("p")!.firstChild!;
    select(alpha, 0, 4, card.querySelector("b")!.firstChild!);
    expect(shown.get(PREVIEW_HIGHLIGHT)?.range.toString()).toBe("alpha beta");
    expect(card.hasAttribute(PREVIEW_MARKER)).toBe(true);
    // The question form taking the focus keeps the passage shown.
    document.querySelector("input")!.focus();
    getSelection()!.removeAllRanges();
    document.dispatchEvent(new Event("selectionchange"));
    expect(shown.has(PREVIEW_HIGHLIGHT)).toBe(true);
    document.querySelector("input")!.blur();
    // A selection outside any such element is not mirrored, and the marker goes.
    select(document.getElementById("plain")!.firstChild!, 0, 3);
    expect(shown.has(PREVIEW_HIGHLIGHT)).toBe(false);
    expect(card.hasAttribute(PREVIEW_MARKER)).toBe(false);
    select(alpha, 0, 5);
    expect(shown.get(PREVIEW_HIGHLIGHT)?.range.toString()).toBe("alpha");
    stop();
    expect(shown.has(PREVIEW_HIGHLIGHT)).toBe(false);
    expect(card.hasAttribute(PREVIEW_MARKER)).toBe(false);
  });
});
