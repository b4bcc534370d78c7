// The back end writes its messages to the user in Russian; each one must have a pair, or the
// English interface would show it untranslated. This reads every Russian string literal of the
// C++ sources and fails for one that no pair covers, so a reworded message cannot silently stop
// being translated.

import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { ADDED_MESSAGE_PAIRS, MESSAGE_PAIRS } from "./messages";
import { translateMessageIn } from "./translate";

const repo = fileURLToPath(new URL("../../..", import.meta.url));

// Russian literals that are not messages to the user.
const NOT_MESSAGES: Record<string, string> = {
  "Новый проект": "the default project title, recognised by the interface's own text",
  "Пояснение": "the layer title given to answer cards",
  "Подробнее — ": "prose of a card body: the related-card line",
  "Подробнее": "prose of a card body: the lead-in of the line linking a card's children",
  "Источники": "prose of a card body: the lead-in of the line of cited web pages",
  "Связанные карточки": "prose of a card body: the lead-in of the line of related cards",
  "Объясни «{}» в контексте этой карточки.": "the default question of an explanation, in the answer's language",
  "Вопрос по карточке": "the stored question of an answer to a typed question, in the answer's language",
  "Актуализируй объяснение": "the refresh request a model is given, in the answer's language",
  "Связанные карточки\\n\\n": "prose of a card body: the related-card heading",
  "Связанные карточки — ": "prose of a card body: the related-card line",
  "Начните исследование, чтобы построить карту проекта.": "the body of a new project's root card",
  "Запустите ресерч, чтобы построить карту проекта.": "the body of an older root card, recognised as a placeholder",
  "Привяжите папку с исходниками и запустите ресерч, чтобы заполнить карту проекта.":
    "the body of an older root card, recognised as a placeholder",
};

function sourceFiles(dir: string, out: string[] = []): string[] {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) {
      if (name !== "itest") sourceFiles(path, out);
    } else if (/\.(cpp|hpp|h)$/.test(name) && !/_test\.cpp$/.test(name)) {
      out.push(path);
    }
  }
  return out;
}

// The string literals of a C++ file, comments skipped; escapes are kept as written.
export function stringLiterals(code: string): string[] {
  const out: string[] = [];
  let i = 0;
  while (i < code.length) {
    const c = code[i];
    if (c === "/" && code[i + 1] === "/") {
      const end = code.indexOf("\n", i);
      i = end < 0 ? code.length : end;
    } else if (c === "/" && code[i + 1] === "*") {
      const end = code.indexOf("*/", i + 2);
      i = end < 0 ? code.length : end + 2;
    } else if (c === "R" && code[i + 1] === '"' && !/\w/.test(code[i - 1] ?? "")) {
      const open = code.indexOf("(", i + 2);
      const delimiter = ")" + code.slice(i + 2, open) + '"';
      const end = code.indexOf(delimiter, open);
      out.push(code.slice(open + 1, end));
      i = end + delimiter.length;
    } else if (c === '"' || c === "'") {
      let j = i + 1;
      while (j < code.length && code[j] !== c && code[j] !== "\n") j += code[j] === "\\" ? 2 : 1;
      if (c === '"') out.push(code.slice(i + 1, j));
      i = j + 1;
    } else {
      i++;
    }
  }
  return out;
}

const CYRILLIC = /[А-Яа-яЁё]/;
const SLOT = /\{\d*\}/g;

const escape = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

// A literal as the back end sends it: its escapes read, each slot of a format string filled with
// a value, and a cause wrapped after it as a failure carries one.
function composed(literal: string): string {
  const text = literal
    .replace(/\\(["'\\])/g, "$1")
    .replace(/\\n/g, "\n")
    .replace(SLOT, "value");
  return /: $/.test(text) ? `${text}disk full` : `${text}: disk full`;
}

// A literal is covered when it is a whole Russian form (a `{}` of a format string standing for
// a slot) or an instance of one, or one of the literal pieces between the slots of a form, as
// when a message is joined from literals and values.
function covered(literal: string, forms: string[]): boolean {
  const asForm = literal.replace(SLOT, "{}");
  return forms.some((form) => {
    if (form.replace(SLOT, "{}") === asForm) return true;
    const pieces = form.split(SLOT);
    if (new RegExp(`^${pieces.map(escape).join(".+")}$`, "su").test(literal)) return true;
    return pieces.includes(literal);
  });
}

describe("reading the sources", () => {
  const forms = MESSAGE_PAIRS.map((pair) => pair[0]);
  const code = [
    '// "Комментарий" is no literal',
    'throw Error("Карточка " + card.id + " ссылается на отсутствующую карточку " + id);',
    'throw Error("Карточка " + card.id + " ссылается на пропавшую карточку " + id);',
    `const c = '\\"'; auto raw = R"x(Сырой "текст")x";`,
    'fail(std::format("Не удалось открыть {}", path)); fail("Проект не найден");',
  ].join("\n");
  const russian = stringLiterals(code).filter((text) => CYRILLIC.test(text));

  it("finds the literals outside comments, raw strings included", () => {
    expect(russian).toEqual([
      "Карточка ",
      " ссылается на отсутствующую карточку ",
      "Карточка ",
      " ссылается на пропавшую карточку ",
      'Сырой "текст"',
      "Не удалось открыть {}",
      "Проект не найден",
    ]);
  });

  it("tells a reworded message from a known one", () => {
    expect(russian.filter((text) => !covered(text, forms))).toEqual([" ссылается на пропавшую карточку ", 'Сырой "текст"']);
  });
});

describe("the back end's Russian messages", () => {
  const files = [...sourceFiles(join(repo, "app")), ...sourceFiles(join(repo, "core")), ...sourceFiles(join(repo, "platform"))];
  const literals: { where: string; text: string }[] = [];
  for (const file of files) {
    for (const text of stringLiterals(readFileSync(file, "utf8")))
      if (CYRILLIC.test(text)) literals.push({ where: relative(repo, file), text });
  }
  const forms = [...MESSAGE_PAIRS, ...ADDED_MESSAGE_PAIRS].map((pair) => pair[0]);

  it("are read from the sources", () => {
    expect(literals.length).toBeGreaterThan(100);
  });

  it("each have a pair", () => {
    const missing = literals
      .filter((l) => !(l.text in NOT_MESSAGES) && !covered(l.text, forms))
      .map((l) => `${l.where}: "${l.text}"`);
    expect(missing).toEqual([]);
  });

  // A pair for a shorter form (as "Не удалось открыть {0}") also matches a longer message, and
  // would leave the rest of it in Russian.
  it("each read wholly in English, with their causes", () => {
    const whole = (text: string) => {
      const asForm = text.replace(SLOT, "{}");
      return forms.some((form) => form.replace(SLOT, "{}") === asForm || new RegExp(`^${form.split(SLOT).map(escape).join(".+")}$`, "su").test(text));
    };
    const halfTranslated = literals
      .filter((l) => !(l.text in NOT_MESSAGES) && whole(l.text))
      .map((l) => ({ where: l.where, english: translateMessageIn(composed(l.text), "en") }))
      .filter((m) => CYRILLIC.test(m.english))
      .map((m) => `${m.where}: "${m.english}"`);
    expect(halfTranslated).toEqual([]);
  });

  it("keep no exclusion that no longer stands in the sources", () => {
    const seen = new Set(literals.map((l) => l.text));
    expect(Object.keys(NOT_MESSAGES).filter((text) => !seen.has(text))).toEqual([]);
  });
});
