// The passage of the current text selection inside an element: its trimmed text (at most 1,200
// characters), the occurrence number among equal texts of the element and the range.

export const SELECTION_LIMIT = 1200;

export interface SelectionPassage {
  text: string;
  quote: string;
  occurrence: number;
  range: Range;
  clipboard: string;
}

// How many non-overlapping occurrences of `text`, searched from the start of `whole`, begin
// before `start`.
export function occurrenceBefore(whole: string, text: string, start: number): number {
  if (text === "") return 0;
  let n = 0;
  for (let at = whole.indexOf(text); at >= 0 && at < start; at = whole.indexOf(text, at + text.length)) n++;
  return n;
}

// The range of a passage inside an element: its text's occurrence number `occurrence` (counted
// as `occurrenceBefore` counts) in the element's whole text, or nothing when it is not there.
export function passageRange(element: Element, text: string, occurrence: number): Range | null {
  if (text === "") return null;
  const whole = element.textContent ?? "";
  let at = whole.indexOf(text);
  for (let n = 0; at >= 0 && n < occurrence; n++) at = whole.indexOf(text, at + text.length);
  if (at < 0) return null;
  const range = document.createRange();
  const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
  const end = at + text.length;
  let seen = 0;
  let started = false;
  for (let node = walker.nextNode() as Text | null; node; node = walker.nextNode() as Text | null) {
    const length = node.data.length;
    if (!started && at < seen + length) {
      range.setStart(node, at - seen);
      started = true;
    }
    if (started && end <= seen + length) {
      range.setEnd(node, end - seen);
      return range;
    }
    seen += length;
  }
  return null;
}

export function selectionPassage(element: Element): SelectionPassage | null {
  const selection = window.getSelection();
  if (!selection || selection.rangeCount === 0 || selection.isCollapsed) return null;
  const range = selection.getRangeAt(0);
  if (!element.contains(range.startContainer) || !element.contains(range.endContainer)) return null;
  const raw = range.toString();
  const text = Array.from(raw.trim()).slice(0, SELECTION_LIMIT).join("");
  if (text === "") return null;
  const before = document.createRange();
  before.setStart(element, 0);
  before.setEnd(range.startContainer, range.startOffset);
  const leading = raw.length - raw.trimStart().length;
  const start = before.toString().length + leading;
  return { text, quote: text, occurrence: occurrenceBefore(element.textContent ?? "", text, start), range: range.cloneRange(), clipboard: selection.toString() };
}

type Highlights = { set(name: string, value: unknown): void; delete(name: string): void };
// The page's named highlights, where the web view has them.
export function highlights(): Highlights | null {
  const css = globalThis.CSS as unknown as { highlights?: Highlights } | undefined;
  return css?.highlights && "Highlight" in globalThis ? css.highlights : null;
}

export const PREVIEW_HIGHLIGHT = "selection-question-preview";
export const PREVIEW_MARKER = "data-selection-preview";

// From start-up: a selection inside an element marked as question-selectable is mirrored by a
// named highlight and the element carries a marker, so that the passage stays visible while the
// question form beside it has the focus. Returns the way to stop.
export function mirrorQuestionSelection(): () => void {
  const h = highlights();
  if (!h) return () => {};
  const Highlight = (globalThis as unknown as { Highlight: new (r: Range) => unknown }).Highlight;
  let marked: Element | null = null;
  const update = () => {
    const selection = window.getSelection();
    const range = selection && selection.rangeCount > 0 && !selection.isCollapsed ? selection.getRangeAt(0) : null;
    const start = range && (range.startContainer instanceof Element ? range.startContainer : range.startContainer.parentElement);
    const holder = start?.closest('[data-question-selectable="true"]') ?? null;
    const inside = range && holder?.contains(range.endContainer) ? holder : null;
    // Focus moving into the question form leaves the mirrored passage as it was.
    if (!inside && document.activeElement?.closest("form.selection-question")) return;
    if (marked && marked !== inside) marked.removeAttribute(PREVIEW_MARKER);
    marked = inside;
    if (inside && range) {
      inside.setAttribute(PREVIEW_MARKER, "");
      h.set(PREVIEW_HIGHLIGHT, new Highlight(range.cloneRange()));
    } else h.delete(PREVIEW_HIGHLIGHT);
  };
  document.addEventListener("selectionchange", update);
  return () => {
    document.removeEventListener("selectionchange", update);
    marked?.removeAttribute(PREVIEW_MARKER);
    h.delete(PREVIEW_HIGHLIGHT);
  };
}
