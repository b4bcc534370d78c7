// The limits and usage of one connected provider: the ChatGPT windows, or the last rate limits
// an API response reported and the account's balance or key spend; polled while shown.

import { useEffect, useRef, useState } from "react";
import { commands, type AccountUsage, type RateLimits, type UsageWindow } from "../../api";
import { failureText, useLanguage } from "../../i18n";
import { useShell } from "../shell/context";
import type { Provider } from "./providers";
import { BUDGET_NAMES, COUNTER_NAMES, emptyUsageHint, hasAccountUsage, meterLevel, resetAt, shownWindows, windowLabel } from "./usage";

export const USAGE_POLL_MS = 5_000;

type Limits = { kind: "windows"; windows: UsageWindow[] } | { kind: "rates"; rates: RateLimits | null };

const nowSeconds = () => Date.now() / 1000;

export function ProviderUsage({ provider }: { provider: Provider }) {
  const { t, language } = useLanguage();
  const { accountVersion } = useShell();
  const [limits, setLimits] = useState<Limits | null>(null);
  const [usage, setUsage] = useState<AccountUsage | null | undefined>(hasAccountUsage(provider.id) ? undefined : null);
  const [error, setError] = useState("");
  const limitsBusy = useRef(false);
  const usageBusy = useRef(false);
  const id = provider.id;

  useEffect(() => {
    let live = true;
    const readLimits = () => {
      if (limitsBusy.current) return;
      limitsBusy.current = true;
      const request: Promise<Limits> =
        id === "chatgpt"
          ? commands.chatGptLimits().then((windows) => ({ kind: "windows", windows: windows ?? [] }))
          : commands.providerLimits(id).then((rates) => ({ kind: "rates", rates: rates ?? null }));
      request
        .then((next) => live && setLimits(next), () => live && setLimits((l) => l ?? (id === "chatgpt" ? { kind: "windows", windows: [] } : { kind: "rates", rates: null })))
        .finally(() => void (limitsBusy.current = false));
    };
    const readUsage = () => {
      if (!hasAccountUsage(id) || usageBusy.current) return;
      usageBusy.current = true;
      commands
        .providerAccountUsage(id)
        .then((next) => live && setUsage(next ?? null), () => live && setUsage((u) => (u === undefined ? null : u)))
        .finally(() => void (usageBusy.current = false));
    };
    readLimits();
    readUsage();
    const timer = window.setInterval(readLimits, USAGE_POLL_MS);
    window.addEventListener("focus", readUsage);
    return () => {
      live = false;
      window.clearInterval(timer);
      window.removeEventListener("focus", readUsage);
    };
  }, [id, accountVersion]);

  const locale = language === "ru" ? "ru-RU" : "en-US";
  const dateTime = (seconds: number) => new Intl.DateTimeFormat(locale, { dateStyle: "short", timeStyle: "short" }).format(new Date(seconds * 1000));
  const number = (n: number) => new Intl.NumberFormat(locale).format(n);
  const dollars = (n: number) =>
    new Intl.NumberFormat(locale, { style: "currency", currency: "USD", minimumFractionDigits: 2, maximumFractionDigits: 4 }).format(n);

  const loading = limits === null || usage === undefined;
  const now = nowSeconds();
  const windows = limits?.kind === "windows" ? shownWindows(limits.windows, now) : [];
  const rates = limits?.kind === "rates" ? limits.rates : null;
  const nothing = !loading && windows.length === 0 && (!rates || rates.windows.length === 0) && !usage;
  const label = t("providerUsageLabel", provider.name);

  const openLimits = () => {
    setError("");
    const opened = id === "chatgpt" ? commands.chatGptUsage() : commands.openWebSource(`${provider.console}${provider.limitsPage}`);
    opened.catch((failure) => setError(failureText(failure)));
  };

  return (
    <section className="provider-usage" aria-label={label} data-usage={id}>
      <button type="button" className="link-button provider-usage-link" title={nothing ? t(emptyUsageHint(id)) : undefined} onClick={openLimits}>
        {t("providerUsage")}
      </button>
      {loading ? (
        <span className="provider-usage-loading" role="status" aria-label={t("quotaLoading")} />
      ) : (
        <>
          {windows.map((w) => {
            const percent = Math.max(0, Math.min(100, w.usedPercent));
            return (
              <div key={w.name} className="usage-window" data-level={meterLevel(w.usedPercent)}>
                <span className="usage-label">{windowLabel(w)}</span>
                <meter className="usage-meter" min={0} max={100} high={85} optimum={0} value={percent} aria-label={windowLabel(w)} />
                <span className="usage-value">{t("quotaPercentUsed", Math.round(w.usedPercent))}</span>
                {w.resetsAt != null && <span className="usage-reset">{t("quotaReset", dateTime(w.resetsAt))}</span>}
              </div>
            );
          })}
          {usage?.type === "balance" && (
            <p className="usage-line">
              <span className="usage-label">{t("quotaBalance")}</span> <span className="usage-value">{dollars(usage.available)}</span>
            </p>
          )}
          {usage?.type === "budget" && (
            <p className="usage-line">
              <span className="usage-label">{t(usage.period ? BUDGET_NAMES[usage.period] ?? "quotaBudget" : "quotaBudget")}</span>{" "}
              <span className="usage-value">
                {usage.limit != null ? t("quotaUsedOf", dollars(usage.used), dollars(usage.limit)) : dollars(usage.used)}
              </span>
            </p>
          )}
          {rates && rates.windows.length > 0 && (
            <>
              <p className="usage-observed">{t("quotaLastResponse", dateTime(rates.observedAt)) + (rates.model ? ` · ${rates.model}` : "")}</p>
              {rates.windows.map((c) => {
                const due = resetAt(c.reset, rates.observedAt);
                return (
                  <p key={c.name} className="usage-line" data-counter={c.name} title={due !== null && due > now ? t("quotaReset", dateTime(due)) : undefined}>
                    <span className="usage-label">{t(COUNTER_NAMES[c.name])}</span>{" "}
                    <span className="usage-value">{t("quotaRemainingOf", number(c.remaining), number(c.limit))}</span>
                  </p>
                );
              })}
            </>
          )}
        </>
      )}
      {error && (
        <p className="settings-error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}
