// The text table by key, card-count plurals, the default project title and failures as text.

import { interfaceLanguage, type Language } from "./language";
import { TEXTS, type TextKey } from "./texts";
import { translateMessageIn } from "./translate";

export type TextArgument = string | number | bigint | boolean | null | undefined;

const PLACEHOLDER = /\{(\d+)\}/g;

// The key's text in the given language with its placeholders filled; a missing or null
// argument gives an empty text.
export function textIn(language: Language, key: TextKey, ...args: TextArgument[]): string {
  const row = TEXTS[key];
  if (!row) throw new Error(`no text for the key ${String(key)}`);
  const template: string = row[language === "ru" ? 0 : 1];
  if (args.length === 0 && !template.includes("{")) return template;
  return template.replace(PLACEHOLDER, (_whole, n: string) => {
    const value = args[Number(n)];
    return value === null || value === undefined ? "" : String(value);
  });
}

export function text(key: TextKey, ...args: TextArgument[]): string {
  return textIn(interfaceLanguage(), key, ...args);
}

// Made on a language's first count.
const plurals: Partial<Record<Language, Intl.PluralRules>> = {};

export function cardCountText(language: Language, count: number): string {
  const category = (plurals[language] ??= new Intl.PluralRules(language)).select(count);
  const key: TextKey = category === "one" ? "cardCountOne" : category === "few" ? "cardCountFew" : "cardCountMany";
  return textIn(language, key, count);
}

export function isDefaultTitle(title: string): boolean {
  return title === TEXTS.newProject[0] || title === TEXTS.newProject[1];
}

export function displayTitle(title: string, language: Language = interfaceLanguage()): string {
  return isDefaultTitle(title) ? textIn(language, "newProject") : title;
}

export function translateMessage(message: string, language: Language = interfaceLanguage()): string {
  return translateMessageIn(message, language);
}

// The text of any failure in the interface language: an error object's message, or the
// failure itself as text.
export function failureText(failure: unknown): string {
  let message: string;
  if (typeof failure === "string") message = failure;
  else if (failure instanceof Error) message = failure.message;
  else if (failure && typeof failure === "object" && typeof (failure as { message?: unknown }).message === "string")
    message = (failure as { message: string }).message;
  else message = String(failure);
  return translateMessage(message);
}

