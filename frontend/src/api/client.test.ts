import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bridgeTransport, CommandClient, documentFileName } from "./client";
import { FakeBridge } from "./fake";
import type * as T from "./types";

let fake: FakeBridge;
let language: T.Language;
let client: CommandClient;
const ch = (n: number) => ({ __pellumbraxChannel: n });
const fn = () => {};

beforeEach(() => {
  fake = new FakeBridge().install();
  language = "ru";
  client = new CommandClient({ transport: bridgeTransport, language: () => language, text: (key) => `«${key}»` });
});

afterEach(() => fake.uninstall());

// Each operation, the command it invokes and the arguments the shell receives (channels are
// numbered in the order the client opens them within the call).
const project = { projectId: "p" } as unknown as T.Project;
const cases: [string, (c: CommandClient) => Promise<unknown>, string, Record<string, unknown>][] = [
  ["list", (c) => c.list(), "list_projects", {}],
  ["project", (c) => c.project("p"), "get_project", { id: "p" }],
  ["create", (c) => c.create("/src", "Title", { cards: [] }), "create_project",
    { path: "/src", title: "Title", edit: { cards: [] }, language: "ru" }],
  ["demo", (c) => c.demo(), "open_demo", { language: "ru" }],
  ["renameProject", (c) => c.renameProject("p", "T"), "rename_project", { id: "p", title: "T" }],
  ["removeProject", (c) => c.removeProject("p"), "remove_project", { id: "p" }],
  ["route", (c) => c.route("p", ["a", "b"]), "save_route", { id: "p", route: ["a", "b"] }],
  ["startupImport", (c) => c.startupImport(), "take_startup_import", {}],
  ["inspectProjectFolder", (c) => c.inspectProjectFolder("/x"), "inspect_project_folder", { path: "/x" }],
  ["bindFolders", (c) => c.bindFolders("p", ["/a"]), "bind_repositories", { id: "p", paths: ["/a"] }],
  ["detachFolder", (c) => c.detachFolder("p", "f"), "detach_repository", { id: "p", folderId: "f" }],
  ["exportContents", (c) => c.exportContents("p", ["a.rs"]), "export_project", { id: "p", includedPaths: ["a.rs"] }],
  ["cardPrompts", (c) => c.cardPrompts("p", "c"), "get_card_prompts", { id: "p", cardId: "c" }],
  ["readingQuestions", (c) => c.readingQuestions("p", "r"), "get_reading_questions", { id: "p", rootId: "r" }],
  ["setCardSequence", (c) => c.setCardSequence("p", "c", ["x"]), "set_card_sequence",
    { id: "p", cardId: "c", sequence: ["x"] }],
  ["editCard", (c) => c.editCard("p", "c", { title: "T", layerTitle: "L", layerIcon: "book", body: "B" }), "edit_card",
    { id: "p", cardId: "c", title: "T", layerTitle: "L", layerIcon: "book", body: "B" }],
  ["editDiagram", (c) => c.editDiagram("p", { positions: [] }), "edit_diagram", { id: "p", edit: { positions: [] } }],
  ["history", (c) => c.history("p"), "project_history", { id: "p" }],
  ["historyOperation", (c) => c.historyOperation("p", "op", "c"), "history_operation",
    { id: "p", operation: "op", cardId: "c" }],
  ["source", (c) => c.source("p", "c", 2), "read_source", { id: "p", cardId: "c", index: 2 }],
  ["prefetchSourceExcerpts", (c) => c.prefetchSourceExcerpts("p", [{ cardId: "c", index: 0 }]),
    "prefetch_source_excerpts", { id: "p", excerpts: [{ cardId: "c", index: 0 }] }],
  ["openSource", (c) => c.openSource("p", "c", 1, 40), "open_source", { id: "p", cardId: "c", index: 1, line: 40 }],
  ["openWebSource", (c) => c.openWebSource("https://x"), "open_web_source", { url: "https://x" }],
  ["changedSourceCards", (c) => c.changedSourceCards("p", true), "changed_source_cards", { id: "p", recheck: true }],
  ["ask", (c) => c.ask("p", "c", "sel", "why?", 2, fn), "ask",
    { id: "p", cardId: "c", selection: "sel", selectionOccurrence: 2, question: "why?", language: "ru", onPreview: ch(1) }],
  ["regenerate", (c) => c.regenerate("p", "c", {}, "note", fn), "regenerate",
    { id: "p", cardId: "c", depth: 0, deepResearch: false, note: "note", language: "ru", onProgress: ch(1) }],
  ["regenerate deep", (c) => c.regenerate("p", "c", { depth: 2, deepResearch: true }, null), "regenerate",
    { id: "p", cardId: "c", depth: 2, deepResearch: true, note: null, language: "ru", onProgress: ch(1) }],
  ["refresh", (c) => c.refresh("p", fn), "refresh_project", { id: "p", language: "ru", onProgress: ch(1) }],
  ["research", (c) => c.research("p", { depth: 2, question: "q" }, fn, fn), "research_project",
    { id: "p", input: { depth: 2, question: "q", language: "ru" }, onProgress: ch(1), onPreview: ch(2) }],
  ["studyTopic", (c) => c.studyTopic("p", { direction: "deeper", depth: 1, deepResearch: false }), "study_topic",
    { id: "p", input: { direction: "deeper", depth: 1, deepResearch: false, language: "ru" },
      onProgress: ch(1), onPreview: ch(2) }],
  ["generateSelectionDocument", (c) => c.generateSelectionDocument("p", ["a"], "markdown", "T", "I"),
    "generate_selection_document",
    { id: "p", cardIds: ["a"], format: "markdown", title: "T", instruction: "I", language: "ru" }],
  ["mapAssist", (c) => c.mapAssist({ id: "p", focusedCard: "c", messages: [{ role: "user", text: "hi" }],
      chooseChatIcon: true, requestId: "r1", folderIds: ["primary"], branchIds: ["b"], linksOnly: true, allowEdits: true }),
    "map_assist",
    { id: "p", focusedCard: "c", messages: [{ role: "user", text: "hi" }], chooseChatIcon: true, language: "ru",
      requestId: "r1", folderIds: ["primary"], branchIds: ["b"], linksOnly: true, allowEdits: true,
      onPreview: ch(1), onActivity: ch(2), onTool: ch(3), onProgress: ch(4), onApproval: ch(5), onReady: ch(6) }],
  ["controlMapAssist", (c) => c.controlMapAssist("r1", "paused"), "control_map_assist", { requestId: "r1", phase: "paused" }],
  ["respondToolApproval", (c) => c.respondToolApproval("r1", "a1", true), "respond_tool_approval",
    { requestId: "r1", approvalId: "a1", allowed: true }],
  ["settings", (c) => c.settings(), "get_settings", {}],
  ["setToolAccess", (c) => c.setToolAccess("builtin"), "set_tool_access", { access: "builtin" }],
  ["setModel", (c) => c.setModel("openai", "gpt"), "set_model", { provider: "openai", model: "gpt" }],
  ["setEffort", (c) => c.setEffort("high"), "set_effort", { effort: "high" }],
  ["aiConnect", (c) => c.aiConnect("openrouter", "k"), "ai_connect", { provider: "openrouter", key: "k" }],
  ["aiConnectOAuth", (c) => c.aiConnectOAuth("google", { googleClientFile: "/c.json", selectGemini: true }),
    "ai_connect_oauth", { provider: "google", googleClientFile: "/c.json", selectGemini: true, language: "ru" }],
  ["aiCancelOAuth", (c) => c.aiCancelOAuth(), "ai_cancel_oauth", {}],
  ["aiDisconnect", (c) => c.aiDisconnect("google"), "ai_disconnect", { provider: "google" }],
  ["aiModels", (c) => c.aiModels("google"), "ai_models", { provider: "google" }],
  ["chatGptStatus", (c) => c.chatGptStatus(), "chatgpt_status", {}],
  ["chatGptLogin", (c) => c.chatGptLogin("acc"), "chatgpt_login", { account: "acc", language: "ru" }],
  ["chatGptLogout", (c) => c.chatGptLogout(), "chatgpt_logout", {}],
  ["chatGptUsage", (c) => c.chatGptUsage(), "chatgpt_usage", {}],
  ["chatGptLimits", (c) => c.chatGptLimits(), "chatgpt_limits", {}],
  ["providerLimits", (c) => c.providerLimits("openai"), "provider_limits", { provider: "openai" }],
  ["providerAccountUsage", (c) => c.providerAccountUsage("openai"), "provider_account_usage", { provider: "openai" }],
  ["mcpServers", (c) => c.mcpServers(), "mcp_servers", {}],
  ["mcpCatalog", (c) => c.mcpCatalog(), "mcp_catalog", {}],
  ["mcpBrowse", (c) => c.mcpBrowse("registry", "git", "cur"), "mcp_browse",
    { source: "registry", query: "git", cursor: "cur", refresh: false }],
  ["mcpConnectListing", (c) => c.mcpConnectListing("l", "https://e"), "mcp_connect_listing",
    { listingId: "l", endpoint: "https://e" }],
  ["mcpInstall", (c) => c.mcpInstall("figma", "t"), "mcp_install", { id: "figma", token: "t" }],
  ["mcpAdd", (c) => c.mcpAdd("n", { type: "http", url: "https://m" }), "mcp_add",
    { input: { name: "n", transport: { type: "http", url: "https://m" } } }],
  ["mcpRemove", (c) => c.mcpRemove("s"), "mcp_remove", { id: "s" }],
  ["mcpProbe", (c) => c.mcpProbe("s"), "mcp_probe", { id: "s" }],
  ["mcpChat", (c) => c.mcpChat(["s"], [{ role: "user", text: "q" }]), "mcp_chat",
    { serverIds: ["s"], messages: [{ role: "user", text: "q" }], language: "ru", onEvent: ch(1), onPreview: ch(2) }],
  ["accountProfile", (c) => c.accountProfile(), "account_profile", {}],
  ["accountStartBrowserLogin", (c) => c.accountStartBrowserLogin(), "account_start_browser_login", { language: "ru" }],
  ["accountLogout", (c) => c.accountLogout(), "account_logout", {}],
  ["accountOpenWeb", (c) => c.accountOpenWeb("profile"), "account_open_web", { language: "ru", profile: true }],
  ["setChatBackground", (c) => c.setChatBackground("grid"), "set_chat_background", { preset: "grid" }],
  ["loadChatBackground", (c) => c.loadChatBackground("img"), "load_chat_background", { imageId: "img" }],
  ["sync", (c) => c.sync(), "sync_now", {}],
  ["syncPending", (c) => c.syncPending(), "account_sync_pending", {}],
  ["conflicts", (c) => c.conflicts("p"), "list_conflicts", { id: "p" }],
  ["resolve", (c) => c.resolve("k", false), "resolve_conflict", { id: "k", alternative: false }],
  ["projectLink", (c) => c.projectLink({ action: "list" }), "project_link_request", { request: { action: "list" } }],
  ["projectChat", (c) => c.projectChat({ op: 1 }), "project_chat_request", { request: { op: 1 } }],
  ["applyLinkProject", (c) => c.applyLinkProject(project, "view", null), "apply_link_project",
    { project: { projectId: "p" }, access: "view", expected: null }],
  ["systemLocales", (c) => c.systemLocales(), "system_locales", {}],
];

