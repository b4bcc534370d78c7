import { afterEach, describe, expect, it } from "vitest";
import {
  automaticLanguage,
  cardCountText,
  displayTitle,
  failureText,
  initialiseLanguage,
  interfaceLanguage,
  isDefaultTitle,
  LANGUAGE_KEY,
  languageOfLocales,
  languageSetting,
  MESSAGE_PAIRS,
  ADDED_MESSAGE_PAIRS,
  setLanguageSetting,
  subscribeLanguage,
  TEXTS,
  text,
  textIn,
  translateMessage,
} from "./index";

// A page of our own: storage that counts writes, the web view's languages and their change
// event, and a root element.
function page(options: { stored?: string | null; languages?: string[]; failingStorage?: boolean } = {}) {
  const store = new Map<string, string>();
  if (options.stored != null) store.set(LANGUAGE_KEY, options.stored);
  const writes: [string, string | null][] = [];
  let languages = options.languages ?? [];
  let changed: (() => void) | undefined;
  const root = { lang: "", setAttribute: (_n: string, v: string) => (root.lang = v) };
  const fail = () => {
    throw new Error("storage unavailable");
  };
  const storage = options.failingStorage
    ? { getItem: fail, setItem: fail, removeItem: fail }
    : {
        getItem: (k: string) => store.get(k) ?? null,
        setItem: (k: string, v: string) => {
          writes.push([k, v]);
          store.set(k, v);
        },
        removeItem: (k: string) => {
          writes.push([k, null]);
          store.delete(k);
        },
      };
  return {
    store,
    writes,
    root,
    setLanguages(next: string[]) {
      languages = next;
      changed?.();
    },
    env(systemLocales: () => Promise<unknown>) {
      return {
        systemLocales,
        storage,
        preferredLanguages: () => languages,
        onLanguagesChange: (cb: () => void) => {
          changed = cb;
          return () => (changed = undefined);
        },
        root,
      };
    },
  };
}

const locales = (list: unknown) => () => Promise.resolve(list);

afterEach(async () => {
  await initialiseLanguage(page().env(locales(["en"])));
});

describe("the interface language", () => {
  it.each([
    [["ru", "ru-RU"], "ru"],
    [["ru_RU.UTF-8"], "ru"],
    [["en-GB"], "en"],
    [["de_DE.UTF-8", "C"], "en"],
    [["C"], "en"],
    [["C.UTF-8"], "en"],
    [["de-DE", "RU"], "ru"],
  ])("from the system locales %j is %s", async (list, expected) => {
    const p = page({ languages: ["ru-RU"] });
    await expect(initialiseLanguage(p.env(locales(list)))).resolves.toBe(expected);
    expect(interfaceLanguage()).toBe(expected);
    expect(p.root.lang).toBe(expected);
  });

  it("picks the first Russian or English tag", () => {
    expect(languageOfLocales(["fr", "en_US", "ru"])).toBe("en");
    expect(languageOfLocales(["fr"])).toBeUndefined();
  });

  it("follows the web view's languages while the system reports none", async () => {
    const p = page({ languages: ["de", "ru-RU"] });
    let told = 0;
    const stop = subscribeLanguage(() => told++);
    await initialiseLanguage(p.env(locales([])));
    expect(interfaceLanguage()).toBe("ru");
    told = 0;
    p.setLanguages(["en-US"]);
    expect(interfaceLanguage()).toBe("en");
    expect(p.root.lang).toBe("en");
    expect(told).toBe(1);
    stop();
  });

  it("keeps the system's language when the web view's languages change", async () => {
    const p = page({ languages: ["ru"] });
    await initialiseLanguage(p.env(locales(["C.UTF-8"])));
    expect(interfaceLanguage()).toBe("en");
    p.setLanguages(["ru"]);
    expect(interfaceLanguage()).toBe("en");
  });

  it("counts a failing system_locales as no locales", async () => {
    const p = page({ languages: ["ru"] });
    await initialiseLanguage(p.env(() => Promise.reject("Not available yet: system_locales")));
    expect(interfaceLanguage()).toBe("ru");
  });

  it("takes the stored setting over the system", async () => {
    const p = page({ stored: "ru" });
    await initialiseLanguage(p.env(locales(["en-US"])));
    expect(languageSetting()).toBe("ru");
    expect(automaticLanguage()).toBe("en");
    expect(interfaceLanguage()).toBe("ru");
    expect(p.root.lang).toBe("ru");
  });

  it.each([["de"], [""], ["auto"]])("reads the stored value %j as auto", async (stored) => {
    const p = page({ stored });
    await initialiseLanguage(p.env(locales(["ru"])));
    expect(languageSetting()).toBe("auto");
    expect(interfaceLanguage()).toBe("ru");
  });

  it("stores a choice once, and auto as no key", async () => {
    const p = page();
    await initialiseLanguage(p.env(locales(["en"])));
    setLanguageSetting("ru");
    setLanguageSetting("ru");
    expect(p.writes).toEqual([[LANGUAGE_KEY, "ru"]]);
    expect(interfaceLanguage()).toBe("ru");
    expect(p.root.lang).toBe("ru");
    setLanguageSetting("auto");
    expect(p.store.has(LANGUAGE_KEY)).toBe(false);
    expect(interfaceLanguage()).toBe("en");
  });

  it("works on when the storage fails", async () => {
    const p = page({ failingStorage: true });
    await initialiseLanguage(p.env(locales(["en"])));
    expect(languageSetting()).toBe("auto");
    setLanguageSetting("ru");
    expect(interfaceLanguage()).toBe("ru");
  });
});

