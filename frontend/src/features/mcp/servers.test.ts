import { describe, expect, it } from "vitest";
import type { CatalogEntry, Listing } from "../../api";
import {
  addEvent,
  asksSource,
  connectable,
  conversationOf,
  directoryList,
  Drafts,
  EMPTY_ADD_FORM,
  emptyText,
  endpointNeedsSetup,
  FIGMA_PICTURE,
  initialSelection,
  listingPictures,
  mergePage,
  originOf,
  transportOf,
  type ChatEntry,
} from "./servers";

const listing = (over: Partial<Listing>): Listing => ({
  id: "l",
  source: "registry",
  name: "n",
  title: "t",
  description: "",
  category: "",
  version: "",
  url: "",
  repository: "",
  icons: [],
  endpoints: [],
  packages: [],
  deprecated: false,
  ...over,
});
const http = (url: string, needsConfiguration = false) => ({ url, transport: "streamable-http", needsConfiguration });

describe("the add form", () => {
  it("leaves out an empty working directory and drops blank argument lines", () => {
    const stdio = transportOf({ ...EMPTY_ADD_FORM, command: " /usr/bin/node ", args: "a\n\n  b  \n", cwd: "   ", environment: "\nHOME\n" });
    expect(stdio).toEqual({ type: "stdio", command: "/usr/bin/node", args: ["a", "b"], environment: ["HOME"] });
    expect("cwd" in stdio).toBe(false);
    expect(transportOf({ ...EMPTY_ADD_FORM, command: "/bin/x", cwd: " /tmp " })).toMatchObject({ cwd: "/tmp" });
  });
  it("sends a token variable only when one is named", () => {
    expect(transportOf({ ...EMPTY_ADD_FORM, transport: "http", url: " https://x.example/mcp ", tokenEnvironment: " " })).toEqual({
      type: "http",
      url: "https://x.example/mcp",
    });
    expect(transportOf({ ...EMPTY_ADD_FORM, transport: "http", url: "https://x.example/mcp", tokenEnvironment: "TOKEN" })).toMatchObject({
      tokenEnvironment: "TOKEN",
    });
  });
});

describe("the MCP chat", () => {
  it("never sends a failed answer again, nor the message that caused it", () => {
    const t: ChatEntry[] = [
      { message: { role: "user", text: "one" } },
      { message: { role: "assistant", text: "first" } },
      { message: { role: "user", text: "two" } },
      { message: { role: "assistant", text: "" }, error: "failed" },
      { message: { role: "user", text: "three" } },
    ];
    expect(conversationOf(t).map((m) => m.text)).toEqual(["one", "first", "three"]);
  });
  it("sends the last 16 messages, each cut to 4,000 code points", () => {
    const t: ChatEntry[] = Array.from({ length: 20 }, (_, i) => ({ message: { role: i % 2 ? "assistant" : "user", text: `${i}` } }));
    t.push({ message: { role: "user", text: "😀".repeat(4001) } });
    const sent = conversationOf(t);
    expect(sent).toHaveLength(16);
    expect(sent[0].text).toBe("5");
    expect(Array.from(sent[15].text)).toHaveLength(4000);
  });
  it("replaces a call by its completion and appends the rest", () => {
    let events = addEvent([], { type: "calling", server: "s", tool: "echo" });
    events = addEvent(events, { type: "unavailable", server: "u", message: "down" });
    events = addEvent(events, { type: "completed", server: "s", tool: "echo", success: true });
    events = addEvent(events, { type: "completed", server: "s", tool: "other", success: false });
    expect(events.map((e) => e.type)).toEqual(["completed", "unavailable", "completed"]);
  });
  it("chooses the draft's servers that remain, else the preferred, else the only one", () => {
    const servers = [{ id: "a" }, { id: "b" }].map((s) => ({ ...s, name: s.id, transport: "stdio" as const, address: "" }));
    expect(initialSelection(servers, ["gone", "b"], "a")).toEqual(["b"]);
    expect(initialSelection(servers, ["gone"], "a")).toEqual(["a"]);
    expect(initialSelection(servers, undefined, null)).toEqual([]);
    expect(initialSelection(servers.slice(0, 1), undefined, null)).toEqual(["a"]);
  });
  it("keeps twelve drafts, dropping the oldest", () => {
    const drafts = new Drafts();
    for (let i = 0; i < 13; i++) drafts.set(`${i}`, { text: `${i}`, selected: [] });
    expect(drafts.get("0")).toBeUndefined();
    expect(drafts.get("12")?.text).toBe("12");
  });
});

