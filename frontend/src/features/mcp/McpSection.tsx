// The MCP section of the settings dialog: the configured servers, added, tested and removed, and
// the Figma token form.

import { Boxes, Plus, Server } from "lucide-react";
import { useCallback, useEffect, useId, useRef, useState, type FormEvent } from "react";
import { flushSync } from "react-dom";
import { commands, type ServerSummary } from "../../api";
import { failureText, useLanguage } from "../../i18n";
import { DropdownSelect } from "../../ui/DropdownSelect";
import { Spinner } from "../../ui/Spinner";
import type { Overlay } from "../shell/overlay";
import { EMPTY_ADD_FORM, transportOf, type AddForm } from "./servers";
import "./mcp.css";

const FIGMA_TOKEN_HELP = "https://help.figma.com/hc/en-us/articles/8085703771159-Manage-personal-access-tokens";

export interface McpSectionProps {
  // The settings dialog's own work; no action starts meanwhile.
  dialogBusy?: boolean;
  // While a token is being installed the settings dialog cannot be closed.
  onBusy?: (busy: boolean) => void;
  onOverlay: (overlay: Overlay) => void;
}

export function ServerIcon({ server }: { server: Pick<ServerSummary, "catalogId"> }) {
  const known = server.catalogId === "figma" || server.catalogId === "context7" || server.catalogId === "deepwiki";
  return known ? (
    <span className={`mcp-server-icon mcp-icon-${server.catalogId}`} aria-hidden>
      {server.catalogId === "figma" ? "F" : server.catalogId === "context7" ? "C7" : "DW"}
    </span>
  ) : (
    <Server className="mcp-server-icon" size={18} aria-hidden />
  );
}

type Loaded = { state: "loading" } | { state: "failed"; error: string } | { state: "ready"; servers: ServerSummary[] };

export function TokenForm({
  replacing,
  running,
  error,
  onSubmit,
  onCancel,
}: {
  replacing: boolean;
  running: boolean;
  error: string;
  onSubmit: (token: string) => void;
  onCancel: () => void;
}) {
  const { t } = useLanguage();
  const [token, setToken] = useState("");
  const id = useId();
  return (
    <form
      className="mcp-token-form"
      onSubmit={(e) => {
        e.preventDefault();
        if (!running) onSubmit(token.trim());
      }}
    >
      <label htmlFor={id}>{t("mcpFigmaToken")}</label>
      <input id={id} type="password" required minLength={10} maxLength={1024} autoFocus value={token} onChange={(e) => setToken(e.target.value)} />
      <p className="mcp-hint">
        {t("mcpFigmaScope")}{" "}
        <button type="button" className="link-button" onClick={() => void commands.openWebSource(FIGMA_TOKEN_HELP).catch(() => {})}>
          {t("mcpTokenHelp")}
        </button>
      </p>
      {error && (
        <p className="mcp-error" role="alert">
          {error}
        </p>
      )}
      <div className="mcp-form-buttons">
        <button type="button" className="button" onClick={onCancel} disabled={running}>
          {t("cancel")}
        </button>
        <button type="submit" className="button button-primary" disabled={running}>
          {running ? <Spinner label={t("mcpInstalling")} /> : t(replacing ? "mcpUpdateToken" : "mcpInstall")}
        </button>
      </div>
    </form>
  );
}

