// The rules of the limits and usage view: which ChatGPT windows show and how they are named, the
// meter levels, and when a rate-limit counter resets.

import type { RateLimit, UsageWindow } from "../../api";
import { text, type TextKey } from "../../i18n";

// A reset is a date-time ("2026-01-02T03:04:05Z") or a duration ("1m30s", "250ms", "1.5h") counted
// from the observation; both in seconds since the epoch, anything else unknown.
const DURATION = /^(?:\d+(?:\.\d+)?(?:ms|s|m|h|d))+$/;
const PART = /(\d+(?:\.\d+)?)(ms|s|m|h|d)/g;
const UNIT_SECONDS: Record<string, number> = { ms: 0.001, s: 1, m: 60, h: 3600, d: 86400 };

export function resetAt(reset: string, observedAt: number): number | null {
  if (/^\d{4}-\d{2}-\d{2}T/.test(reset)) {
    const ms = Date.parse(reset);
    return Number.isFinite(ms) ? ms / 1000 : null;
  }
  if (!DURATION.test(reset)) return null;
  let seconds = 0;
  for (const [, amount, unit] of reset.matchAll(PART)) seconds += Number(amount) * UNIT_SECONDS[unit];
  return observedAt + seconds;
}

// Windows with a usable percentage whose reset, when given, is still ahead.
export function shownWindows(windows: readonly UsageWindow[], nowSeconds: number): UsageWindow[] {
  return windows.filter((w) => Number.isFinite(w.usedPercent) && (w.resetsAt == null || w.resetsAt > nowSeconds));
}

export function windowLabel(w: UsageWindow): string {
  if (w.windowMinutes == null) return text(w.name === "primary" ? "quotaPrimary" : "quotaSecondary");
  if (w.windowMinutes === 300) return text("quotaFiveHours");
  if (w.windowMinutes === 10_080) return text("quotaWeek");
  return text("quotaMinutes", w.windowMinutes);
}

export function meterLevel(percent: number): "limit" | "near" | "normal" {
  return percent >= 100 ? "limit" : percent >= 85 ? "near" : "normal";
}

export const COUNTER_NAMES: Record<RateLimit["name"], TextKey> = {
  requests: "quotaRequests",
  tokens: "quotaTokens",
  inputTokens: "quotaInputTokens",
  outputTokens: "quotaOutputTokens",
  projectTokens: "quotaProjectTokens",
};

export const BUDGET_NAMES: Record<string, TextKey> = {
  daily: "quotaBudgetDaily",
  weekly: "quotaBudgetWeekly",
  monthly: "quotaBudgetMonthly",
};

// What the heading's tooltip says when nothing is known about the provider.
export function emptyUsageHint(provider: string): TextKey {
  if (provider === "chatgpt" || provider === "gemini" || provider === "grok") return "quotaInDashboard";
  if (provider === "kimi" || provider === "openrouter") return "quotaNoData";
  return "quotaAfterRequest";
}

export const hasAccountUsage = (provider: string): boolean => provider === "kimi" || provider === "openrouter";