describe("the MCP directory", () => {
  it("asks the registry for no text of one or two characters and says why", () => {
    expect(emptyText("registry", "ab")).toBe("mcpRegistryMinSearch");
    expect(emptyText("all", "ab")).toBe("mcpNoResults");
    expect(emptyText("registry", "abc")).toBe("mcpNoResults");
    expect(emptyText("registry", "")).toBe("mcpNoResults");
    expect(asksSource("registry", " ab ")).toBe(false);
    expect(asksSource("registry", "")).toBe(true);
    expect(asksSource("community", "ab")).toBe(true);
  });
  it("connects directly only to HTTP endpoints without setup, never Figma's hosted one", () => {
    const l = listing({ endpoints: [http("https://a.example/mcp"), http("https://a.example/mcp"), http("https://b.example/mcp", true), http("https://mcp.figma.com/mcp/")] });
    expect(connectable(l)).toEqual(["https://a.example/mcp"]);
    expect(connectable({ ...l, deprecated: true })).toEqual([]);
  });
  it("gives a registry listing of code-hosting accounts no publisher origin", () => {
    const own = listing({ name: "io.github.someone/tool", endpoints: [http("https://someone.github.io/mcp")], repository: "https://github.com/someone/tool" });
    expect(originOf(own).origin).toBe("repository");
    const publisher = listing({ name: "com.example/tool", endpoints: [http("https://api.example.com/mcp")] });
    expect(originOf(publisher)).toEqual({ origin: "publisher", link: "https://api.example.com" });
    expect(originOf(listing({ packages: ["npm · @scope/pkg"] })).origin).toBe("npm");
    expect(originOf(listing({ url: "https://elsewhere.example/x" })).origin).toBe("external");
  });
  it("offers Figma's own listing as official", () => {
    const figma = listing({ name: "com.figma.mcp/mcp", endpoints: [http("https://mcp.figma.com/mcp")] });
    expect(originOf(figma).origin).toBe("official");
    expect(connectable(figma)).toEqual([]);
  });
  it("shows a repeated community repository once and drops remote listings whose endpoints were shown", () => {
    const items = directoryList(
      [],
      [
        listing({ id: "c1", source: "community", repository: "https://github.com/o/r" }),
        listing({ id: "c2", source: "community", repository: "https://github.com/O/r/" }),
        listing({ id: "r1", source: "registry", endpoints: [http("https://x.example/mcp")] }),
        listing({ id: "m1", source: "remote", endpoints: [http("https://x.example/mcp")] }),
        listing({ id: "r2", source: "registry", endpoints: [http("https://x.example/mcp")] }),
      ],
      "all",
      "",
      false,
    );
    expect(items.map((i) => (i.kind === "listing" ? i.listing.id : i.entry.id)).sort()).toEqual(["c1", "r1", "r2"]);
  });
  it("lists catalogue entries only for all sources, matching every word", () => {
    const catalog: CatalogEntry[] = [
      { id: "context7", name: "Context7", source: "Upstash", sourceUrl: "https://www.npmjs.com/package/@upstash/context7-mcp", requiresToken: false },
      { id: "deepwiki", name: "DeepWiki", source: "Cognition", sourceUrl: "https://deepwiki.com", requiresToken: false, endpoint: "https://mcp.deepwiki.com/mcp" },
    ];
    const ids = (filter: "all" | "registry", q: string, direct = false) =>
      directoryList(catalog, [listing({ id: "dup", endpoints: [http("https://mcp.deepwiki.com/mcp/")] })], filter, q, direct).map((i) =>
        i.kind === "catalog" ? i.entry.id : i.listing.id,
      );
    // Official before npm; the listing repeating DeepWiki's endpoint is dropped.
    expect(ids("all", "")).toEqual(["deepwiki", "context7"]);
    expect(ids("all", "wiki cogn")).toEqual(["deepwiki"]);
    expect(ids("all", "", true)).toEqual(["deepwiki"]);
    expect(ids("registry", "")).toEqual([]);
  });
  // The catalogue's Figma entry points at one version's page of its npm package.
  it("takes a versioned npm page as the package's page: an npm entry, whose listings are repeats", () => {
    const figma: CatalogEntry = {
      id: "figma",
      name: "Figma",
      source: "Framelink · npm",
      sourceUrl: "https://www.npmjs.com/package/figma-developer-mcp/v/0.13.2",
      requiresToken: true,
    };
    const items = directoryList(
      [figma],
      [listing({ id: "again", source: "community", packages: ["npm · figma-developer-mcp"] }), listing({ id: "other", packages: ["npm · figma-other-mcp"] })],
      "all",
      "",
      false,
    );
    expect(items.map((i) => `${i.kind === "catalog" ? i.entry.id : i.listing.id}:${i.origin}`)).toEqual(["figma:npm", "other:npm"]);
    expect(originOf(listing({ url: "https://www.npmjs.com/package/@scope/tool/v/1.2.0-beta.1" }))).toEqual({
      origin: "npm",
      link: "https://www.npmjs.com/package/@scope/tool/v/1.2.0-beta.1",
    });
  });
  it("marks Figma's hosted endpoint as needing setup in any listing", () => {
    expect([http("https://mcp.figma.com/mcp"), http("https://mcp.figma.com/mcp/"), http("https://a.example/mcp"), http("https://a.example/mcp", true)].map(endpointNeedsSetup)).toEqual([
      true,
      true,
      false,
      true,
    ]);
  });
  it("takes a listing the back end sent without icons, category, version or repository", () => {
    const { icons: _none, ...bare } = listing({ id: "bare", category: null, version: null, repository: null, endpoints: [http("https://bare.example/mcp")] });
    const [item] = directoryList([], [bare as Listing, { ...bare, id: "again", source: "community" } as Listing], "all", "", false);
    expect(item).toMatchObject({ kind: "listing", picture: false, addresses: ["https://bare.example/mcp"] });
  });
  it("merges a further page by id", () => {
    const merged = mergePage([listing({ id: "a", title: "old" }), listing({ id: "b" })], [listing({ id: "a", title: "new" }), listing({ id: "c" })]);
    expect(merged.map((l) => `${l.id}:${l.title}`)).toEqual(["a:new", "b:t", "c:t"]);
  });
});

