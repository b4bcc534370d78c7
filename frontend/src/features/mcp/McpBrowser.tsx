// The MCP directory dialog: the built-in catalogue and the three public directories, searched
// together; a server is installed or connected here and a chat opened with it. Its state lives in
// this module, so searches, results and scroll positions outlast the dialog.

import { ExternalLink, RefreshCw, Search, X } from "lucide-react";
import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState, useSyncExternalStore, type KeyboardEvent } from "react";
import { commands, type CatalogEntry, type DirectoryPage, type DirectorySource, type ServerSummary } from "../../api";
import { failureText, useLanguage } from "../../i18n";
import { DropdownSelect } from "../../ui/DropdownSelect";
import { IconButton } from "../../ui/IconButton";
import { Spinner } from "../../ui/Spinner";
import type { Overlay } from "../shell/overlay";
import { currentTheme, subscribeTheme } from "../../state/theme";
import { TokenForm } from "./McpSection";
import {
  asksSource,
  directoryList,
  FIGMA_PICTURE,
  emptyText,
  endpointNeedsSetup,
  isFigmaListing,
  listingPictures,
  matchingServers,
  mergePage,
  ORIGIN_TEXT,
  shownSources,
  sourceName,
  SOURCES,
  type DirectoryItem,
  type SourceFilter,
} from "./servers";
import "./mcp.css";

interface SourceResult {
  page: DirectoryPage | null;
  loading: boolean;
  error: string;
  failedCursor: string | null | undefined;
  loadedAt: number;
}

const FRESH_MS = 120_000;
const DEBOUNCE_MS = 170;

// Per search text, the last result of each source; at most six texts.
const cache = new Map<string, Partial<Record<DirectorySource, SourceResult>>>();
function store(query: string, source: DirectorySource, result: SourceResult) {
  const entry = cache.get(query) ?? {};
  cache.delete(query);
  cache.set(query, { ...entry, [source]: result });
  while (cache.size > 6) cache.delete(cache.keys().next().value as string);
}
type Tab = "catalog" | "connected";
const kept = { tab: "catalog" as Tab, query: "", connectedQuery: "", filter: "all" as SourceFilter, directOnly: false };
const scrolled: Record<Tab, number> = { catalog: 0, connected: 0 };
// The pictures that failed to load, until the next refresh.
const failedPictures = new Set<string>();
// The button that last opened a chat, for the way back from it.
let opener: string | null = null;

export interface McpBrowserProps {
  onBusy: (busy: boolean) => void;
  onOverlay: (overlay: Overlay) => void;
  // Opened again from a chat that this dialog opened.
  returning?: boolean;
}