describe("the command client", () => {
  it.each(cases)("%s sends exactly its command and keys", async (_op, run, command, args) => {
    await run(client);
    expect(fake.calls).toHaveLength(1);
    const [call] = fake.calls;
    expect(call.kind).toBe("invoke");
    expect(call.name).toBe(command);
    expect(call.args).toEqual(args);
  });

  it("reaches every command the interface uses, and no other", () => {
    const reached = new Set(cases.map((c) => c[2]));
    reached.add("upload_chat_background");
    expect(reached.size).toBe(73);
    expect(reached.has("bind_repository")).toBe(false);
    expect(reached.has("chatgpt_select")).toBe(false);
  });

  it("sends the language the interface shows at the moment of the call", async () => {
    await client.demo();
    language = "en";
    await client.demo();
    expect(fake.callsOf("open_demo").map((c) => c.args.language)).toEqual(["ru", "en"]);
  });

  it("sends a chat background as the raw body with no arguments", async () => {
    fake.answer("upload_chat_background", { preset: "custom", imageId: "i", revision: 3 });
    const bytes = new Uint8Array([137, 80, 78, 71]);
    await expect(client.uploadChatBackground(bytes)).resolves.toEqual({ preset: "custom", imageId: "i", revision: 3 });
    expect(fake.calls[0]).toMatchObject({ kind: "invoke", name: "upload_chat_background", args: {}, bytes });
  });

  it("hands a rejection to the caller unchanged", async () => {
    fake.fail("get_project", "Проект не найден");
    await expect(client.project("gone")).rejects.toBe("Проект не найден");
  });

  it("delivers channel messages in order to that call only, past a callback that throws", async () => {
    const reported = vi.spyOn(console, "error").mockImplementation(() => {});
    const seen: number[] = [];
    const other: number[] = [];
    fake.answer("regenerate", (call) => {
      call.send("onProgress", { percent: 10 });
      call.send("onProgress", { percent: 20 });
      call.send("onProgress", { percent: 30 });
      return { project: {} };
    });
    await client.regenerate("p", "c", {}, null, (m) => {
      seen.push(m.percent);
      if (m.percent === 10) throw new Error("a view's fault");
    });
    await client.regenerate("p", "d", {}, null, (m) => other.push(m.percent));
    expect(seen).toEqual([10, 20, 30]);
    expect(other).toEqual([10, 20, 30]);
    // Once answered, the call's channel is closed.
    fake.calls[0].send("onProgress", { percent: 99 });
    expect(seen).toEqual([10, 20, 30]);
    expect(reported).toHaveBeenCalledTimes(1);
    reported.mockRestore();
  });

  it("sends a channel without a callback and drops its messages", async () => {
    fake.answer("refresh_project", (call) => {
      call.send("onProgress", { percent: 50 });
      return null;
    });
    await expect(client.refresh("p")).resolves.toBeNull();
    expect(fake.calls[0].args.onProgress).toEqual(ch(1));
  });

  it("hears both global events until told to stop", () => {
    const imports: T.ImportEvent[] = [];
    const signIns: T.BrowserSignInEvent[] = [];
    const stopImports = client.imports((e) => imports.push(e));
    const stopSignIns = client.accountBrowserLogin((e) => signIns.push(e));
    fake.emitEvent("pellumbrax-import", { id: "p", error: null });
    fake.emitEvent("pellumbrax-browser-sign-in", { profile: null, failed: true });
    stopImports();
    stopSignIns();
    fake.emitEvent("pellumbrax-import", { id: "q", error: null });
    expect(imports).toEqual([{ id: "p", error: null }]);
    expect(signIns).toEqual([{ profile: null, failed: true }]);
    expect(fake.listenerCount("pellumbrax-import")).toBe(0);
  });
});