describe("listing pictures", () => {
  const page = "https://tides.example.com/docs";
  const cases: [string, Partial<Listing>, "light" | "dark", string[]][] = [
    [
      "the theme's icons first, then those for any theme, then the page's favicon",
      { url: page, icons: [{ src: "https://tides.example.com/any.png" }, { src: "https://tides.example.com/dark.png", theme: "dark" }, { src: "https://tides.example.com/light.png", theme: "light" }] },
      "dark",
      ["https://tides.example.com/dark.png", "https://tides.example.com/any.png", "https://tides.example.com/favicon.ico"],
    ],
    [
      "only https on the listing's own hosts or the image hosts, without port, credentials or a local host",
      {
        url: page,
        endpoints: [http("https://mcp.tides.example.net/mcp")],
        icons: [
          { src: "http://tides.example.com/plain.png" },
          { src: "https://tides.example.com:8443/port.png" },
          { src: "https://user:pw@tides.example.com/secret.png" },
          { src: "https://printer.local/x.png" },
          { src: "https://localhost/x.png" },
          { src: "https://tracker.example.org/pixel.png" },
          { src: "https://mcp.tides.example.net/endpoint.png" },
          { src: "https://raw.githubusercontent.com/o/r/icon.png" },
        ],
      },
      "light",
      ["https://mcp.tides.example.net/endpoint.png", "https://raw.githubusercontent.com/o/r/icon.png", "https://tides.example.com/favicon.ico"],
    ],
    [
      "the owner's avatar for a project on the code-hosting service, instead of a favicon",
      { url: page, repository: "https://github.com/tide-maker/tables" },
      "dark",
      ["https://avatars.githubusercontent.com/tide-maker"],
    ],
    ["no favicon of the registry's own site", { url: "https://registry.modelcontextprotocol.io/servers/x" }, "dark", []],
    [
      "Figma's official listing starts with the catalogue's picture",
      { name: "com.figma/mcp", url: "https://www.figma.com/mcp", endpoints: [http("https://mcp.figma.com/mcp")] },
      "dark",
      [FIGMA_PICTURE, "https://www.figma.com/favicon.ico"],
    ],
  ];
  it.each(cases)("%s", (_, over, theme, expected) => expect(listingPictures(listing(over), theme)).toEqual(expected));

  it("leaves out failed pictures, and with all failed the listing sorts as one without picture", () => {
    const own = listing({ id: "own", url: page, icons: [{ src: "https://tides.example.com/a.png" }] });
    const other = listing({ id: "other", title: "other", url: "http://plain.example/", icons: [] });
    const failed = new Set(["https://tides.example.com/a.png"]);
    expect(listingPictures(own, "dark", failed)).toEqual(["https://tides.example.com/favicon.ico"]);
    failed.add("https://tides.example.com/favicon.ico");
    expect(listingPictures(own, "dark", failed)).toEqual([]);
    const order = (f: ReadonlySet<string>) =>
      directoryList([], [other, own], "registry", "", false, (l) => listingPictures(l, "dark", f).length > 0).map((i) => (i.kind === "listing" ? i.listing.id : ""));
    expect(order(new Set())).toEqual(["own", "other"]);
    expect(order(failed)).toEqual(["other", "own"]);
  });
});
