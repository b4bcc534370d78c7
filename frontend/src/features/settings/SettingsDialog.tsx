// The settings dialog: interface language, theme, chat background, tool access, the AI connections
// and the MCP servers. Opened as "Connect AI" it shows only the connections.

import { Check, Eye, EyeOff, KeyRound } from "lucide-react";
import { useEffect, useId, useState, useSyncExternalStore, type FormEvent } from "react";
import { flushSync } from "react-dom";
import { commands, type SettingsView, type ToolAccess } from "../../api";
import {
  automaticLanguage,
  failureText,
  languageSetting,
  setLanguageSetting,
  subscribeLanguage,
  useLanguage,
  type LanguageSetting,
  type TextKey,
} from "../../i18n";
import { currentChoice, currentTheme, subscribeTheme, chooseTheme, THEMES, type ThemeChoice } from "../../state/theme";
import { DropdownSelect } from "../../ui/DropdownSelect";
import { Modal } from "../../ui/Modal";
import { IconButton } from "../../ui/IconButton";
import "./settings.css";
import { ChatBackgroundSection } from "../account/ChatBackground";
import { McpSection } from "../mcp/McpSection";
import { useShell } from "../shell/context";
import type { Overlay } from "../shell/overlay";
import { GOOGLE_OAUTH_DOCS, PROVIDERS, type Provider } from "./providers";
import { ProviderUsage } from "./ProviderUsage";

const LANGUAGE_NAMES = { ru: "Русский", en: "English" } as const;

// The classes that set the dialog's text in a size and weight of its own (the page around it
// uses none of them), nested where one class gives the size and another the weight.
const FACES: string[][] = [
  ["modal-title"],
  ["settings-label"],
  ["settings-detail"],
  ["provider-name"],
  ["provider-description"],
  ["provider-icon"],
  ["provider-actions", "button-primary"],
];

// The web view looks each face up the first time text is laid out in it, about a millisecond a
// face: laid out here once, hidden and taken away in the same task, when the dialog's file is
// fetched ahead, the first opening's frame does not pay for it.
export function layOutFacesAhead(root: HTMLElement = document.body): void {
  const box = document.createElement("div");
  box.setAttribute("aria-hidden", "true");
  box.style.cssText = "position: fixed; top: 0; left: 0; visibility: hidden; pointer-events: none";
  for (const classes of FACES) {
    let parent: HTMLElement = box;
    for (const name of classes) {
      const child = document.createElement("span");
      child.className = name;
      parent.append(child);
      parent = child;
    }
    parent.dataset.letter = "G";
    parent.textContent = "Settings Настройки 0123";
  }
  root.append(box);
  void box.offsetWidth;
  box.remove();
}

const THEME_TEXTS: Record<(typeof THEMES)[number], TextKey> = {
  dark: "themeDark",
  light: "themeLight",
  purple: "themePurple",
  ocean: "themeOcean",
  forest: "themeForest",
  amber: "themeAmber",
};

const TOOL_ACCESS: { value: ToolAccess; label: TextKey; detail: TextKey }[] = [
  { value: "ask", label: "toolAccessAsk", detail: "toolAccessAskDetail" },
  { value: "sensitive", label: "toolAccessSensitive", detail: "toolAccessSensitiveDetail" },
  { value: "builtin", label: "toolAccessBuiltin", detail: "toolAccessBuiltinDetail" },
];

const BACK_TEXTS: Partial<Record<string, TextKey>> = {
  "mcp-chat": "mcpBackToChat",
  bind: "projectFolders",
  "selection-document": "documentBackFromSettings",
  "document-drafts": "documentBackFromSettings",
};

function useThemeChoice(): { choice: ThemeChoice; desktop: "dark" | "light" } {
  const theme = useSyncExternalStore(subscribeTheme, currentTheme, currentTheme);
  const choice = currentChoice();
  const desktop = window.matchMedia?.("(prefers-color-scheme: dark)").matches === false ? "light" : "dark";
  void theme;
  return { choice, desktop };
}