describe("texts", () => {
  it("has 752 keys, each with a Russian and an English text", () => {
    const rows = Object.entries(TEXTS);
    expect(rows).toHaveLength(752);
    for (const [key, [ru, en]] of rows) {
      expect(ru, key).not.toBe("");
      expect(en, key).not.toBe("");
      // Both texts take the same placeholders.
      const slots = (s: string) => [...s.matchAll(/\{(\d+)\}/g)].map((m) => m[1]).sort().join();
      expect(slots(ru), key).toBe(slots(en));
    }
  });

  it("fills placeholders by position", () => {
    expect(textIn("ru", "mapStatus", "3 карточки", 2)).toBe("3 карточки · слой 2");
    expect(textIn("en", "refreshSummary", 4, 2, 1)).toBe("Checked 4 · updated 2 · links adjusted 1");
    expect(textIn("en", "mapStatus", null)).toBe(" · layer ");
    expect(textIn("en", "library")).toBe("Library");
  });

  it("speaks the interface language", async () => {
    await initialiseLanguage(page().env(locales(["ru_RU.UTF-8"])));
    expect(text("library")).toBe("Библиотека");
  });

  it.each([
    [1, "1 карточка"],
    [21, "21 карточка"],
    [2, "2 карточки"],
    [4, "4 карточки"],
    [22, "22 карточки"],
    [0, "0 карточек"],
    [5, "5 карточек"],
    [11, "11 карточек"],
    [12, "12 карточек"],
    [14, "14 карточек"],
    [25, "25 карточек"],
    [111, "111 карточек"],
  ])("counts %i as %s in Russian", (count, expected) => {
    expect(cardCountText("ru", count)).toBe(expected);
  });

  it.each([
    [1, "1 card"],
    [0, "0 cards"],
    [2, "2 cards"],
    [21, "21 cards"],
  ])("counts %i as %s in English", (count, expected) => {
    expect(cardCountText("en", count)).toBe(expected);
  });

  it("shows the default title in the language asked for", () => {
    expect(isDefaultTitle("New project")).toBe(true);
    expect(isDefaultTitle("Новый проект")).toBe(true);
    expect(isDefaultTitle("New project 2")).toBe(false);
    expect(displayTitle("New project", "ru")).toBe("Новый проект");
    expect(displayTitle("Новый проект", "en")).toBe("New project");
    expect(displayTitle("My map", "ru")).toBe("My map");
  });
});

