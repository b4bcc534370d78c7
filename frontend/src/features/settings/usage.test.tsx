// @vitest-environment jsdom
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { UsageWindow } from "../../api";
import { FakeBridge } from "../../api/fake";
import { fakeForEachTest } from "../../api/fakeApp";
import { ShellContext, type Shell } from "../shell/context";
import { ProviderUsage, USAGE_POLL_MS } from "./ProviderUsage";
import { providerOf } from "./providers";
import { emptyUsageHint, meterLevel, resetAt, shownWindows, windowLabel } from "./usage";

let fake: FakeBridge;
const WAIT = { timeout: 5000 };

fakeForEachTest(() => {
  localStorage.clear();
  return (fake = new FakeBridge().install());
});
afterEach(() => vi.useRealTimers());

describe("the rules of limits and usage", () => {
  it("reads a reset as a date-time or as a duration after the observation; anything else is unknown", () => {
    const cases: [string, number | null][] = [
      ["1m30s", 1090],
      ["250ms", 1000.25],
      ["2h", 8200],
      ["1.5s", 1001.5],
      ["1d", 87400],
      ["1970-01-01T00:20:00Z", 1200],
      ["soon", null],
      ["30", null],
      ["1m 30s", null],
      ["", null],
      ["2026-13-45Tnonsense", null],
    ];
    for (const [reset, expected] of cases) expect(resetAt(reset, 1000), reset).toBe(expected);
  });

  it("names the ChatGPT windows by their length, else by their name", () => {
    const w = (windowMinutes: number | null, name: UsageWindow["name"] = "primary"): UsageWindow => ({ name, usedPercent: 10, windowMinutes });
    expect([w(300), w(10_080), w(90), w(null), w(null, "secondary")].map(windowLabel)).toEqual(["5 hours", "Week", "90 min", "Primary", "Secondary"]);
  });

  it("leaves out windows whose reset has passed or whose percentage is not a number", () => {
    const windows: UsageWindow[] = [
      { name: "primary", usedPercent: 40, windowMinutes: 300, resetsAt: 999 },
      { name: "secondary", usedPercent: 40, windowMinutes: 10_080, resetsAt: 2000 },
      { name: "primary", usedPercent: Number.NaN, windowMinutes: 60 },
      { name: "secondary", usedPercent: 5, windowMinutes: 60 },
    ];
    expect(shownWindows(windows, 1000).map((x) => x.windowMinutes)).toEqual([10_080, 60]);
  });

  it("marks the meter near the limit from 85 % and at it from 100 %; the empty hint follows the provider", () => {
    expect([84.9, 85, 99.9, 100, 130].map(meterLevel)).toEqual(["normal", "near", "near", "limit", "limit"]);
    expect(["chatgpt", "gemini", "grok", "kimi", "openrouter", "openai", "claude"].map(emptyUsageHint)).toEqual([
      "quotaInDashboard", "quotaInDashboard", "quotaInDashboard", "quotaNoData", "quotaNoData", "quotaAfterRequest", "quotaAfterRequest",
    ]);
  });
});

function show(provider: string) {
  const shell = { accountVersion: 0 } as unknown as Shell;
  return render(
    <ShellContext.Provider value={shell}>
      <ProviderUsage provider={providerOf(provider)!} />
    </ShellContext.Provider>,
  );
}

describe("the limits and usage view", () => {
  it("shows the last rate limits with their counters; a reset due later gives the tooltip", async () => {
    const observedAt = Math.floor(Date.now() / 1000);
    fake.answer("provider_limits", {
      observedAt,
      model: "gpt-5.5",
      windows: [
        { name: "requests", limit: 5000, remaining: 4999, reset: "1m30s" },
        { name: "tokens", limit: 800000, remaining: 790000, reset: "whenever" },
      ],
    });
    show("openai");
    expect(await screen.findByText("4,999 of 5,000 remaining", undefined, WAIT)).toBeTruthy();
    expect(document.querySelector(".usage-observed")?.textContent).toMatch(/^Last API response · .+ · gpt-5\.5$/);
    expect(document.querySelector('[data-counter="requests"]')?.getAttribute("title")).toMatch(/^Resets /);
    expect(document.querySelector('[data-counter="tokens"]')?.hasAttribute("title")).toBe(false);
    expect(fake.last("provider_limits")!.args).toEqual({ provider: "openai" });
  });

  it("asks again every 5 s, never twice at once, and shows a placeholder until the first answer", async () => {
    vi.useFakeTimers();
    let answer: (v: unknown) => void = () => {};
    fake.answer("provider_limits", () => new Promise((resolve) => (answer = resolve)));
    show("claude");
    expect(screen.getByRole("status", { name: "Loading usage data" })).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(USAGE_POLL_MS * 2));
    expect(fake.callsOf("provider_limits")).toHaveLength(1);
    await act(async () => answer(null));
    await act(async () => vi.advanceTimersByTime(USAGE_POLL_MS));
    expect(fake.callsOf("provider_limits")).toHaveLength(2);
    expect(screen.queryByRole("status")).toBeNull();
    expect(screen.getByRole("button", { name: "Limits and usage" }).getAttribute("title")).toBe("Limits appear after a request when the API reports them.");
  });

  it("shows ChatGPT's windows as meters and opens its usage page", async () => {
    const later = Math.floor(Date.now() / 1000) + 3600;
    fake
      .answer("chatgpt_limits", [
        { name: "primary", usedPercent: 87.4, windowMinutes: 300, resetsAt: later },
        { name: "secondary", usedPercent: 12, windowMinutes: 10_080, resetsAt: 1 },
      ])
      .answer("chatgpt_usage", null);
    show("chatgpt");
    expect(await screen.findByText("87% used", undefined, WAIT)).toBeTruthy();
    expect(screen.queryByText("Week")).toBeNull();
    expect(document.querySelector(".usage-window")?.getAttribute("data-level")).toBe("near");
    expect(screen.getByText(/^Resets /)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Limits and usage" }));
    await waitFor(() => expect(fake.callsOf("chatgpt_usage")).toHaveLength(1), WAIT);
  });

  it("shows an OpenRouter key's spend against its limit, read again when the window gains the focus", async () => {
    fake.answer("provider_limits", null).answer("provider_account_usage", { type: "budget", used: 1.23456, limit: 10, period: "monthly" });
    show("openrouter");
    expect(await screen.findByText("Monthly key spend", undefined, WAIT)).toBeTruthy();
    expect(screen.getByText("$1.2346 of $10.00")).toBeTruthy();
    expect(fake.callsOf("provider_account_usage")).toHaveLength(1);
    fake.answer("provider_account_usage", { type: "balance", available: 4.5 });
    act(() => void window.dispatchEvent(new Event("focus")));
    expect(await screen.findByText("Available balance", undefined, WAIT)).toBeTruthy();
    expect(screen.getByText("$4.50")).toBeTruthy();
  });
});