function LanguageSection() {
  const { t } = useLanguage();
  const setting = useSyncExternalStore(subscribeLanguage, languageSetting, languageSetting);
  const id = useId();
  return (
    <section className="settings-section">
      <label className="settings-label" htmlFor={id}>
        {t("language")}
      </label>
      <DropdownSelect
        id={id}
        className="settings-dropdown"
        label={t("language")}
        value={setting}
        options={[
          { value: "auto", label: t("autoResolved", LANGUAGE_NAMES[automaticLanguage()]) },
          { value: "ru", label: LANGUAGE_NAMES.ru, lang: "ru" },
          { value: "en", label: LANGUAGE_NAMES.en, lang: "en" },
        ]}
        onChange={(v) => setLanguageSetting(v as LanguageSetting)}
      />
    </section>
  );
}

function ThemeSection() {
  const { t } = useLanguage();
  const { choice, desktop } = useThemeChoice();
  const [, redraw] = useState(0);
  const labelId = useId();
  const choices: ThemeChoice[] = ["system", ...THEMES];
  return (
    <section className="settings-section">
      <h3 className="settings-label" id={labelId}>
        {t("appearanceTheme")}
      </h3>
      <div className="theme-choices" role="radiogroup" aria-labelledby={labelId}>
        {choices.map((c) => {
          const label = c === "system" ? t("autoResolved", t(desktop === "dark" ? "themeDark" : "themeLight")) : t(THEME_TEXTS[c]);
          const preview = c === "system" ? desktop : c;
          return (
            <label key={c} className={`theme-choice${choice === c ? " theme-choice-chosen" : ""}`}>
              <input
                type="radio"
                name="theme"
                value={c}
                checked={choice === c}
                onChange={() => {
                  chooseTheme(c);
                  redraw((n) => n + 1);
                }}
              />
              <span className="theme-preview" data-theme={preview} aria-hidden>
                <span className="theme-preview-bar" />
                <span className="theme-preview-accent" />
                {choice === c && <Check size={14} className="theme-preview-check" />}
              </span>
              <span className="theme-choice-name">{label}</span>
            </label>
          );
        })}
      </div>
    </section>
  );
}

function ToolAccessSection({ access }: { access: ToolAccess }) {
  const { t } = useLanguage();
  const [value, setValue] = useState<ToolAccess>(access);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState("");
  const id = useId();
  const hint = useId();
  const chosen = TOOL_ACCESS.find((o) => o.value === value) ?? TOOL_ACCESS[0];
  return (
    <section className="settings-section">
      <label className="settings-label" htmlFor={id}>
        {t("toolAccess")}
      </label>
      <DropdownSelect
        id={id}
        className="settings-dropdown"
        label={t("toolAccess")}
        value={value}
        disabled={running}
        popupWidth={384}
        alignPopupRight
        options={TOOL_ACCESS.map((o) => ({ value: o.value, label: t(o.label), detail: t(o.detail) }))}
        onChange={async (v) => {
          const next = v as ToolAccess;
          setRunning(true);
          setError("");
          try {
            setValue(await commands.setToolAccess(next));
          } catch (failure) {
            setError(failureText(failure));
          } finally {
            setRunning(false);
          }
        }}
      />
      <p className="settings-detail">{t(chosen.detail)}</p>
      {error && (
        <p className="settings-error" role="alert">
          {error}
        </p>
      )}
      <p className="settings-hint" id={hint}>
        {t("toolAccessScope")}
      </p>
    </section>
  );
}

type Form = { kind: "key"; provider: string } | { kind: "google" } | null;