export function McpSection({ dialogBusy = false, onBusy, onOverlay }: McpSectionProps) {
  const { t } = useLanguage();
  const [loaded, setLoaded] = useState<Loaded>({ state: "loading" });
  const [adding, setAdding] = useState(false);
  const [form, setForm] = useState<AddForm>(EMPTY_ADD_FORM);
  // The row whose action runs ("" for the add form).
  const [running, setRunning] = useState<string | null>(null);
  const [tools, setTools] = useState<Record<string, string[]>>({});
  const [tokenFor, setTokenFor] = useState<string | null>(null);
  const [tokenError, setTokenError] = useState("");
  const [error, setError] = useState("");
  const generation = useRef(0);
  const ids = { name: useId(), transport: useId(), command: useId(), args: useId(), cwd: useId(), env: useId(), url: useId(), token: useId() };

  const load = useCallback(() => {
    const mine = ++generation.current;
    // Already loading on mount: the first frame is not drawn twice.
    setLoaded((l) => (l.state === "loading" ? l : { state: "loading" }));
    // Drawn at once: the list usually comes before the dialog's first frame, which then shows it
    // instead of the spinner, laid out once.
    commands.mcpServers().then(
      (servers) => mine === generation.current && flushSync(() => setLoaded({ state: "ready", servers })),
      (e) => mine === generation.current && setLoaded({ state: "failed", error: failureText(e) }),
    );
  }, []);
  useEffect(load, [load]);

  const replace = (servers: ServerSummary[]) => {
    generation.current++;
    setLoaded({ state: "ready", servers });
  };

  const act = async (row: string, work: () => Promise<void>) => {
    if (running !== null || dialogBusy) return;
    setRunning(row);
    setError("");
    try {
      await work();
    } catch (e) {
      setError(failureText(e));
    } finally {
      setRunning(null);
    }
  };

  const submitAdd = (e: FormEvent) => {
    e.preventDefault();
    const name = form.name.trim();
    void act("", async () => {
      replace(await commands.mcpAdd(name, transportOf(form)));
      setAdding(false);
      setForm(EMPTY_ADD_FORM);
    });
  };

  const installToken = async (token: string) => {
    if (running !== null) return;
    setRunning(tokenFor ?? "figma");
    setTokenError("");
    onBusy?.(true);
    try {
      const installed = await commands.mcpInstall("figma", token);
      replace(installed.servers);
      setTools((all) => ({ ...all, [installed.serverId]: installed.tools }));
      setTokenFor(null);
    } catch (e) {
      setTokenError(failureText(e));
    } finally {
      onBusy?.(false);
      setRunning(null);
    }
  };

  const servers = loaded.state === "ready" ? loaded.servers : [];
  const idle = running === null && !dialogBusy;
  const field = (key: keyof AddForm) => ({
    value: form[key],
    onChange: (e: { target: { value: string } }) => setForm((f) => ({ ...f, [key]: e.target.value })),
  });

  return (
    <section className="settings-section mcp-section" aria-labelledby={`${ids.name}-heading`}>
      <div className="mcp-section-head">
        <h3 id={`${ids.name}-heading`} className="settings-label">{t("mcpServers")}</h3>
        <div className="mcp-section-actions">
          <button type="button" className="button" onClick={() => onOverlay({ kind: "mcp-browser" })}>
            <Boxes size={16} aria-hidden /> {t("mcpBrowse")}
          </button>
          {servers.length > 0 && (
            <button type="button" className="button" onClick={() => onOverlay({ kind: "mcp-chat" })}>
              {t("mcpChat")}
            </button>
          )}
          <button type="button" className="button mcp-add-toggle" aria-expanded={adding} onClick={() => setAdding((a) => !a)}>
            <Plus size={16} aria-hidden /> {t("mcpAdd")}
          </button>
        </div>
      </div>
      {adding && (
        <form className="mcp-add-form" onSubmit={submitAdd}>
          <label htmlFor={ids.name}>{t("mcpName")}</label>
          <input id={ids.name} name="name" required maxLength={80} autoFocus {...field("name")} />
          <label htmlFor={ids.transport}>{t("mcpTransport")}</label>
          <DropdownSelect
            id={ids.transport}
            className="mcp-transport"
            label={t("mcpTransport")}
            value={form.transport}
            options={[
              { value: "stdio", label: t("mcpLocal") },
              { value: "http", label: t("mcpHttp") },
            ]}
            onChange={(v) => setForm((f) => ({ ...f, transport: v as AddForm["transport"] }))}
          />
          {form.transport === "stdio" ? (
            <>
              <label htmlFor={ids.command}>{t("mcpCommand")}</label>
              <input id={ids.command} name="command" required placeholder="node" {...field("command")} />
              <label htmlFor={ids.args}>{t("mcpArguments")}</label>
              <textarea id={ids.args} name="args" rows={3} {...field("args")} />
              <label htmlFor={ids.cwd}>{t("mcpDirectory")}</label>
              <input id={ids.cwd} name="cwd" {...field("cwd")} />
              <label htmlFor={ids.env}>{t("mcpEnvironment")}</label>
              <textarea id={ids.env} name="environment" rows={2} {...field("environment")} />
            </>
          ) : (
            <>
              <label htmlFor={ids.url}>{t("mcpUrl")}</label>
              <input id={ids.url} name="url" required placeholder="https://example.com/mcp" {...field("url")} />
              <label htmlFor={ids.token}>{t("mcpTokenEnvironment")}</label>
              <input id={ids.token} name="tokenEnvironment" {...field("tokenEnvironment")} />
            </>
          )}
          <div className="mcp-form-buttons">
            <button type="button" className="button" onClick={() => setAdding(false)} disabled={running === ""}>
              {t("cancel")}
            </button>
            <button type="submit" className="button button-primary mcp-add-submit" disabled={!idle}>
              {t("mcpAdd")}
            </button>
          </div>
        </form>
      )}
      {loaded.state === "loading" && <Spinner label={t("mcpLoadingConnections")} />}
      {loaded.state === "failed" && (
        <p className="mcp-error" role="alert" title={loaded.error}>
          {t("mcpSettingsLoadFailed")}{" "}
          <button type="button" className="button" onClick={load}>
            {t("retry")}
          </button>
        </p>
      )}
      {loaded.state === "ready" && servers.length === 0 && <p className="mcp-empty">{t("mcpNoConnections")}</p>}
      {servers.length > 0 && (
        <ul className="mcp-server-list">
          {servers.map((server) => (
            <li key={server.id} className="mcp-server-row" data-server={server.id}>
              <div className="mcp-server-line">
                <ServerIcon server={server} />
                <span className="mcp-server-name">{server.name}</span>
                <span className="mcp-server-address" title={server.address}>
                  {server.address}
                </span>
                {running === server.id && !tokenFor ? (
                  <Spinner label={t("mcpInstalling")} className="mcp-row-busy" />
                ) : (
                  <span className="mcp-row-actions">
                    <button type="button" className="button" disabled={!idle} onClick={() => onOverlay({ kind: "mcp-chat", payload: { serverId: server.id } })}>
                      {t("mcpOpenChat")}
                    </button>
                    <button
                      type="button"
                      className="button mcp-probe"
                      disabled={!idle}
                      onClick={() =>
                        void act(server.id, async () => {
                          const names = await commands.mcpProbe(server.id);
                          setTools((all) => ({ ...all, [server.id]: names }));
                        })
                      }
                    >
                      {t("mcpCheck")}
                    </button>
                    {server.catalogId === "figma" && (
                      <button type="button" className="button" disabled={!idle} onClick={() => setTokenFor((f) => (f ? null : server.id))}>
                        {t("mcpUpdateToken")}
                      </button>
                    )}
                    <button
                      type="button"
                      className="button mcp-remove"
                      disabled={!idle}
                      onClick={() =>
                        void act(server.id, async () => {
                          replace(await commands.mcpRemove(server.id));
                          setTools(({ [server.id]: _dropped, ...rest }) => rest);
                          if (tokenFor === server.id) setTokenFor(null);
                        })
                      }
                    >
                      {t("mcpRemove")}
                    </button>
                  </span>
                )}
              </div>
              {tools[server.id] && (
                <p className="mcp-tools">{tools[server.id].length ? tools[server.id].join(", ") : t("mcpNoTools")}</p>
              )}
              {tokenFor === server.id && (
                <TokenForm replacing running={running !== null} error={tokenError} onSubmit={(token) => void installToken(token)} onCancel={() => setTokenFor(null)} />
              )}
            </li>
          ))}
        </ul>
      )}
      {error && (
        <p className="mcp-error mcp-section-error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}
