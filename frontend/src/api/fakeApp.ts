// For tests of the application view and its dialogs: the web view made to have what jsdom lacks
// (modal dialogs, media queries), with a fresh local storage, a FakeBridge that answers what the
// start-up asks, and the bridge set up and taken away around each test. Each test file adds the
// answers of its own commands.

import { cleanup } from "@testing-library/react";
import { afterEach, beforeEach } from "vitest";
import { setLanguageSetting } from "../i18n";
import type { ProjectSummary } from "./types";
import { FakeBridge } from "./fake";

// Settings without a model connection.
export const NO_AI_SETTINGS = {
  preferences: { lastProject: null },
  connectedProviders: [],
  oauthProviders: [],
  googleOauthReady: false,
  aiConnected: false,
  mobile: false,
};

// Settings with an OpenAI key and the last project "p".
export const OPENAI_SETTINGS = {
  ...NO_AI_SETTINGS,
  preferences: { lastProject: "p", provider: "openai", model: "gpt-5.5" },
  connectedProviders: ["openai"],
  aiConnected: true,
};

export function stubWebView(): void {
  localStorage.clear();
  window.matchMedia = ((query: string) => ({
    matches: false,
    media: query,
    addEventListener: () => {},
    removeEventListener: () => {},
  })) as unknown as typeof window.matchMedia;
  HTMLDialogElement.prototype.showModal ??= function (this: HTMLDialogElement) {
    this.setAttribute("open", "");
  };
  HTMLDialogElement.prototype.close ??= function (this: HTMLDialogElement) {
    this.removeAttribute("open");
  };
}

// The start-up's answers: these settings and projects, no import waiting, no account service.
export function installAppFake(settings: unknown, projects: ProjectSummary[] = []): FakeBridge {
  stubWebView();
  return new FakeBridge()
    .install()
    .answer("get_settings", settings)
    .answer("list_projects", projects)
    .answer("take_startup_import", null)
    .fail("account_profile", "Not available yet: account");
}

// Before each test of the file, the bridge `install` sets up (and, with `english`, the interface
// in English); after it, what the test rendered is taken away, then the bridge and the language.
export function fakeForEachTest(install: () => FakeBridge, { english = false } = {}): void {
  let fake: FakeBridge | undefined;
  beforeEach(() => {
    if (english) setLanguageSetting("en");
    fake = install();
  });
  afterEach(() => {
    cleanup();
    fake?.uninstall();
    if (english) setLanguageSetting("auto");
  });
}
