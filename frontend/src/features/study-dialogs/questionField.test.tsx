// @vitest-environment jsdom
import { act, cleanup, render, renderHook } from "@testing-library/react";
import type { FormEvent } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setLanguageSetting } from "../../i18n";
import { QUESTION_LIMIT_BYTES, useQuestionField } from "./questionField";

beforeEach(() => setLanguageSetting("en"));
afterEach(() => {
  cleanup();
  setLanguageSetting("auto");
});

const submitEvent = () => {
  let prevented = false;
  return { event: { preventDefault: () => (prevented = true) } as unknown as FormEvent, prevented: () => prevented };
};

function field() {
  const hook = renderHook(() => useQuestionField());
  const { container } = render(<textarea />);
  const element = container.querySelector("textarea")!;
  hook.result.current.ref.current = element;
  return { hook, element };
}

describe("the question field", () => {
  it("takes a text of exactly the limit and clears the last error; holds back a blocked submit without touching the error", () => {
    const { hook } = field();
    act(() => hook.result.current.change("a".repeat(QUESTION_LIMIT_BYTES)));
    act(() => hook.result.current.setError("Earlier failure"));
    const blocked = submitEvent();
    act(() => void expect(hook.result.current.accept(blocked.event, true)).toBe(false));
    expect(blocked.prevented()).toBe(true);
    expect(hook.result.current.error).toBe("Earlier failure");
    const sent = submitEvent();
    act(() => void expect(hook.result.current.accept(sent.event)).toBe(true));
    expect(sent.prevented()).toBe(true);
    expect(hook.result.current.error).toBe("");
    expect(hook.result.current.invalid).toBe(false);
  });

  it("refuses a text one byte over the limit, counted in UTF-8, on the field itself until it is typed in again", () => {
    const { hook, element } = field();
    act(() => hook.result.current.change("я".repeat(QUESTION_LIMIT_BYTES / 2) + "a"));
    act(() => void expect(hook.result.current.accept(submitEvent().event)).toBe(false));
    expect(hook.result.current.error).toBe("Your message is too long. Edit it and send it again.");
    expect(hook.result.current.invalid).toBe(true);
    expect(document.activeElement).toBe(element);
    act(() => hook.result.current.change("short"));
    expect(hook.result.current.error).toBe("");
    expect(hook.result.current.invalid).toBe(false);
    expect(hook.result.current.text).toBe("short");
  });
});