export default function McpBrowser({ onBusy, onOverlay, returning = false }: McpBrowserProps) {
  const { t } = useLanguage();
  const [tab, setTab] = useState(kept.tab);
  const [query, setQuery] = useState(kept.query);
  const [connectedQuery, setConnectedQuery] = useState(kept.connectedQuery);
  const [filter, setFilter] = useState<SourceFilter>(kept.filter);
  const [directOnly, setDirectOnly] = useState(kept.directOnly);
  const [results, setResults] = useState<Partial<Record<DirectorySource, SourceResult>>>(() => cache.get(kept.query.trim()) ?? {});
  const [catalog, setCatalog] = useState<CatalogEntry[]>([]);
  const [topError, setTopError] = useState("");
  const [servers, setServers] = useState<ServerSummary[] | null>(null);
  const [serversError, setServersError] = useState("");
  const [running, setRunning] = useState<string | null>(null);
  const [itemNote, setItemNote] = useState<Record<string, { tools?: number; error?: string }>>({});
  const [tokenOpen, setTokenOpen] = useState<string | null>(null);
  const [tokenError, setTokenError] = useState("");
  // The item whose action, started from the keyboard, gets the focus back when it ends.
  const [refocus, setRefocus] = useState<string | null>(null);
  // Listing pictures are drawn for a light or a dark background; every other theme is dark.
  const theme = useSyncExternalStore(subscribeTheme, currentTheme, currentTheme) === "light" ? "light" : "dark";
  const [, pictureFailed] = useState(0);
  const returnTo = useRef(returning ? opener : null);
  const search = useRef(0);
  const timer = useRef<number | null>(null);
  const searchField = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const rootRef = useRef<HTMLDivElement>(null);
  // The tab's kept scroll position, put back as soon as the results are tall enough for it; the
  // person scrolling meanwhile takes over.
  const restoring = useRef<number | null>(scrolled[tab]);
  useLayoutEffect(() => {
    const box = listRef.current;
    const wanted = restoring.current;
    if (!box || wanted === null) return;
    box.scrollTop = wanted;
    if (Math.abs(box.scrollTop - wanted) < 1) restoring.current = null;
  });
  // Kept at once too, before the list goes: a scroll event may still be on its way.
  const keepScroll = () => {
    if (restoring.current === null && listRef.current) scrolled[tab] = listRef.current.scrollTop;
  };
  const showTab = (next: Tab) => {
    if (next === tab) return;
    keepScroll();
    restoring.current = scrolled[next];
    setTab(next);
  };
  const resultsScroll = {
    onScroll: keepScroll,
    onWheel: () => void (restoring.current = null),
    onPointerDown: () => void (restoring.current = null),
    onKeyDown: () => void (restoring.current = null),
  };
  const filterId = useId();
  // The connection address chosen per listing, while this dialog lives.
  const chosenAddress = useRef(new Map<string, string>()).current;

  Object.assign(kept, { tab, query, connectedQuery, filter, directOnly });

  const loadServers = useCallback(() => {
    setServersError("");
    commands.mcpServers().then(setServers, (e) => setServersError(failureText(e)));
  }, []);
  useEffect(() => {
    commands.mcpCatalog().then(setCatalog, (e) => setTopError(failureText(e)));
    loadServers();
  }, [loadServers]);

  const ask = useCallback(
    (text: string, sources: DirectorySource[], refresh: boolean, mine: number, cursor?: string | null) => {
      for (const source of sources) {
        if (!asksSource(source, text)) continue;
        setResults((r) => ({ ...r, [source]: { ...(r[source] ?? { page: null, failedCursor: undefined, loadedAt: 0 }), loading: true, error: "" } }));
        commands.mcpBrowse(source, text, cursor ?? null, refresh).then(
          (page) => {
            if (mine !== search.current) return;
            setResults((r) => {
              const old = r[source]?.page;
              const merged = cursor && old ? { ...page, items: mergePage(old.items, page.items) } : page;
              const next: SourceResult = { page: merged, loading: false, error: "", failedCursor: undefined, loadedAt: Date.now() };
              store(text, source, next);
              return { ...r, [source]: next };
            });
          },
          (e) => {
            if (mine !== search.current) return;
            setResults((r) => ({
              ...r,
              [source]: { ...(r[source] ?? { page: null, loadedAt: 0 }), loading: false, error: failureText(e), failedCursor: cursor ?? null },
            }));
          },
        );
      }
    },
    [],
  );

  // A new search whenever the trimmed text or the filter changes.
  const start = useCallback(
    (text: string, sources: DirectorySource[], refresh: boolean, now: boolean) => {
      const mine = ++search.current;
      if (timer.current !== null) clearTimeout(timer.current);
      const cached = refresh ? {} : cache.get(text) ?? {};
      const fresh = sources.filter((s) => cached[s] && Date.now() - cached[s]!.loadedAt < FRESH_MS);
      const missing = sources.filter((s) => !fresh.includes(s));
      setResults((r) => {
        const next: Partial<Record<DirectorySource, SourceResult>> = {};
        // The old page stays in view while the new text is asked; an old failure does not.
        for (const s of sources)
          next[s] = fresh.includes(s)
            ? cached[s]
            : asksSource(s, text)
              ? r[s] && { ...r[s]!, loading: true, error: "", failedCursor: undefined }
              : undefined;
        return next;
      });
      if (!missing.length) return;
      const go = () => {
        timer.current = null;
        ask(text, missing, refresh, mine);
      };
      if (now || text === "" || refresh) go();
      else timer.current = window.setTimeout(go, DEBOUNCE_MS);
    },
    [ask],
  );
  const trimmed = query.trim();
  useEffect(() => {
    start(trimmed, shownSources(filter), false, false);
  }, [trimmed, filter, start]);
  useEffect(() => () => void (timer.current !== null && clearTimeout(timer.current)), []);

  useEffect(() => {
    const keys = (e: globalThis.KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "f") {
        e.preventDefault();
        searchField.current?.focus();
        searchField.current?.select();
      }
    };
    window.addEventListener("keydown", keys);
    return () => window.removeEventListener("keydown", keys);
  }, []);

  const refresh = () => {
    cache.delete(trimmed);
    failedPictures.clear();
    pictureFailed((n) => n + 1);
    start(trimmed, SOURCES.map((s) => s.id), true, true);
  };

  const openWeb = (url: string) => void commands.openWebSource(url).catch((e) => setTopError(failureText(e)));
  // Where an entry comes from, opened in the browser.
  const originLink = (item: DirectoryItem) => (
    <button type="button" className="link-button" onClick={() => openWeb(item.link)}>
      {t(ORIGIN_TEXT[item.origin])} <ExternalLink size={12} aria-hidden />
    </button>
  );

  const act = async (key: string, work: () => Promise<{ serverId: string; servers: ServerSummary[]; tools: string[] }>, keyboard = false) => {
    if (running !== null) return;
    setRunning(key);
    onBusy(true);
    setItemNote((n) => ({ ...n, [key]: {} }));
    try {
      const installed = await work();
      setServers(installed.servers);
      setItemNote((n) => ({ ...n, [key]: { tools: installed.tools.length } }));
      setTokenOpen(null);
    } catch (e) {
      const error = failureText(e);
      setItemNote((n) => ({ ...n, [key]: { error } }));
      setTokenError(error);
    } finally {
      setRunning(null);
      onBusy(false);
      if (keyboard) setRefocus(key);
    }
  };
  // The button may have been replaced meanwhile ("Install" by "Open chat"): the item's action now.
  useEffect(() => {
    if (refocus === null) return;
    setRefocus(null);
    [...(listRef.current?.querySelectorAll<HTMLElement>(".mcp-item") ?? [])].find((li) => li.dataset.item === refocus)?.querySelector<HTMLElement>(".mcp-item-action")?.focus();
  }, [refocus]);
  // Back from a chat opened here, once the frame placed its own first focus and the button is drawn.
  useEffect(() => {
    const wanted = returnTo.current;
    if (wanted === null) return;
    const timer = setTimeout(() => {
      const button = [...(rootRef.current?.querySelectorAll<HTMLElement>("[data-opener]") ?? [])].find((b) => b.dataset.opener === wanted);
      if (!button) return;
      returnTo.current = null;
      button.focus();
    });
    return () => clearTimeout(timer);
  });

  const shown = shownSources(filter);
  const listings = shown.flatMap((s) => results[s]?.page?.items ?? []);
  const items = directoryList(catalog, listings, filter, trimmed, directOnly, (l) => listingPictures(l, theme, failedPictures).length > 0);
  const anyLoading = shown.some((s) => results[s]?.loading);
  const anyError = shown.some((s) => results[s]?.error);
  const checked = Math.max(0, ...shown.map((s) => results[s]?.page?.checkedAt ?? 0));
  const more = shown.filter((s) => results[s]?.page?.nextCursor && !results[s]?.loading && !results[s]?.error);
  const chatWith = (server: ServerSummary, from: string) => {
    opener = from;
    keepScroll();
    onOverlay({ kind: "mcp-chat", payload: { serverId: server.id, fromDirectory: true } });
  };

  const arrows = (e: KeyboardEvent) => {
    const buttons = Array.from(listRef.current?.querySelectorAll<HTMLButtonElement>(".mcp-item-action") ?? []);
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    let next: HTMLElement | undefined;
    if (e.target === searchField.current) {
      if (e.key === "ArrowDown") next = buttons[0];
    } else if (at >= 0) {
      if (e.key === "ArrowDown") next = buttons[at + 1];
      else if (e.key === "ArrowUp") next = at === 0 ? searchField.current ?? undefined : buttons[at - 1];
      else if (e.key === "Home") next = buttons[0];
      else if (e.key === "End") next = buttons[buttons.length - 1];
    }
    if (next) {
      e.preventDefault();
      next.focus();
    }
  };

  const renderItem = (item: DirectoryItem) => {
    if (item.kind === "catalog") {
      const { entry } = item;
      const key = `catalog:${entry.id}`;
      const installed = servers?.find((s) => s.catalogId === entry.id || (!!entry.endpoint && s.endpoint === entry.endpoint));
      const note = itemNote[key];
      return (
        <li key={key} className="mcp-item" data-item={key}>
          <div className="mcp-item-head">
            <span className={`mcp-server-icon mcp-icon-${entry.id}`} aria-hidden>
              {entry.name.slice(0, 1)}
            </span>
            <div>
              <strong>{entry.name}</strong>
              <span className="mcp-item-sub">{entry.source}</span>
            </div>
          </div>
          <p className="mcp-item-description">
            {entry.id === "figma" ? t("mcpFigmaDescription") : entry.id === "context7" ? t("mcpContextDescription") : entry.id === "deepwiki" ? t("mcpWikiDescription") : ""}
          </p>
          {note?.tools !== undefined && <p className="mcp-tools">{t("mcpToolsConnected", note.tools)}</p>}
          {note?.error && (
            <p className="mcp-error" role="alert">
              {note.error}
            </p>
          )}
          {tokenOpen === key && (
            <TokenForm
              replacing={false}
              running={running === key}
              error={tokenError}
              onSubmit={(token) => void act(key, () => commands.mcpInstall(entry.id, token))}
              onCancel={() => setTokenOpen(null)}
            />
          )}
          <div className="mcp-item-footer">
            {installed ? (
              <button type="button" className="button mcp-item-action" data-opener={key} onClick={() => chatWith(installed, key)}>
                {t("mcpOpenChat")}
              </button>
            ) : (
              <button
                type="button"
                className="button button-primary mcp-item-action"
                disabled={running !== null}
                onClick={(e) => {
                  if (entry.requiresToken) {
                    setTokenError("");
                    setTokenOpen((o) => (o === key ? null : key));
                  } else void act(key, () => commands.mcpInstall(entry.id), e.detail === 0);
                }}
              >
                {running === key ? t("mcpInstalling") : t("mcpInstall")}
              </button>
            )}
            {originLink(item)}
          </div>
        </li>
      );
    }
    const { listing, addresses } = item;
    const key = `listing:${listing.id}`;
    const address = addresses.includes(chosenAddress.get(listing.id) ?? "") ? chosenAddress.get(listing.id)! : addresses[0];
    const figma = isFigmaListing(listing) && item.origin === "official";
    const picture = listingPictures(listing, theme, failedPictures)[0];
    const candidates = address ? [address] : listing.endpoints.map((e) => e.url);
    const server = servers?.find((s) => candidates.some((c) => s.endpoint === c || s.address === c));
    const fromListing = servers?.find((s) => s.catalogId === listing.id);
    const summary = listing.deprecated
      ? "mcpDeprecated"
      : figma
        ? "mcpFigmaSignIn"
        : addresses.length
          ? "mcpDirectConnect"
          : listing.endpoints.length
            ? "mcpNeedsSetup"
            : "mcpLocalListing";
    const note = itemNote[key];
    return (
      <li key={key} className="mcp-item" data-item={key}>
        <div className="mcp-item-head">
          {picture === FIGMA_PICTURE ? (
            <span className="mcp-server-icon mcp-icon-figma" aria-hidden>
              F
            </span>
          ) : picture ? (
            <img
              key={picture}
              className="mcp-server-icon"
              src={picture}
              alt=""
              onError={() => {
                // The next picture takes its place; with none left the item has no picture.
                failedPictures.add(picture);
                pictureFailed((n) => n + 1);
              }}
            />
          ) : (
            <span className="mcp-server-icon" aria-hidden>
              {listing.title.slice(0, 1)}
            </span>
          )}
          <div>
            <strong>{listing.title}</strong>
            <span className="mcp-item-sub" title={listing.name}>
              {listing.name === listing.title ? sourceName(listing.source) : listing.name}
            </span>
            {listing.version && <span className="mcp-item-version">{listing.version}</span>}
          </div>
        </div>
        <p className="mcp-item-description">{listing.description || listing.category}</p>
        <details className="mcp-item-details">
          <summary>{t(summary)}</summary>
          <ul>
            {listing.endpoints.map((e) => (
              <li key={e.url}>
                {e.url} · {e.transport}
                {endpointNeedsSetup(e) && <> · {t("mcpNeedsSetup")}</>}
              </li>
            ))}
          </ul>
          {listing.packages.length > 0 && <p>{listing.packages.join(" · ")}</p>}
          {listing.url && (
            <button type="button" className="link-button" onClick={() => openWeb(listing.url)}>
              {t("mcpListingSource")}
            </button>
          )}
        </details>
        {addresses.length > 1 ? (
          <div className="mcp-address">
            <label htmlFor={`${filterId}-address-${listing.id}`}>{t("mcpEndpointAddress")}</label>
            <DropdownSelect
              id={`${filterId}-address-${listing.id}`}
              label={t("mcpEndpointAddress")}
              value={address}
              options={addresses.map((a) => ({ value: a, label: a }))}
              popupWidth={320}
              onChange={(a) => {
                chosenAddress.set(listing.id, a);
                setItemNote((n) => ({ ...n }));
              }}
            />
          </div>
        ) : (
          address && <p className="mcp-address">{address.replace(/^https:\/\//, "")}</p>
        )}
        {note?.tools !== undefined && <p className="mcp-tools">{t("mcpToolsConnected", note.tools)}</p>}
        {note?.error && (
          <p className="mcp-error" role="alert">
            {note.error}
          </p>
        )}
        <div className="mcp-item-footer">
          {server ? (
            <button type="button" className="button mcp-item-action" data-opener={key} onClick={() => chatWith(server, key)}>
              {t("mcpOpenChat")}
            </button>
          ) : address ? (
            <button
              type="button"
              className="button button-primary mcp-item-action"
              disabled={running !== null}
              onClick={(e) => void act(key, () => commands.mcpConnectListing(listing.id, address), e.detail === 0)}
            >
              {running === key ? t("mcpInstalling") : t(fromListing ? "mcpUpdateListing" : "mcpConnectListing")}
            </button>
          ) : (
            <button
              type="button"
              className="button mcp-item-action"
              onClick={() => openWeb(figma ? "https://help.figma.com/hc/en-us/articles/32132100833559" : listing.url)}
            >
              {t("mcpListingDocs")}
            </button>
          )}
          {originLink(item)}
        </div>
      </li>
    );
  };

  const connected = servers ? matchingServers(servers, connectedQuery) : [];
  const value = tab === "catalog" ? query : connectedQuery;
  return (
    <div className="mcp-browser" ref={rootRef} onKeyDown={arrows}>
      <div className="mcp-tabs" role="tablist">
        <button type="button" role="tab" aria-selected={tab === "catalog"} onClick={() => showTab("catalog")}>
          {t("mcpCatalog")}
        </button>
        <button type="button" role="tab" aria-selected={tab === "connected"} onClick={() => showTab("connected")}>
          {t("mcpConnectedServers")}
        </button>
      </div>
      <div className="mcp-search">
        <Search size={16} aria-hidden />
        <input
          ref={searchField}
          type="text"
          className="mcp-search-field"
          aria-label={t("mcpSearch")}
          maxLength={120}
          placeholder={t(tab === "catalog" ? "mcpSearchPlaceholder" : "mcpSearchConnected")}
          value={value}
          onChange={(e) => {
            restoring.current = null;
            if (tab === "catalog") setQuery(e.target.value);
            else setConnectedQuery(e.target.value);
          }}
          onKeyDown={(e) => {
            if (e.key === "Enter" && tab === "catalog" && timer.current !== null) {
              e.preventDefault();
              start(trimmed, shownSources(filter), false, true);
            }
          }}
        />
        {value && (
          <IconButton label={t("mcpClearSearch")} onClick={() => (tab === "catalog" ? setQuery("") : setConnectedQuery(""))}>
            <X size={16} aria-hidden />
          </IconButton>
        )}
      </div>
      {tab === "catalog" ? (
        <>
          <div className="mcp-filters">
            <button type="button" className="button mcp-refresh" disabled={anyLoading} onClick={refresh}>
              <RefreshCw size={14} aria-hidden /> {t("mcpRefreshSources")}
            </button>
            <label htmlFor={filterId}>{t("mcpDirectorySource")}</label>
            <DropdownSelect
              id={filterId}
              className="mcp-source-filter"
              label={t("mcpDirectorySource")}
              value={filter}
              compact
              options={[{ value: "all", label: t("mcpAllSources") }, ...SOURCES.map((src) => ({ value: src.id, label: src.name }))]}
              onChange={(v) => setFilter(v as SourceFilter)}
            />
            <label className="mcp-direct">
              <input type="checkbox" checked={directOnly} onChange={(e) => setDirectOnly(e.target.checked)} /> {t("mcpOnlyDirect")}
            </label>
            {servers?.slice(0, 4).map((s) => (
              <button key={s.id} type="button" className="button mcp-quick" data-opener={`quick:${s.id}`} onClick={() => chatWith(s, `quick:${s.id}`)}>
                {s.name}
              </button>
            ))}
          </div>
          {topError && (
            <p className="mcp-error" role="alert">
              {topError}
            </p>
          )}
          {shown.map((s) => {
            const r = results[s];
            if (r?.error)
              return (
                <p key={s} className="mcp-error mcp-source-line" role="alert">
                  {t("mcpSourceUnavailable", sourceName(s))}{" "}
                  <button
                    type="button"
                    className="button"
                    title={r.error}
                    onClick={() => ask(trimmed, [s], r.failedCursor === null, search.current, r.failedCursor)}
                  >
                    {t("retry")}
                  </button>
                </p>
              );
            if (r?.page?.cached)
              return (
                <p key={s} className="mcp-source-line">
                  {t("mcpSourceCached", sourceName(s))}
                </p>
              );
            return null;
          })}
          {anyLoading && <Spinner label={t("mcpLoadingCatalog")} />}
          <div className="mcp-results" ref={listRef} aria-label={t("mcpSearchResults")} role="region" {...resultsScroll}>
            {items.length === 0 && !anyLoading && !anyError ? (
              <p className="mcp-empty">{t(emptyText(filter, query))}</p>
            ) : (
              <ul className={`mcp-items${items.length >= 80 ? " mcp-items-dense" : ""}`}>{items.map(renderItem)}</ul>
            )}
            {more.length > 0 && (
              <button
                type="button"
                className="button mcp-more"
                onClick={() => more.forEach((s) => ask(trimmed, [s], false, search.current, results[s]?.page?.nextCursor))}
              >
                {t("mcpLoadMore")}
              </button>
            )}
          </div>
          <footer className="mcp-browser-footer">
            {checked > 0 && <span>{t("mcpSourcesChecked", new Date(checked).toLocaleString())}</span>}
            <button type="button" className="button" onClick={() => onOverlay({ kind: "settings" })}>
              {t("settings")}
            </button>
            {SOURCES.map((s) => (
              <button key={s.id} type="button" className="link-button" onClick={() => openWeb(s.page)}>
                {s.name}
              </button>
            ))}
          </footer>
        </>
      ) : (
        <div className="mcp-results" ref={listRef} {...resultsScroll}>
          {serversError ? (
            <p className="mcp-error" role="alert" title={serversError}>
              {t("mcpConnectionsUnavailable")}{" "}
              <button type="button" className="button" onClick={loadServers}>
                {t("retry")}
              </button>
            </p>
          ) : servers === null ? (
            <Spinner label={t("mcpLoadingConnections")} />
          ) : connected.length ? (
            <ul className="mcp-items">
              {connected.map((s) => (
                <li key={s.id}>
                  <button type="button" className="button mcp-item-action mcp-connected" data-opener={`connected:${s.id}`} onClick={() => chatWith(s, `connected:${s.id}`)}>
                    {s.name} <span className="mcp-item-sub">{s.address}</span>
                  </button>
                </li>
              ))}
            </ul>
          ) : (
            <p className="mcp-empty">{t(servers.length ? "mcpNoConnectedResults" : "mcpNoConnections")}</p>
          )}
        </div>
      )}
    </div>
  );
}