describe("back-end messages", () => {
  it("has 254 pairs, each with both forms and the same slots", () => {
    expect(MESSAGE_PAIRS).toHaveLength(254);
    const slots = (s: string) => [...s.matchAll(/\{(\d+)\}/g)].map((m) => m[1]).sort().join();
    for (const [ru, en] of MESSAGE_PAIRS) {
      expect(en, ru).not.toBe("");
      expect(slots(en), ru).toBe(slots(ru));
    }
    expect(new Set(MESSAGE_PAIRS.map((p) => p[0])).size).toBe(254);
    expect(new Set(MESSAGE_PAIRS.map((p) => p[1])).size).toBe(254);
    const all = [...MESSAGE_PAIRS, ...ADDED_MESSAGE_PAIRS];
    for (const [ru, en] of ADDED_MESSAGE_PAIRS) expect(slots(en), ru).toBe(slots(ru));
    expect(new Set(all.map((p) => p[0])).size).toBe(all.length);
    expect(new Set(all.map((p) => p[1])).size).toBe(all.length);
  });

  it.each([
    ["Карточка a ссылается на отсутствующую карточку b", "Card a links to missing card b"],
    ["Не удалось открыть исходник: Исходник не найден", "Could not open the source file: Source file not found"],
    ["Синхронизация вернула HTTP 502: Bad Gateway", "Sync returned HTTP 502: Bad Gateway"],
    ["Ошибка X: Проект не найден", "Ошибка X: Project not found"],
    ["Проект не найден: нет такой строки", "Project not found: нет такой строки"],
    ["Некорректная карта (demo.json): Карточка a ссылается на отсутствующую карточку b",
      "Invalid map (demo.json): Card a links to missing card b"],
    ["Строки src/a.rs:3–9 вне предоставленного фрагмента", "Lines src/a.rs:3–9 are outside the provided excerpt"],
    ["UNAUTHENTICATED", "Sign in to share the project"],
    ["SHARE_READ_ONLY", "This project is view only."],
    ["FORBIDDEN", "FORBIDDEN"],
    ["Claude не завершил ответ", "Claude did not finish the response"],
    ["Не удалось связаться с OpenAI", "Could not reach OpenAI"],
    ["Grok вернул ошибку HTTP 503 Service Unavailable", "Grok returned HTTP error 503 Service Unavailable"],
    ["OpenAI вернул ошибку HTTP 500", "OpenAI returned HTTP error 500"],
    ["something else entirely", "something else entirely"],
    ["Версия проекта не найдена", "Версия проекта не найдена"],
  ])("%j reads in English as %j", (message, english) => {
    expect(translateMessage(message, "en")).toBe(english);
  });

  it("matches only where a part of the message begins and ends", () => {
    expect(translateMessage("Старый Проект не найден", "en")).toBe("Старый Проект не найден");
    expect(translateMessage("Проект не найден совсем", "en")).toBe("Проект не найден совсем");
  });

  it("turns English messages back into Russian", () => {
    expect(translateMessage("Card a links to missing card b", "ru")).toBe(
      "Карточка a ссылается на отсутствующую карточку b",
    );
    expect(translateMessage("UNAUTHENTICATED", "ru")).toBe("Войдите в аккаунт, чтобы поделиться проектом");
    expect(translateMessage("Sync returned HTTP 500: Project not found", "ru")).toBe(
      "Синхронизация вернула HTTP 500: Проект не найден",
    );
  });

  it("puts the slots where the other language wants them", () => {
    expect(translateMessage("Модель перегенерирует пакет 2 из 5", "en")).toBe("The model is regenerating batch 2 of 5");
    expect(translateMessage("Повторяется номер шага 3 у карточки root", "en")).toBe(
      "Step number 3 is duplicated under card root",
    );
  });

  it("gives any failure as text in the interface language", async () => {
    await initialiseLanguage(page().env(locales(["en"])));
    expect(failureText("Проект не найден")).toBe("Project not found");
    expect(failureText(new Error("Карточка не найдена"))).toBe("Card not found");
    expect(failureText({ message: "Исходник не найден" })).toBe("Source file not found");
    expect(failureText(42)).toBe("42");
    setLanguageSetting("ru");
    expect(failureText("Project not found")).toBe("Проект не найден");
  });
});
