import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { CODE_FONTS as code, measuredInstalled, measuredOwnFamily, narrowedStack, UI_FONTS as ui } from "./fonts";

describe("the font stacks narrowed to installed families", () => {
  it.each([
    ["the first installed preferred family, then the generic ones", ["Cantarell", "Noto Sans"], '"Cantarell", system-ui, sans-serif'],
    ["only the generic families when none is installed", [], "system-ui, sans-serif"],
    ["the most preferred family when all are installed", ["Inter", "Cantarell", "Noto Sans"], '"Inter", system-ui, sans-serif'],
    ["no generic family that falls to the last one", ["Cantarell"], '"Cantarell", sans-serif', []],
    ["the last generic family alone when nothing else is installed", [], "sans-serif", []],
    ["a generic family with a family of its own", [], "system-ui, sans-serif", ["system-ui"]],
  ])("keeps %s", (_, installed, expected, ownFamilies?: string[]) => {
    const ownFamily = ownFamilies && ((generic: string, fallback: string) => fallback === "sans-serif" && ownFamilies.includes(generic));
    expect(narrowedStack(ui, (family) => installed.includes(family), ownFamily)).toBe(expected);
  });

  it("names the families the style sheet names, in its order", () => {
    const css = readFileSync(new URL("../styles.css", import.meta.url), "utf8");
    for (const stack of [ui, code]) {
      const declared = css.match(new RegExp(`${stack.property}:\\s*([^;]+);`))?.[1];
      expect(declared).toBe([...stack.preferred.map((f) => `"${f}"`), ...stack.generic].join(", "));
    }
  });

  it("counts a family installed when it changes the width against either generic family", () => {
    // A face that happens to measure like the monospace fallback still differs from the serif one.
    const widths: Record<string, number> = {
      "32px monospace": 100,
      "32px serif": 90,
      '32px "Inter", monospace': 100,
      '32px "Inter", serif': 95,
      '32px "Missing", monospace': 100,
      '32px "Missing", serif': 90,
    };
    const installed = measuredInstalled((font) => widths[font]);
    expect(installed("Inter")).toBe(true);
    expect(installed("Missing")).toBe(false);
  });

  it("counts a generic family its own only when it measures otherwise than its fallback", () => {
    const widths: Record<string, number> = {
      "32px sans-serif": 100,
      "32px system-ui, sans-serif": 100,
      "32px ui-monospace, sans-serif": 120,
    };
    const ownFamily = measuredOwnFamily((font) => widths[font]);
    expect(ownFamily("system-ui", "sans-serif")).toBe(false);
    expect(ownFamily("ui-monospace", "sans-serif")).toBe(true);
  });
});