describe("the shell's dialogs and files", () => {
  it("picks folders: several, one or none", async () => {
    fake.answer("dialog.open", ["/a", "/b"]);
    await expect(client.pickFolders()).resolves.toEqual(["/a", "/b"]);
    expect(fake.calls[0]).toMatchObject({
      kind: "shell",
      args: { title: "«projectFolders»", directory: true, multiple: true },
    });
    fake.answer("dialog.open", "/only");
    await expect(client.pickFolders()).resolves.toEqual(["/only"]);
    fake.answer("dialog.open", null);
    await expect(client.pickFolders()).resolves.toEqual([]);
  });

  it("picks a Google OAuth client file", async () => {
    fake.answer("dialog.open", "/c.json");
    await expect(client.pickGoogleOAuthClient()).resolves.toBe("/c.json");
    expect(fake.calls[0].args).toEqual({
      title: "«googleOAuthFile»",
      directory: false,
      multiple: false,
      filters: [{ name: "JSON", extensions: ["json"] }],
    });
    fake.answer("dialog.open", null);
    await expect(client.pickGoogleOAuthClient()).resolves.toBeNull();
  });

  it("exports a map under the project's id and writes the chosen file", async () => {
    fake.answer("export_project", "{\n  \"a\": 1\n}").answer("dialog.save", "/home/u/p1.json");
    await expect(client.exportMap("p1", ["src/a.rs"])).resolves.toBe(true);
    expect(fake.calls.map((c) => c.name)).toEqual(["export_project", "dialog.save", "fs.write_text_file"]);
    expect(fake.calls[1].args).toEqual({
      defaultPath: "p1.json",
      filters: [{ name: "«mapFile»", extensions: ["json"] }],
    });
    expect(fake.calls[2].args).toEqual({ path: "/home/u/p1.json", contents: "{\n  \"a\": 1\n}" });
  });

  it("writes nothing when the save dialog is cancelled", async () => {
    fake.answer("dialog.save", null);
    await expect(client.saveMap("t", "x")).resolves.toBe(false);
    let produced = false;
    await expect(
      client.saveSelectionDocument("Doc", "md", "Markdown", () => {
        produced = true;
        return "x";
      }),
    ).resolves.toBe(false);
    expect(produced).toBe(false);
    expect(fake.callsOf("fs.write_text_file")).toHaveLength(0);
  });

  it("saves a selection document as text or bytes", async () => {
    fake.answer("dialog.save", "/d/doc.md");
    await expect(client.saveSelectionDocument(" a/b: c? ", "md", "Markdown", () => "# A")).resolves.toBe(true);
    expect(fake.calls[0].args).toEqual({ defaultPath: "a-b- c-.md", filters: [{ name: "Markdown", extensions: ["md"] }] });
    expect(fake.calls[1]).toMatchObject({ name: "fs.write_text_file", args: { path: "/d/doc.md", contents: "# A" } });
    const pdf = new Uint8Array([37, 80, 68, 70]);
    fake.answer("dialog.save", "/d/doc.pdf");
    await client.saveSelectionDocument("Doc", "pdf", "PDF", async () => pdf);
    expect(fake.last()).toMatchObject({ name: "fs.write_file", args: { path: "/d/doc.pdf" }, bytes: pdf });
  });

  it.each([
    ["Plan: <v2>", "Plan- -v2-"],
    ["end dots...  ", "end dots"],
    ["tab\there", "tab-here"],
    ["next\u0085line", "next-line"],
    ["   ", "FALLBACK"],
    ["...", "FALLBACK"],
    ["я".repeat(130), "я".repeat(120)],
  ])("names the document file from %j", (title, name) => {
    expect(documentFileName(title, "FALLBACK")).toBe(name);
  });
});

