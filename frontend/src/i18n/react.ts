// Views follow the interface language: `useLanguage` gives the language and the text lookup
// together, and the view is drawn again whenever the language changes.

import { useSyncExternalStore } from "react";
import { interfaceLanguage, subscribeLanguage, type Language } from "./language";
import { cardCountText, textIn, type TextArgument } from "./lookup";
import type { TextKey } from "./texts";

export interface Texts {
  language: Language;
  t: (key: TextKey, ...args: TextArgument[]) => string;
  cards: (count: number) => string;
}

const cache = new Map<Language, Texts>();

function textsOf(language: Language): Texts {
  let texts = cache.get(language);
  if (!texts) {
    texts = {
      language,
      t: (key, ...args) => textIn(language, key, ...args),
      cards: (count) => cardCountText(language, count),
    };
    cache.set(language, texts);
  }
  return texts;
}

export function useLanguage(): Texts {
  const language = useSyncExternalStore(subscribeLanguage, interfaceLanguage, interfaceLanguage);
  return textsOf(language);
}
