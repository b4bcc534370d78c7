// Rules of the MCP views that do not draw anything: the add form's transport, the conversation an
// MCP chat sends, the merging of tool events, the directory's lists and the three-character hint.

import type { CatalogEntry, DirectorySource, Listing, ListingEndpoint, McpChatEvent, McpTransport, ServerSummary } from "../../api";

export interface AddForm {
  name: string;
  transport: "stdio" | "http";
  command: string;
  args: string;
  cwd: string;
  environment: string;
  url: string;
  tokenEnvironment: string;
}

export const EMPTY_ADD_FORM: AddForm = {
  name: "",
  transport: "stdio",
  command: "",
  args: "",
  cwd: "",
  environment: "",
  url: "",
  tokenEnvironment: "",
};

const lines = (text: string): string[] =>
  text
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line !== "");

// What `mcp_add` receives: every field trimmed, empty optional fields left out, blank lines dropped.
export function transportOf(form: AddForm): McpTransport {
  if (form.transport === "http") {
    const tokenEnvironment = form.tokenEnvironment.trim();
    return { type: "http", url: form.url.trim(), ...(tokenEnvironment ? { tokenEnvironment } : {}) };
  }
  const cwd = form.cwd.trim();
  return {
    type: "stdio",
    command: form.command.trim(),
    ...(cwd ? { cwd } : {}),
    args: lines(form.args),
    environment: lines(form.environment),
  };
}

// The MCP chat transcript, in memory.
export interface ChatEntry {
  message: { role: "user" | "assistant"; text: string };
  events?: McpChatEvent[];
  error?: string;
}

const MAX_SENT = 16;
const MAX_CHARS = 4000;

// The conversation sent: failed answers and the user messages that caused them are left out.
export function conversationOf(transcript: readonly ChatEntry[]): { role: "user" | "assistant"; text: string }[] {
  const kept: ChatEntry[] = [];
  transcript.forEach((entry, i) => {
    if (entry.error !== undefined) return;
    const next = transcript[i + 1];
    if (entry.message.role === "user" && next?.error !== undefined) return;
    kept.push(entry);
  });
  return kept.slice(-MAX_SENT).map(({ message }) => ({ role: message.role, text: Array.from(message.text).slice(0, MAX_CHARS).join("") }));
}

// A "completed" event replaces the "calling" event of the same server and tool before it.
export function addEvent(events: readonly McpChatEvent[], event: McpChatEvent): McpChatEvent[] {
  if (event.type === "completed") {
    for (let i = events.length - 1; i >= 0; i--) {
      const e = events[i];
      if (e.type === "calling" && e.server === event.server && e.tool === event.tool) {
        const next = events.slice();
        next[i] = event;
        return next;
      }
    }
  }
  return [...events, event];
}

// The chat's first selection: the draft's servers that still exist, else the preferred server,
// else the only server.
export function initialSelection(servers: readonly ServerSummary[], draft: readonly string[] | undefined, preferred?: string | null): string[] {
  const ids = new Set(servers.map((s) => s.id));
  const kept = (draft ?? []).filter((id) => ids.has(id));
  if (kept.length) return kept;
  if (preferred && ids.has(preferred)) return [preferred];
  return servers.length === 1 ? [servers[0].id] : [];
}