// The command table of the back end, read from its sources: each command with the keys it
// reads (required ones apart) and its channels.
interface BackEndCommand {
  required: Set<string>;
  optional: Set<string>;
}

function backEndCommands(): Map<string, BackEndCommand> {
  const app = fileURLToPath(new URL("../../../app/", import.meta.url));
  const files: string[] = [];
  const walk = (dir: string) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) walk(path);
      else if (name === "rows.cpp" || name === "commands.cpp") files.push(path);
    }
  };
  walk(app);
  const commands = new Map<string, BackEndCommand>();
  for (const file of files) {
    const code = readFileSync(file, "utf8");
    // A row's body is a lambda, or a function of the same file named in the row.
    const functions = new Map<string, string>();
    for (const m of code.matchAll(/Outcome (\w+)\(Call&\s*\w*\)\s*\{/g))
      functions.set(m[1], block(code, m.index + m[0].length - 1));
    for (const m of code.matchAll(/\{\{"(\w+)", \w+, \w+\}, /g)) {
      const after = code.slice(m.index + m[0].length);
      const named = /^(?:\w+::)*(\w+)\}/.exec(after);
      const body = named ? (functions.get(named[1]) ?? "") : block(after, after.indexOf("{"));
      const command: BackEndCommand = { required: new Set(), optional: new Set() };
      for (const k of body.matchAll(/\.(arg|optional)<(?:[^<>()]|<(?:[^<>()]|<[^<>()]*>)*>)*>\("(\w+)"\)|\.channel\("(\w+)"\)/g)) {
        if (k[1] === "arg") command.required.add(k[2]);
        else command.optional.add(k[2] ?? k[3]);
      }
      commands.set(m[1], command);
    }
  }
  return commands;
}

// The text of a brace-delimited block starting at `open`.
function block(code: string, open: number): string {
  let depth = 0;
  for (let i = open; i < code.length; i++) {
    if (code[i] === "{") depth++;
    else if (code[i] === "}" && --depth === 0) return code.slice(open, i + 1);
  }
  return code.slice(open);
}

describe("the client against the back end's command table", () => {
  const table = backEndCommands();

  it("reaches every command of the table but the two the interface never calls", () => {
    const reached = new Set([...cases.map((c) => c[2]), "upload_chat_background"]);
    const expected = [...table.keys()].filter((name) => name !== "bind_repository" && name !== "chatgpt_select");
    expect([...reached].sort()).toEqual(expected.sort());
  });

  it.each(cases)("%s sends what the back end reads", (_op, _run, command, args) => {
    const read = table.get(command)!;
    const sent = Object.keys(args);
    expect(sent.filter((key) => !read.required.has(key) && !read.optional.has(key)), "keys the back end ignores").toEqual([]);
    expect([...read.required].filter((key) => !sent.includes(key)), "keys the back end needs").toEqual([]);
  });
});
