import { describe, expect, it } from "vitest";
import { isCommand, isShellLanguage } from "./commands";

describe("the command rule", () => {
  it.each([
    ["ls -la", true],
    ["npx vite --open", true],
    ["ls", true],
    ["pwd", true],
    ["& foo", true],
    ["Get-ChildItem", true],
    ["get-process -Name x", true],
    ["./configure --prefix=/usr", true],
    ["C:\\tools\\run.exe /q", true],
    ["deploy.sh now", true],
    ["cargo build --release", true],
    ['"C:/Program Files/x.exe" /s', true],
    ["git", false],
    ["useState", false],
    ["cargo build", false],
    ["OrderCreated", false],
    ["new", false],
    ["", false],
  ])("%s → %s", (code, expected) => {
    expect(isCommand(code)).toBe(expected);
  });

  it("knows the shell languages in any case", () => {
    expect(isShellLanguage("ZSH")).toBe(true);
    expect(isShellLanguage("shell-session")).toBe(true);
    expect(isShellLanguage("ts")).toBe(false);
    expect(isShellLanguage(undefined)).toBe(false);
  });
});