function KeyForm({
  provider,
  connected,
  disabled,
  onSubmit,
}: {
  provider: Provider;
  connected: boolean;
  disabled: boolean;
  onSubmit: (key: string) => void;
}) {
  const { t } = useLanguage();
  const [key, setKey] = useState("");
  const [shown, setShown] = useState(false);
  const id = useId();
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (key.trim()) onSubmit(key.trim());
  };
  return (
    <form className="provider-form" onSubmit={submit}>
      <label className="settings-label" htmlFor={id}>
        {t("providerKeyLabel", provider.name)}
      </label>
      <div className="provider-key-field">
        <input
          id={id}
          className="settings-input"
          type={shown ? "text" : "password"}
          maxLength={2048}
          required
          autoFocus
          autoComplete="off"
          spellCheck={false}
          placeholder={t("providerKeyHelp")}
          value={key}
          onChange={(e) => setKey(e.target.value)}
        />
        <IconButton
          label={t("showApiKey")}
          aria-pressed={shown}
          disabled={key === ""}
          onClick={() => setShown((s) => !s)}
        >
          {shown ? <EyeOff size={16} aria-hidden /> : <Eye size={16} aria-hidden />}
        </IconButton>
      </div>
      <div className="provider-form-actions">
        {provider.console && provider.keyPage && (
          <button
            type="button"
            className="link-button"
            onClick={() => void commands.openWebSource(`${provider.console}${provider.keyPage}`).catch(() => {})}
          >
            {t("providerKeyLink")}
          </button>
        )}
        <button type="submit" className="button button-primary" disabled={disabled || key.trim() === ""}>
          {t(connected ? "saveApiKey" : "connectProvider")}
        </button>
      </div>
    </form>
  );
}

function GoogleForm({ disabled, onClient, onFile }: { disabled: boolean; onClient: (c: { clientId: string; projectId: string; clientSecret: string }) => void; onFile: () => void }) {
  const { t } = useLanguage();
  const [clientId, setClientId] = useState("");
  const [projectId, setProjectId] = useState("");
  const [clientSecret, setClientSecret] = useState("");
  const ids = [useId(), useId(), useId()];
  return (
    <form
      className="provider-form"
      onSubmit={(e) => {
        e.preventDefault();
        onClient({ clientId: clientId.trim(), projectId: projectId.trim(), clientSecret: clientSecret.trim() });
      }}
    >
      <p className="settings-detail">{t("googleOAuthHelp")}</p>
      <label className="settings-label" htmlFor={ids[0]}>{t("googleOAuthClientId")}</label>
      <input id={ids[0]} className="settings-input" required autoFocus maxLength={256} value={clientId} onChange={(e) => setClientId(e.target.value)} />
      <label className="settings-label" htmlFor={ids[1]}>{t("googleOAuthProjectId")}</label>
      <input id={ids[1]} className="settings-input" required maxLength={30} value={projectId} onChange={(e) => setProjectId(e.target.value)} />
      <label className="settings-label" htmlFor={ids[2]}>{t("googleOAuthClientSecret")}</label>
      <input id={ids[2]} className="settings-input" type="password" maxLength={256} value={clientSecret} onChange={(e) => setClientSecret(e.target.value)} />
      <div className="provider-form-actions">
        <button type="button" className="link-button" onClick={() => void commands.openWebSource(GOOGLE_OAUTH_DOCS).catch(() => {})}>
          {t("googleOAuthDocs")}
        </button>
        <button type="button" className="button" disabled={disabled} onClick={onFile}>
          {t("googleOAuthFile")}
        </button>
        <button type="submit" className="button button-primary" disabled={disabled}>
          {t("googleOAuthContinue")}
        </button>
      </div>
    </form>
  );
}