// Drafts per preferred server: the newest last, at most 12.
export class Drafts {
  readonly #items = new Map<string, { text: string; selected: string[] }>();
  get(key: string) {
    return this.#items.get(key);
  }
  set(key: string, draft: { text: string; selected: string[] }) {
    this.#items.delete(key);
    this.#items.set(key, draft);
    while (this.#items.size > 12) this.#items.delete(this.#items.keys().next().value as string);
  }
}

// The directory.
export const SOURCES: { id: DirectorySource; name: string; page: string }[] = [
  { id: "registry", name: "MCP Registry", page: "https://registry.modelcontextprotocol.io/" },
  { id: "remote", name: "Awesome Remote MCP Servers", page: "https://github.com/jaw9c/awesome-remote-mcp-servers" },
  { id: "community", name: "Awesome MCP Servers", page: "https://github.com/punkpeye/awesome-mcp-servers" },
];

export type SourceFilter = "all" | DirectorySource;

export const shownSources = (filter: SourceFilter): DirectorySource[] =>
  filter === "all" ? SOURCES.map((s) => s.id) : [filter];

export const sourceName = (source: DirectorySource): string => SOURCES.find((s) => s.id === source)?.name ?? source;

const words = (query: string): string[] => query.toLowerCase().split(/\s+/).filter(Boolean);

// The text shown when the list is empty and nothing loads or failed.
export function emptyText(filter: SourceFilter, query: string): "mcpRegistryMinSearch" | "mcpNoResults" {
  const length = Array.from(query.trim()).length;
  return filter === "registry" && length > 0 && length < 3 ? "mcpRegistryMinSearch" : "mcpNoResults";
}

// A registry search of one or two characters is never sent: the registry answers only from three.
export const asksSource = (source: DirectorySource, query: string): boolean => {
  const length = Array.from(query.trim()).length;
  return !(source === "registry" && length > 0 && length < 3);
};

const FIGMA_MCP_HOST = "mcp.figma.com";
// A package's page on the npm site, also the page of one of its versions ("/v/0.13.2").
const NPM_PACKAGE = /^https:\/\/(www\.)?npmjs\.com\/package\/((@[a-z0-9._-]+\/)?[a-z0-9._-]+)(\/v\/[^/?#]+)?\/?$/;
const PACKAGE_NAME = /^(@[a-z0-9._-]+\/)?[a-z0-9._-]+$/;
const CODE_HOSTS = ["github.com", "gitlab.com", "bitbucket.org", "codeberg.org", "sourcehut.org"];

function parsed(address: string): URL | null {
  try {
    return new URL(address);
  } catch {
    return null;
  }
}

export function isFigmaHosted(address: string): boolean {
  const url = parsed(address);
  return !!url && url.host === FIGMA_MCP_HOST && /^\/mcp\/?$/.test(url.pathname) && !url.search && !url.hash;
}

// An endpoint shown as needing setup: so marked, or Figma's hosted one, which needs Figma's sign-in.
export const endpointNeedsSetup = (e: ListingEndpoint): boolean => e.needsConfiguration || isFigmaHosted(e.url);

// The addresses a listing can be connected to directly.
export function connectable(listing: Listing): string[] {
  if (listing.deprecated) return [];
  const out: string[] = [];
  for (const e of listing.endpoints)
    if (e.transport === "streamable-http" && !e.needsConfiguration && !isFigmaHosted(e.url) && !out.includes(e.url)) out.push(e.url);
  return out;
}

export type Origin = "official" | "publisher" | "npm" | "repository" | "external";
export const ORIGIN_RANK: Record<Origin, number> = { official: 0, publisher: 1, npm: 2, repository: 3, external: 4 };
export const ORIGIN_TEXT = {
  official: "mcpOriginOfficial",
  publisher: "mcpOriginPublisher",
  npm: "mcpOriginNpm",
  repository: "mcpOriginRepository",
  external: "mcpOriginExternal",
} as const;

export const isFigmaListing = (l: Listing): boolean =>
  (l.source === "registry" && l.name.toLowerCase().startsWith("com.figma")) ||
  (l.source === "remote" && (parsed(l.url)?.host ?? "").endsWith("figma.com"));

const onDomain = (address: string, domain: string): boolean => {
  const host = parsed(address)?.hostname ?? "";
  return host === domain || host.endsWith(`.${domain}`);
};

export function originOf(l: Listing): { origin: Origin; link: string } {
  if (isFigmaListing(l) && l.endpoints.length > 0 && l.endpoints.every((e) => isFigmaHosted(e.url)))
    return { origin: "official", link: "https://help.figma.com/hc/en-us/articles/35281350665623" };
  const npm = NPM_PACKAGE.exec(l.url);
  if (npm) return { origin: "npm", link: l.url };
  for (const p of l.packages) {
    const name = p.startsWith("npm · ") ? p.slice("npm · ".length) : null;
    if (name && PACKAGE_NAME.test(name)) return { origin: "npm", link: `https://www.npmjs.com/package/${name}` };
  }
  if (l.source === "registry") {
    const first = l.name.split("/")[0].toLowerCase();
    const labels = first.split(".");
    if (labels.length >= 2 && labels.every((x) => /^[a-z0-9-]+$/.test(x)) && !first.startsWith("io.github")) {
      const domain = labels.slice().reverse().join(".");
      if (l.url && onDomain(l.url, domain)) return { origin: "publisher", link: l.url };
      if (l.endpoints.length > 0 && l.endpoints.every((e) => onDomain(e.url, domain)))
        return { origin: "publisher", link: parsed(l.endpoints[0].url)?.origin ?? l.endpoints[0].url };
    }
  }
  for (const address of [l.repository, l.url])
    if (address && CODE_HOSTS.some((h) => onDomain(address, h))) return { origin: "repository", link: address };
  return { origin: "external", link: l.url };
}

const trimSlash = (s: string) => s.replace(/\/$/, "");

// Pictures come from the listing's own sites or from these image hosts of the code-hosting
// service and the registry.
const IMAGE_HOSTS = ["avatars.githubusercontent.com", "raw.githubusercontent.com", "user-images.githubusercontent.com", "static.modelcontextprotocol.io"];
const REGISTRY_SITE = "registry.modelcontextprotocol.io";
// Figma's official listing shows the catalogue's Figma picture first.
export const FIGMA_PICTURE = "catalog:figma";

const imageAddress = (address: string): URL | null => {
  const url = parsed(address);
  if (!url || url.protocol !== "https:" || url.port || url.username || url.password) return null;
  const labels = url.hostname.split(".");
  return labels.length >= 2 && !["local", "localhost"].includes(labels[labels.length - 1]) ? url : null;
};

// A listing's pictures, best first, without those that failed to load.
export function listingPictures(l: Listing, theme: "light" | "dark", failed: ReadonlySet<string> = new Set()): string[] {
  const out: string[] = [];
  if (isFigmaListing(l) && originOf(l).origin === "official") out.push(FIGMA_PICTURE);
  const own = new Set([l.url, l.repository ?? "", ...l.endpoints.map((e) => e.url)].map((a) => parsed(a)?.hostname).filter(Boolean));
  const icons = (l.icons ?? []).filter((i) => !i.theme || i.theme === theme);
  for (const icon of [...icons.filter((i) => i.theme), ...icons.filter((i) => !i.theme)]) {
    const url = imageAddress(icon.src);
    if (url && (own.has(url.hostname) || IMAGE_HOSTS.includes(url.hostname))) out.push(icon.src);
  }
  const owner = [l.repository, l.url].map((a) => /^https?:\/\/github\.com\/([A-Za-z0-9-]{1,39})\/[^/?#]+/i.exec(a ?? "")?.[1]).find(Boolean);
  if (owner) out.push(`https://avatars.githubusercontent.com/${owner}`);
  else {
    const page = imageAddress(l.url);
    if (page && page.hostname !== REGISTRY_SITE) out.push(`${page.origin}/favicon.ico`);
  }
  return [...new Set(out)].filter((p) => !failed.has(p));
}

export interface CatalogItem {
  kind: "catalog";
  entry: CatalogEntry;
  origin: Origin;
  link: string;
}
export interface ListingItem {
  kind: "listing";
  listing: Listing;
  origin: Origin;
  link: string;
  addresses: string[];
  picture: boolean;
}
export type DirectoryItem = CatalogItem | ListingItem;

function catalogOrigin(entry: CatalogEntry): { origin: Origin; link: string } {
  if (NPM_PACKAGE.test(entry.sourceUrl)) return { origin: "npm", link: entry.sourceUrl };
  return { origin: "official", link: entry.id === "deepwiki" ? "https://docs.devin.ai/work-with-devin/deepwiki-mcp" : entry.sourceUrl };
}

const rankOf = (l: Listing, q: string): number => {
  if (!q) return 0;
  const title = l.title.toLowerCase();
  const name = l.name.toLowerCase();
  if (title === q || name === q) return 0;
  if (title.startsWith(q) || name.startsWith(q)) return 1;
  if (title.includes(q) || name.includes(q)) return 2;
  return 3;
};

// The directory's list: catalogue entries (with "All sources") and the shown sources' listings,
// without repeats, ranked against the search text.
export function directoryList(
  catalog: readonly CatalogEntry[],
  listings: readonly Listing[],
  filter: SourceFilter,
  query: string,
  directOnly: boolean,
  hasPicture: (l: Listing) => boolean = (l) => (l.icons?.length ?? 0) > 0,
): DirectoryItem[] {
  const terms = words(query);
  const catalogItems: CatalogItem[] =
    filter !== "all"
      ? []
      : catalog
          .filter((e) => terms.every((w) => `${e.name} ${e.source}`.toLowerCase().includes(w)))
          .filter((e) => !directOnly || !!e.endpoint)
          .map((entry) => ({ kind: "catalog", entry, ...catalogOrigin(entry) }));
  const catalogPackages = new Set(catalog.map((e) => NPM_PACKAGE.exec(e.sourceUrl)?.[2]).filter(Boolean) as string[]);
  const catalogEndpoints = new Set(catalog.map((e) => e.endpoint).filter(Boolean).map((e) => trimSlash(e as string)));
  let items: ListingItem[] = listings
    .map((listing) => ({ kind: "listing" as const, listing, ...originOf(listing), addresses: connectable(listing), picture: hasPicture(listing) }))
    .filter((i) => !directOnly || i.addresses.length > 0)
    .filter((i) => {
      const l = i.listing;
      if (l.endpoints.length === 0) {
        const pkg = l.packages.map((p) => (p.startsWith("npm · ") ? p.slice(6) : "")).find((p) => catalogPackages.has(p));
        if (pkg) return false;
      }
      return !(l.endpoints.length > 0 && l.endpoints.every((e) => catalogEndpoints.has(trimSlash(e.url))));
    });
  items = stableSort(items, (a, b) => ORIGIN_RANK[a.origin] - ORIGIN_RANK[b.origin] || Number(b.picture) - Number(a.picture));
  const repositories = new Set<string>();
  const endpoints = new Set<string>();
  items = items.filter((i) => {
    const l = i.listing;
    const repository = trimSlash((l.repository ?? "").toLowerCase());
    if (l.source === "community" && repository && repositories.has(repository)) return false;
    const urls = l.endpoints.map((e) => e.url);
    if (l.source !== "registry" && urls.length > 0 && urls.every((u) => endpoints.has(u))) return false;
    if (repository) repositories.add(repository);
    urls.forEach((u) => endpoints.add(u));
    return true;
  });
  const q = query.trim().toLowerCase();
  const order = (s: DirectorySource) => SOURCES.findIndex((x) => x.id === s);
  items = stableSort(items, (a, b) => rankOf(a.listing, q) - rankOf(b.listing, q) || order(a.listing.source) - order(b.listing.source));
  const all: DirectoryItem[] = [...catalogItems, ...items];
  const picture = (i: DirectoryItem) => (i.kind === "catalog" ? true : i.picture);
  return stableSort(all, (a, b) => Number(picture(b)) - Number(picture(a)) || ORIGIN_RANK[a.origin] - ORIGIN_RANK[b.origin]);
}

function stableSort<T>(items: readonly T[], compare: (a: T, b: T) => number): T[] {
  return items
    .map((item, index) => ({ item, index }))
    .sort((a, b) => compare(a.item, b.item) || a.index - b.index)
    .map(({ item }) => item);
}

// A further page merged into the first: new items after the old, a repeated id replacing the old.
export function mergePage(old: readonly Listing[], page: readonly Listing[]): Listing[] {
  const out = old.slice();
  for (const item of page) {
    const at = out.findIndex((o) => o.id === item.id);
    if (at >= 0) out[at] = item;
    else out.push(item);
  }
  return out;
}

// Connected servers matching every search word in their name and address.
export const matchingServers = (servers: readonly ServerSummary[], query: string): ServerSummary[] =>
  servers.filter((s) => words(query).every((w) => `${s.name}\n${s.address}`.toLowerCase().includes(w)));
