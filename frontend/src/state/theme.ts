// The colour themes: the stored choice, the effective theme after the desktop's colour scheme
// (followed live for "system"), the root's data-theme, the theme-color meta and the window's
// own theme.

import { shell } from "../bridge";
import { readStored, removeStored, writeStored } from "../lib/storage";

export const THEME_KEY = "zembrook.theme";
export const THEMES = ["dark", "light", "purple", "ocean", "forest", "amber"] as const;
export type ThemeName = (typeof THEMES)[number];
export type ThemeChoice = "system" | ThemeName;

export function themeChoiceOf(stored: string | null): ThemeChoice {
  return (THEMES as readonly string[]).includes(stored ?? "") ? (stored as ThemeName) : "system";
}

export function effectiveTheme(choice: ThemeChoice, desktopDark: boolean): ThemeName {
  if (choice === "system") return desktopDark ? "dark" : "light";
  return choice;
}

// The window follows the system for "system", is light for "light" and dark for the rest.
export function windowThemeOf(choice: ThemeChoice): "dark" | "light" | null {
  if (choice === "system") return null;
  return choice === "light" ? "light" : "dark";
}

type Listener = (theme: ThemeName) => void;

let choice: ThemeChoice = "system";
let desktopQuery: MediaQueryList | null = null;
let windowThemes: Promise<void> = Promise.resolve();
const listeners = new Set<Listener>();

function desktopDark(): boolean {
  return desktopQuery ? desktopQuery.matches : true;
}

export function currentTheme(): ThemeName {
  return effectiveTheme(choice, desktopDark());
}

export function currentChoice(): ThemeChoice {
  return choice;
}

function apply(): void {
  const theme = currentTheme();
  const root = document.documentElement;
  root.dataset.theme = theme;
  const background = getComputedStyle(root).getPropertyValue("--theme-background").trim() || "#15171b";
  document.querySelector('meta[name="theme-color"]')?.setAttribute("content", background);
  for (const listener of Array.from(listeners)) listener(theme);
}

// Window theme changes run one after another; after each, a "system" choice is applied again,
// since the desktop's answer may have moved with the window.
function setWindowTheme(next: ThemeChoice): void {
  const theme = windowThemeOf(next);
  windowThemes = windowThemes
    .then(() => shell("window.set_theme", theme ? { theme } : {}))
    .catch(() => {})
    .then(() => {
      if (choice === "system") apply();
    });
}

export function initialiseTheme(): void {
  choice = themeChoiceOf(readStored(THEME_KEY));
  try {
    desktopQuery = window.matchMedia("(prefers-color-scheme: dark)");
    desktopQuery.addEventListener("change", () => {
      if (choice === "system") apply();
    });
  } catch {
    desktopQuery = null;
  }
  apply();
  setWindowTheme(choice);
}

export function chooseTheme(next: ThemeChoice): void {
  choice = next;
  if (next === "system") removeStored(THEME_KEY);
  else writeStored(THEME_KEY, next);
  apply();
  setWindowTheme(next);
}

export function subscribeTheme(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