function Connections({ settings, onRunning }: { settings: SettingsView; onRunning: (running: boolean) => void }) {
  const { t } = useLanguage();
  const shell = useShell();
  const [form, setForm] = useState<Form>(null);
  const [running, setRunning] = useState<string | null>(null);
  const [waiting, setWaiting] = useState<string | null>(null);
  const [cancelling, setCancelling] = useState(false);
  const [error, setError] = useState<{ provider: string; text: string } | null>(null);
  const [chatGptSignedIn, setChatGptSignedIn] = useState<boolean | null>(null);
  // The active ChatGPT account, named again when it signs in.
  const [chatGptActive, setChatGptActive] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    // Drawn at once: the status usually comes before the dialog's first frame, which then shows
    // the row's actions instead of its placeholder.
    commands.chatGptStatus().then(
      (status) => {
        if (!live) return;
        flushSync(() => {
          setChatGptSignedIn((status?.accounts ?? []).some((a) => a.id === status?.active && a.signedIn));
          setChatGptActive(status?.active ?? null);
        });
      },
      () => live && setChatGptSignedIn(false),
    );
    return () => {
      live = false;
    };
  }, []);

  const blocked = running !== null || shell.busy !== "";

  const act = async (provider: string, work: () => Promise<SettingsView | null | undefined | void>, closeForm = true) => {
    if (blocked) return;
    setRunning(provider);
    onRunning(true);
    setError(null);
    try {
      const view = await work();
      if (view) {
        shell.applySettings(view, true);
        if (closeForm) setForm(null);
      }
    } catch (failure) {
      setError({ provider, text: failureText(failure) });
    } finally {
      setRunning(null);
      onRunning(false);
      setWaiting(null);
    }
  };

  const oauth = (provider: Provider, options: Parameters<typeof commands.aiConnectOAuth>[1] = {}) =>
    act(provider.id, async () => {
      setWaiting(provider.id);
      return await commands.aiConnectOAuth(provider.oauth!, options);
    });

  const activeGeminiViaOpenRouter =
    settings.preferences.provider === "openrouter" && (settings.preferences.model ?? "").startsWith("google/gemini-");

  return (
    <section className="settings-section">
      <h3 className="settings-label">{t("aiIntegrations")}</h3>
      <ul className="provider-list">
        {PROVIDERS.map((provider) => {
          const connected =
            provider.id === "chatgpt" ? chatGptSignedIn === true : settings.connectedProviders.includes(provider.id);
          const byOAuth = settings.oauthProviders.includes(provider.id);
          const description =
            provider.id === "gemini" && !connected && !settings.googleOauthReady && activeGeminiViaOpenRouter
              ? t("geminiUsingOpenRouter")
              : byOAuth
                ? t("providerOAuth")
                : provider.id === "chatgpt"
                  ? t("chatGptSubscription")
                  : t("providerApiKey");
          const busyRow = running === provider.id || (provider.id === "chatgpt" && chatGptSignedIn === null);
          const keyFormOpen = form?.kind === "key" && form.provider === provider.id;
          const toggleKey = () => setForm(keyFormOpen ? null : { kind: "key", provider: provider.id });
          return (
            <li key={provider.id} className="provider-row" data-provider={provider.id}>
              <div className="provider-head">
                <span className="provider-icon" style={{ background: provider.colour }} data-letter={provider.name[0]} aria-hidden />
                <span className="provider-text">
                  <span className="provider-name">{provider.name}</span>
                  <span className="provider-description">{description}</span>
                </span>
                {waiting === provider.id ? (
                  <span className="provider-waiting">
                    <span>{t("continueProviderInBrowser")}</span>
                    <button
                      type="button"
                      className="button"
                      disabled={cancelling}
                      onClick={async () => {
                        setCancelling(true);
                        try {
                          await commands.aiCancelOAuth();
                        } catch (failure) {
                          setError({ provider: provider.id, text: failureText(failure) });
                        } finally {
                          setCancelling(false);
                        }
                      }}
                    >
                      {t("cancel")}
                    </button>
                  </span>
                ) : busyRow ? (
                  <span className="provider-placeholder" aria-hidden />
                ) : connected ? (
                  <span className="provider-actions">
                    <span className="provider-connected">
                      <Check size={14} aria-hidden /> {t("aiConnectedStatus")}
                    </span>
                    {provider.id !== "chatgpt" && (
                      <button type="button" className="button" aria-expanded={keyFormOpen} disabled={blocked} onClick={toggleKey}>
                        {t("providerEditKey")}
                      </button>
                    )}
                    <button
                      type="button"
                      className="button"
                      disabled={blocked}
                      onClick={() =>
                        provider.id === "chatgpt"
                          ? void act(provider.id, async () => {
                              const status = await commands.chatGptLogout();
                              setChatGptSignedIn((status?.accounts ?? []).some((a) => a.id === status?.active && a.signedIn));
                              return await commands.settings();
                            })
                          : void act(provider.id, () => commands.aiDisconnect(provider.id))
                      }
                    >
                      {t("disconnectAi")}
                    </button>
                  </span>
                ) : (
                  <span className="provider-actions">
                    {provider.id === "chatgpt" ? (
                      <button
                        type="button"
                        className="button button-primary"
                        disabled={blocked}
                        onClick={() =>
                          void act(provider.id, async () => {
                            const status = await commands.chatGptLogin(chatGptActive ?? undefined);
                            setChatGptSignedIn((status?.accounts ?? []).some((a) => a.id === status?.active && a.signedIn));
                            setChatGptActive(status?.active ?? null);
                            return await commands.settings();
                          })
                        }
                      >
                        {t("connectProvider")}
                      </button>
                    ) : (
                      <button type="button" className="button" aria-expanded={keyFormOpen} disabled={blocked} onClick={toggleKey}>
                        <KeyRound size={14} aria-hidden /> {t(provider.oauth ? "providerApiKey" : "connectProvider")}
                      </button>
                    )}
                    {provider.oauth && provider.signIn && (
                      <button
                        type="button"
                        className="button button-primary"
                        disabled={blocked}
                        aria-expanded={provider.id === "gemini" && !settings.googleOauthReady ? form?.kind === "google" : undefined}
                        onClick={() =>
                          provider.id === "gemini" && !settings.googleOauthReady
                            ? setForm(form?.kind === "google" ? null : { kind: "google" })
                            : void oauth(provider)
                        }
                      >
                        {t(provider.signIn)}
                      </button>
                    )}
                  </span>
                )}
              </div>
              {provider.id === "gemini" && !connected && !settings.googleOauthReady && (
                <button
                  type="button"
                  className="link-button provider-alternative"
                  disabled={blocked || activeGeminiViaOpenRouter}
                  onClick={() =>
                    void act(provider.id, async () => {
                      if (!settings.connectedProviders.includes("openrouter")) setWaiting(provider.id);
                      return await commands.aiConnectOAuth("openrouter", { selectGemini: true });
                    })
                  }
                >
                  {t("geminiViaOpenRouter")}
                </button>
              )}
              {keyFormOpen && (
                <KeyForm
                  provider={provider}
                  connected={connected}
                  disabled={blocked}
                  onSubmit={(key) => void act(provider.id, () => commands.aiConnect(provider.id, key))}
                />
              )}
              {provider.id === "gemini" && form?.kind === "google" && (
                <GoogleForm
                  disabled={blocked}
                  onClient={(googleClient) => void oauth(provider, { googleClient })}
                  onFile={() =>
                    void act(provider.id, async () => {
                      const file = await commands.pickGoogleOAuthClient();
                      if (!file) return null;
                      setWaiting(provider.id);
                      return await commands.aiConnectOAuth("gemini", { googleClientFile: file });
                    })
                  }
                />
              )}
              {error?.provider === provider.id && (
                <p className="settings-error" role="alert">
                  {error.text}
                </p>
              )}
              {connected && <ProviderUsage provider={provider} />}
            </li>
          );
        })}
      </ul>
    </section>
  );
}

