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
