// The model picker at the foot of the sidebar: the active model and its reasoning effort.

import { Check, Cpu } from "lucide-react";
import { useEffect, useId, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { commands, type ApiModel } from "../../api";
import { failureText, useLanguage } from "../../i18n";
import { useShell } from "../shell/context";
import { PROVIDERS, providerOf } from "./providers";
import { DiscreteSlider } from "./DiscreteSlider";
import "./settings.css";
import { EFFORT_TEXTS, profileOf, shownEffort } from "./reasoning";

type ListState = { loading: true } | { loading: false; models: ApiModel[]; error?: string };

function ProviderMark({ id }: { id: string | null }) {
  const provider = providerOf(id);
  if (!provider) return <Cpu size={16} aria-hidden />;
  return (
    <span className="provider-icon provider-icon-small" style={{ background: provider.colour }} data-letter={provider.name[0]} aria-hidden />
  );
}

export function ModelPicker() {
  const { t } = useLanguage();
  const shell = useShell();
  const settings = shell.settings;
  const connected = useMemo(() => settings?.connectedProviders ?? [], [settings]);
  const connectedKey = connected.join(",");
  const [lists, setLists] = useState<Record<string, ListState>>({});
  const [reload, setReload] = useState(0);
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const [error, setError] = useState("");
  const [effortOpen, setEffortOpen] = useState(false);
  const [pendingEffort, setPendingEffort] = useState<string | null>(null);
  const root = useRef<HTMLDivElement>(null);
  const trigger = useRef<HTMLButtonElement>(null);
  const effortButton = useRef<HTMLButtonElement>(null);
  const popupId = useId();

  useEffect(() => {
    let live = true;
    const ids = connectedKey ? connectedKey.split(",") : [];
    setLists(Object.fromEntries(ids.map((id) => [id, { loading: true } as ListState])));
    for (const id of ids)
      commands.aiModels(id).then(
        (models) => live && setLists((l) => ({ ...l, [id]: { loading: false, models } })),
        (failure) => live && setLists((l) => ({ ...l, [id]: { loading: false, models: [], error: failureText(failure) } })),
      );
    return () => {
      live = false;
    };
  }, [connectedKey, shell.accountVersion, reload]);

  useEffect(() => {
    if (!open && !effortOpen) return;
    const press = (e: PointerEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) {
        setOpen(false);
        setEffortOpen(false);
      }
    };
    document.addEventListener("pointerdown", press);
    return () => document.removeEventListener("pointerdown", press);
  }, [open, effortOpen]);

  if (!settings || connected.length === 0) return null;
  const preferences = settings.preferences;
  const provider = settings.aiConnected && preferences.provider && preferences.provider !== "offline" ? preferences.provider : null;
  const model = provider ? preferences.model ?? "" : "";
  const loaded = provider ? lists[provider] : undefined;
  const loadedModels = loaded && !loaded.loading ? loaded.models : null;
  const display = provider ? loadedModels?.find((m) => m.slug === model)?.displayName ?? model : t("modelSelection");
  const profile = provider ? profileOf(provider, model, loadedModels) : { levels: [] };
  const effort = shownEffort(profile, pendingEffort ?? preferences.effort);

  const choose = async (providerId: string, slug: string) => {
    if (providerId === provider && slug === model) {
      setOpen(false);
      return;
    }
    setError("");
    try {
      const view = await shell.runOperation("switchingModel", () => commands.setModel(providerId, slug));
      shell.applySettings(view);
      setOpen(false);
      trigger.current?.focus();
    } catch (failure) {
      setError(failureText(failure));
    }
  };

  const commitEffort = async (next: string) => {
    if (pendingEffort || next === effort) return;
    setPendingEffort(next);
    try {
      const view = await commands.setEffort(next);
      shell.applySettings({ ...settings, preferences: { ...settings.preferences, effort: view.preferences.effort } });
    } catch (failure) {
      shell.showFailure(failure);
    } finally {
      setPendingEffort(null);
    }
  };

  const query = search.trim().toLowerCase();
  const groups = PROVIDERS.filter((p) => connected.includes(p.id)).map((p) => {
    const state = lists[p.id] ?? { loading: true };
    const models = state.loading
      ? []
      : state.models.filter((m) => !query || [p.name, m.displayName, m.slug].some((s) => s.toLowerCase().includes(query)));
    const failed = !state.loading && (state.models.length === 0 || !!state.error);
    return { provider: p, state, models, shown: state.loading || failed || models.length > 0 };
  });
  const visible = groups.filter((g) => g.shown);

  const popupKeys = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      setOpen(false);
      trigger.current?.focus();
      return;
    }
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    const buttons = Array.from(e.currentTarget.querySelectorAll<HTMLButtonElement>(".model-option:not(:disabled)"));
    if (buttons.length === 0) return;
    e.preventDefault();
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    const next = e.key === "ArrowDown" ? (at + 1) % buttons.length : (at - 1 + buttons.length) % buttons.length;
    buttons[at < 0 ? 0 : next].focus();
  };

  return (
    <div
      className="model-picker"
      ref={root}
      onBlur={(e) => {
        if (!e.currentTarget.contains(e.relatedTarget as Node | null) && e.relatedTarget) {
          setOpen(false);
          setEffortOpen(false);
        }
      }}
    >
      <div className="model-picker-row">
        <button
          ref={trigger}
          type="button"
          className="sidebar-button model-trigger"
          aria-label={t("aiModel", display)}
          aria-expanded={open}
          aria-controls={open ? popupId : undefined}
          onClick={() => {
            setOpen((o) => !o);
            setEffortOpen(false);
            setSearch("");
            setError("");
          }}
        >
          <ProviderMark id={provider} />
          <span className="sidebar-button-text">{display}</span>
        </button>
        {effort && profile.levels.length === 1 && <span className="effort-text">{t(EFFORT_TEXTS[effort])}</span>}
        {effort && profile.levels.length > 1 && (
          <button
            ref={effortButton}
            type="button"
            className="button button-quiet effort-button"
            aria-label={`${t("reasoningEffort")} · ${t(EFFORT_TEXTS[effort])}`}
            aria-expanded={effortOpen}
            onClick={() => {
              setEffortOpen((o) => !o);
              setOpen(false);
            }}
          >
            {t(EFFORT_TEXTS[effort])}
          </button>
        )}
      </div>
      {effortOpen && effort && (
        <div
          className="effort-panel"
          onKeyDown={(e) => {
            if (e.key === "Escape") {
              e.preventDefault();
              e.stopPropagation();
              setEffortOpen(false);
              effortButton.current?.focus();
            }
          }}
        >
          <span className="settings-label">{t("reasoningEffort")}</span>
          <DiscreteSlider
            label={t("reasoningEffort")}
            labels={profile.levels.map((level) => t(EFFORT_TEXTS[level]))}
            value={profile.levels.indexOf(effort)}
            disabled={!!pendingEffort}
            autoFocus
            onCommit={(index) => void commitEffort(profile.levels[index])}
          />
        </div>
      )}
      {open && (
        <div className="model-popup" id={popupId} role="group" aria-label={t("modelSelection")} onKeyDown={popupKeys}>
          <input
            className="settings-input"
            type="search"
            autoFocus
            aria-label={t("aiModelSearch")}
            placeholder={t("aiModelSearch")}
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
          {error && (
            <p className="settings-error" role="alert">
              {error}
            </p>
          )}
          <div className="model-groups">
            {visible.length === 0 && <p className="settings-hint">{t("aiModelNoMatches")}</p>}
            {visible.map(({ provider: p, state, models }) => (
              <div key={p.id} className="model-group" role="group" aria-label={p.name}>
                <div className="model-group-head">
                  <ProviderMark id={p.id} />
                  <span>{p.name}</span>
                </div>
                {state.loading ? (
                  <p className="settings-hint">{t("loadingModels")}</p>
                ) : state.models.length === 0 ? (
                  <div className="model-empty">
                    <p className="settings-hint">{state.error || t("noModels")}</p>
                    <button type="button" className="button" onClick={() => setReload((r) => r + 1)}>
                      {t("retry")}
                    </button>
                  </div>
                ) : (
                  models.map((m) => {
                    const active = p.id === provider && m.slug === model;
                    return (
                      <button
                        key={m.slug}
                        type="button"
                        className={`model-option${active ? " model-option-active" : ""}`}
                        title={m.slug}
                        aria-current={active ? "true" : undefined}
                        disabled={shell.busy !== ""}
                        onClick={() => void choose(p.id, m.slug)}
                      >
                        <span>{m.displayName}</span>
                        {active && <Check size={14} aria-hidden />}
                      </button>
                    );
                  })
                )}
              </div>
            ))}
          </div>
        </div>
      )}
    </div>
  );
}