export default function SettingsDialog({ overlay, onClose }: { overlay: Overlay; onClose: () => void }) {
  const { t } = useLanguage();
  const shell = useShell();
  const connectOnly = overlay.kind === "connect-ai";
  const settings = shell.settings;
  const [connecting, setConnecting] = useState(false);
  const [installing, setInstalling] = useState(false);
  const back = overlay.resume ? BACK_TEXTS[overlay.resume.kind] : undefined;
  return (
    <Modal
      title={t(connectOnly ? "connectAi" : "settings")}
      onClose={onClose}
      dismissible={!connecting && !installing}
      className="settings-dialog"
    >
      <div className="modal-content settings-content">
        {back && (
          <button type="button" className="link-button settings-back" disabled={connecting} onClick={onClose}>
            ← {t(back)}
          </button>
        )}
        {!connectOnly && (
          <>
            <LanguageSection />
            <ThemeSection />
            <ChatBackgroundSection profile={shell.profile ?? null} />
            {settings && <ToolAccessSection access={settings.toolAccess ?? "ask"} />}
          </>
        )}
        {settings && <Connections settings={settings} onRunning={setConnecting} />}
        {!connectOnly && <McpSection dialogBusy={connecting} onBusy={setInstalling} onOverlay={shell.openOverlay} />}
      </div>
    </Modal>
  );
}
