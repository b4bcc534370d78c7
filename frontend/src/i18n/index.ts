// Languages and texts: the text table by key, plurals of card counts, the default project
// title, and the back end's messages in the interface language.

export {
  LANGUAGE_KEY,
  automaticLanguage,
  initialiseLanguage,
  interfaceLanguage,
  languageOfLocales,
  languageSetting,
  setLanguageSetting,
  subscribeLanguage,
} from "./language";
export type { Language, LanguageEnvironment, LanguageSetting } from "./language";
export { TEXTS } from "./texts";
export type { TextKey } from "./texts";
export { MESSAGE_CODES } from "./translate";
export { ADDED_MESSAGE_PAIRS, MESSAGE_PAIRS } from "./messages";
export { useLanguage } from "./react";
export type { Texts } from "./react";

export {
  cardCountText,
  displayTitle,
  failureText,
  isDefaultTitle,
  text,
  textIn,
  translateMessage,
} from "./lookup";
export type { TextArgument } from "./lookup";
