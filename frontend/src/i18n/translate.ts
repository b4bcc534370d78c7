// The back end's messages in the interface language. A failure arrives as its message followed
// by its causes, each after ": "; every pair is matched only where a part begins and ends, so a
// failure is translated part by part and what no pair knows stays as it came.

import type { Language } from "./language";
import { ADDED_MESSAGE_PAIRS, MESSAGE_PAIRS } from "./messages";
import { TEXTS, type TextKey } from "./texts";

// Codes of the account service translated as a whole.
export const MESSAGE_CODES: Readonly<Record<string, TextKey>> = {
  SHARE_PROJECT_NOT_FOUND: "projectLinkUnavailable",
  SHARE_READ_ONLY: "projectLinkReadOnly",
  SHARE_VERSION_CONFLICT: "sharedSchemeConflict",
  INVALID_SYNC: "sharedSchemeInvalid",
  UNAUTHENTICATED: "projectShareSignIn",
};

interface Pattern {
  regex: RegExp;
  slots: number[];
  target: string;
}

const SLOT = /\{(\d+)\}/g;

function escape(literal: string): string {
  return literal.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

function pattern(source: string, target: string): Pattern & { length: number } {
  const slots: number[] = [];
  let body = "";
  let last = 0;
  for (const m of source.matchAll(SLOT)) {
    body += escape(source.slice(last, m.index));
    body += "(.+?)";
    slots.push(Number(m[1]));
    last = m.index + m[0].length;
  }
  body += escape(source.slice(last));
  return { regex: new RegExp(`(^|: )${body}(?=: |$)`, "gsu"), slots, target, length: source.length };
}

function patternsFor(language: Language): Pattern[] {
  const from = language === "en" ? 0 : 1;
  const list = [...MESSAGE_PAIRS, ...ADDED_MESSAGE_PAIRS].map((pair) => pattern(pair[from], pair[1 - from]));
  // Fewer slots first; with as many slots, the longer source first. The sort is stable, so
  // equal ones keep the table's order.
  list.sort((a, b) => a.slots.length - b.slots.length || b.length - a.length);
  return list;
}

// Built on a language's first translation: a start-up that shows no failure builds none.
const patterns: Partial<Record<Language, Pattern[]>> = {};
const patternsOf = (language: Language): Pattern[] => (patterns[language] ??= patternsFor(language));

function fill(target: string, slots: number[], values: string[]): string {
  return target.replace(SLOT, (whole, n: string) => {
    const at = slots.indexOf(Number(n));
    return at < 0 ? whole : values[at];
  });
}

export function translateMessageIn(message: string, language: Language): string {
  const code = MESSAGE_CODES[message];
  if (code) return TEXTS[code][language === "ru" ? 0 : 1];
  let text = message;
  for (const p of patternsOf(language)) {
    text = text.replace(p.regex, (...match: unknown[]) => {
      const separator = match[1] as string;
      const values = match.slice(2, 2 + p.slots.length) as string[];
      return separator + fill(p.target, p.slots, values);
    });
  }
  return text;
}
