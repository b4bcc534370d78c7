import { createElement } from "react";
import { renderToString } from "react-dom/server";
import { afterEach, describe, expect, it } from "vitest";
import { setLanguageSetting, useLanguage } from "./index";

function Status({ cards }: { cards: number }) {
  const { language, t, cards: count } = useLanguage();
  return createElement("p", { lang: language }, t("mapStatus", count(cards), 2));
}

afterEach(() => setLanguageSetting("auto"));

describe("useLanguage", () => {
  it("draws a view in the interface language", () => {
    setLanguageSetting("ru");
    expect(renderToString(createElement(Status, { cards: 22 }))).toBe('<p lang="ru">22 карточки · слой 2</p>');
    setLanguageSetting("en");
    expect(renderToString(createElement(Status, { cards: 1 }))).toBe('<p lang="en">1 card · layer 2</p>');
  });
});
