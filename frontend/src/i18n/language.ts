// The interface language: the stored setting, or else the language of the system's locales
// (the web view's languages when the system reports none). The root element's `lang` always
// holds it; views subscribe to hear a change.

export type Language = "ru" | "en";
export type LanguageSetting = "auto" | Language;

export const LANGUAGE_KEY = "quorvane.language";

// What the language module needs of the page; tests pass their own.
export interface LanguageEnvironment {
  systemLocales: () => Promise<unknown>;
  storage?: Pick<Storage, "getItem" | "setItem" | "removeItem"> | null;
  // The web view's preferred languages, read afresh each time.
  preferredLanguages?: () => readonly string[];
  // Subscribes to the web view's "languages changed"; returns the way to stop.
  onLanguagesChange?: (callback: () => void) => () => void;
  root?: { setAttribute(name: string, value: string): void } | null;
}

// The first tag whose language part is Russian or English decides; with none, English.
export function languageOfLocales(tags: readonly unknown[]): Language | undefined {
  for (const tag of tags) {
    if (typeof tag !== "string") continue;
    const part = tag.toLowerCase().split(/[-_]/, 1)[0];
    if (part === "ru" || part === "en") return part;
  }
  return undefined;
}

function automaticOf(tags: readonly unknown[]): Language {
  return languageOfLocales(tags) ?? "en";
}

function pageStorage(): LanguageEnvironment["storage"] {
  try {
    return (globalThis as { localStorage?: Storage }).localStorage ?? null;
  } catch {
    return null;
  }
}

function pageLanguages(): readonly string[] {
  const nav = (globalThis as { navigator?: { languages?: readonly string[]; language?: string } }).navigator;
  if (!nav) return [];
  if (nav.languages && nav.languages.length > 0) return nav.languages;
  return nav.language ? [nav.language] : [];
}

function pageLanguageChanges(callback: () => void): () => void {
  const w = globalThis as { addEventListener?: Window["addEventListener"]; removeEventListener?: Window["removeEventListener"] };
  if (!w.addEventListener || !w.removeEventListener) return () => {};
  w.addEventListener("languagechange", callback);
  return () => w.removeEventListener?.("languagechange", callback);
}

function pageRoot(): LanguageEnvironment["root"] {
  return (globalThis as { document?: Document }).document?.documentElement ?? null;
}

let setting: LanguageSetting = "auto";
let automatic: Language = automaticOf(pageLanguages());
interface Page {
  storage: LanguageEnvironment["storage"] | null;
  preferredLanguages: () => readonly string[];
  onLanguagesChange: (callback: () => void) => () => void;
  root: LanguageEnvironment["root"] | null;
}

let environment: Page | undefined;
let stopFollowing: () => void = () => {};
const subscribers = new Set<() => void>();

function readSetting(storage: LanguageEnvironment["storage"]): LanguageSetting {
  try {
    const stored = storage?.getItem(LANGUAGE_KEY);
    return stored === "ru" || stored === "en" ? stored : "auto";
  } catch {
    return "auto";
  }
}

function apply(): void {
  try {
    (environment?.root ?? pageRoot())?.setAttribute("lang", interfaceLanguage());
  } catch {
    // A page without a root element has nothing to mark.
  }
  for (const subscriber of Array.from(subscribers)) subscriber();
}

export function interfaceLanguage(): Language {
  return setting === "auto" ? automatic : setting;
}

export function languageSetting(): LanguageSetting {
  return setting;
}

export function automaticLanguage(): Language {
  return automatic;
}

// Runs once at boot, before the first draw; a failing `system_locales` counts as no locales.
export async function initialiseLanguage(env: LanguageEnvironment): Promise<Language> {
  stopFollowing();
  stopFollowing = () => {};
  const current: Page = {
    storage: env.storage === undefined ? pageStorage() : env.storage,
    preferredLanguages: env.preferredLanguages ?? pageLanguages,
    onLanguagesChange: env.onLanguagesChange ?? pageLanguageChanges,
    root: env.root === undefined ? pageRoot() : env.root,
  };
  environment = current;
  setting = readSetting(current.storage);
  automatic = automaticOf(current.preferredLanguages());
  let locales: unknown[] = [];
  try {
    const answer = await env.systemLocales();
    if (Array.isArray(answer)) locales = answer;
  } catch {
    locales = [];
  }
  if (locales.length > 0) {
    automatic = automaticOf(locales);
  } else {
    stopFollowing = current.onLanguagesChange(() => {
      const next = automaticOf(current.preferredLanguages());
      if (next === automatic) return;
      automatic = next;
      apply();
    });
  }
  apply();
  return interfaceLanguage();
}

export function setLanguageSetting(next: LanguageSetting): void {
  if (next === setting) return;
  setting = next;
  try {
    const storage = environment ? environment.storage : pageStorage();
    if (next === "auto") storage?.removeItem(LANGUAGE_KEY);
    else storage?.setItem(LANGUAGE_KEY, next);
  } catch {
    // The setting holds for this session.
  }
  apply();
}

// Hears every change of the interface language; returns the way to stop.
export function subscribeLanguage(callback: () => void): () => void {
  subscribers.add(callback);
  return () => {
    subscribers.delete(callback);
  };
}
