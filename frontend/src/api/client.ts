// The one command client of the interface: every call of a view to the back end is one
// operation here, with the argument keys the back end reads and the channels it streams on.
// A rejected call reaches the caller unchanged as one error string.

import { Channel, invoke, listen, shell, type Payload } from "../bridge";
import type * as T from "./types";

// What the client needs of the shell; the real one is the injected bridge, tests pass a fake.
export interface Transport {
  invoke(name: string, payload?: Payload): Promise<unknown>;
  shell(operation: string, payload?: Payload, args?: Record<string, unknown>): Promise<unknown>;
  // A per-call channel: its JSON form is what the shell recognises as a channel argument.
  channel(callback: (message: unknown) => void): { toJSON(): unknown };
  listen(event: string, callback: (payload: unknown) => void): () => void;
}

export const bridgeTransport: Transport = {
  invoke: (name, payload) => invoke(name, payload),
  shell: (operation, payload, args) => shell(operation, payload, args),
  channel: (callback) => new Channel(callback),
  listen: (event, callback) => listen(event, callback),
};

export interface ClientOptions {
  transport?: Transport;
  // The interface language at the moment of the call.
  language: () => T.Language;
  // Texts of the dialogs the client opens (titles and filter names), in the interface language.
  text: (key: "projectFolders" | "googleOAuthFile" | "mapFile" | "mapSelectionDocument") => string;
}

export const IMPORT_EVENT = "pellumbrax-import";
export const BROWSER_SIGN_IN_EVENT = "pellumbrax-browser-sign-in";

type Listener<M> = ((message: M) => void) | undefined;

// Characters a file name must not hold on any desktop, and control characters.
// eslint-disable-next-line no-control-regex
const UNSAFE_NAME = /[<>:"/\\|?*\u0000-\u001f\u007f-\u009f]/g;

// The file name proposed for a document made from selected cards.
export function documentFileName(title: string, fallback: string): string {
  let name = title.trim().replace(UNSAFE_NAME, "-");
  name = name.replace(/[.\s]+$/u, "");
  name = Array.from(name).slice(0, 120).join("");
  return name || fallback;
}

export class CommandClient {
  readonly #transport: Transport;
  readonly #language: () => T.Language;
  readonly #text: ClientOptions["text"];

  constructor(options: ClientOptions) {
    this.#transport = options.transport ?? bridgeTransport;
    this.#language = options.language;
    this.#text = options.text;
  }

  #call<R>(name: string, args: Record<string, unknown> = {}): Promise<R> {
    return this.#transport.invoke(name, args) as Promise<R>;
  }

  // A channel argument is always sent; without a callback its messages are dropped. A callback
  // that throws does not stop the delivery of later messages.
  #channel<M>(callback: Listener<M>): { toJSON(): unknown } {
    return this.#transport.channel((message) => {
      if (!callback) return;
      try {
        callback(message as M);
      } catch (error) {
        console.error(error);
      }
    });
  }

  #listen<P>(event: string, listener: (payload: P) => void): () => void {
    return this.#transport.listen(event, (payload) => listener(payload as P));
  }

  // Projects.
  list = () => this.#call<T.ProjectSummary[]>("list_projects");
  project = (id: string) => this.#call<T.StoredProject>("get_project", { id });
  create = (path: string | null, title: string | null, edit: T.DiagramEdit | null) =>
    this.#call<T.StoredProject>("create_project", { path, title, edit, language: this.#language() });
  demo = () => this.#call<T.StoredProject>("open_demo", { language: this.#language() });
  renameProject = (id: string, title: string) => this.#call<T.StoredProject>("rename_project", { id, title });
  removeProject = (id: string) => this.#call<null>("remove_project", { id });
  route = (id: string, route: string[]) => this.#call<null>("save_route", { id, route });
  startupImport = () => this.#call<T.ImportEvent | null>("take_startup_import");
  inspectProjectFolder = (path: string) => this.#call<T.ProjectFolderInfo>("inspect_project_folder", { path });
  bindFolders = (id: string, paths: string[]) => this.#call<T.StoredProject>("bind_repositories", { id, paths });
  detachFolder = (id: string, folderId: string) =>
    this.#call<T.StoredProject>("detach_repository", { id, folderId });
  exportContents = (id: string, includedPaths: string[]) =>
    this.#call<string>("export_project", { id, includedPaths });

  // Cards.
  cardPrompts = (id: string, cardId: string) => this.#call<T.CardPrompt[]>("get_card_prompts", { id, cardId });
  readingQuestions = (id: string, rootId: string) =>
    this.#call<Record<string, string>>("get_reading_questions", { id, rootId });
  setCardSequence = (id: string, cardId: string, sequence: string[]) =>
    this.#call<T.StoredProject>("set_card_sequence", { id, cardId, sequence });
  editCard = (id: string, cardId: string, fields: T.CardFields) =>
    this.#call<T.StoredProject>("edit_card", {
      id,
      cardId,
      title: fields.title,
      layerTitle: fields.layerTitle,
      layerIcon: fields.layerIcon,
      body: fields.body,
    });
  editDiagram = (id: string, edit: T.DiagramEdit) => this.#call<T.StoredProject>("edit_diagram", { id, edit });

  // History.
  history = (id: string) => this.#call<T.HistoryItem[]>("project_history", { id });
  historyOperation = (id: string, operation: string, cardId?: string | null) =>
    this.#call<T.HistoryOperation>("history_operation", { id, operation, cardId });

  // Sources.
  source = (id: string, cardId: string, index: number) => this.#call<T.SourceView>("read_source", { id, cardId, index });
  prefetchSourceExcerpts = (id: string, excerpts: { cardId: string; index: number }[]) =>
    this.#call<(T.SourceView | null)[] | null>("prefetch_source_excerpts", { id, excerpts });
  openSource = (id: string, cardId: string, index: number, line?: number | null) =>
    this.#call<T.SourceLaunch>("open_source", { id, cardId, index, line });
  openWebSource = (url: string) => this.#call<null>("open_web_source", { url });
  changedSourceCards = (id: string, recheck: boolean) =>
    this.#call<string[]>("changed_source_cards", { id, recheck });

  // Study operations.
  ask = (
    id: string,
    cardId: string | null,
    selection: string,
    question: string | null,
    selectionOccurrence?: number | null,
    onPreview?: (text: T.AnswerText) => void,
  ) =>
    this.#call<T.AskResult>("ask", {
      id,
      cardId,
      selection,
      selectionOccurrence,
      question,
      language: this.#language(),
      onPreview: this.#channel(onPreview),
    });
  regenerate = (
    id: string,
    cardId: string,
    parameters: T.RegenerateParameters,
    note: string | null,
    onProgress?: (progress: T.OperationProgress) => void,
  ) =>
    this.#call<T.StoredProject>("regenerate", {
      id,
      cardId,
      depth: parameters.depth ?? 0,
      deepResearch: parameters.deepResearch ?? false,
      note,
      language: this.#language(),
      onProgress: this.#channel(onProgress),
    });
  refresh = (id: string, onProgress?: (progress: T.OperationProgress) => void) =>
    this.#call<T.RefreshResult>("refresh_project", {
      id,
      language: this.#language(),
      onProgress: this.#channel(onProgress),
    });
  research = (
    id: string | null,
    options: T.ResearchOptions,
    onProgress?: (progress: T.OperationProgress) => void,
    onPreview?: (text: T.AnswerText) => void,
  ) =>
    this.#call<T.ResearchResult>("research_project", {
      id,
      input: { ...options, language: this.#language() },
      onProgress: this.#channel(onProgress),
      onPreview: this.#channel(onPreview),
    });
  studyTopic = (
    id: string,
    options: T.TopicOptions,
    onProgress?: (progress: T.OperationProgress) => void,
    onPreview?: (text: T.AnswerText) => void,
  ) =>
    this.#call<T.TopicResult>("study_topic", {
      id,
      input: { ...options, language: this.#language() },
      onProgress: this.#channel(onProgress),
      onPreview: this.#channel(onPreview),
    });
  generateSelectionDocument = (
    id: string,
    cardIds: string[],
    format: T.SelectionDocumentFormat,
    title: string,
    instruction: string,
  ) =>
    this.#call<string>("generate_selection_document", {
      id,
      cardIds,
      format,
      title,
      instruction,
      language: this.#language(),
    });

  // The map assistant: one turn, and the controls of the running turn with that request id.
  mapAssist = (request: T.MapAssistRequest, channels: T.MapAssistChannels = {}) =>
    this.#call<T.TurnResult>("map_assist", {
      id: request.id,
      focusedCard: request.focusedCard,
      messages: request.messages,
      chooseChatIcon: request.chooseChatIcon ?? false,
      language: this.#language(),
      requestId: request.requestId,
      folderIds: request.folderIds,
      branchIds: request.branchIds ?? [],
      linksOnly: request.linksOnly ?? false,
      allowEdits: request.allowEdits ?? false,
      onPreview: this.#channel(channels.onPreview),
      onActivity: this.#channel(channels.onActivity),
      onTool: this.#channel(channels.onTool),
      onProgress: this.#channel(channels.onProgress),
      onApproval: this.#channel(channels.onApproval),
      onReady: this.#channel(channels.onReady),
    });
  controlMapAssist = (requestId: string, phase: T.RunState) =>
    this.#call<null>("control_map_assist", { requestId, phase });
  respondToolApproval = (requestId: string, approvalId: string, allowed: boolean) =>
    this.#call<null>("respond_tool_approval", { requestId, approvalId, allowed });

  // Settings and AI connections.
  settings = () => this.#call<T.SettingsView>("get_settings");
  setToolAccess = (access: T.ToolAccess) => this.#call<T.ToolAccess>("set_tool_access", { access });
  setModel = (provider: string, model: string) => this.#call<T.SettingsView>("set_model", { provider, model });
  setEffort = (effort: string) => this.#call<T.SettingsView>("set_effort", { effort });
  aiConnect = (provider: string, key: string) => this.#call<T.SettingsView>("ai_connect", { provider, key });
  aiConnectOAuth = (provider: string, options: T.OAuthOptions = {}) =>
    this.#call<T.SettingsView | null>("ai_connect_oauth", {
      provider,
      googleClient: options.googleClient,
      googleClientFile: options.googleClientFile,
      selectGemini: options.selectGemini ?? false,
      language: this.#language(),
    });
  aiCancelOAuth = () => this.#call<null>("ai_cancel_oauth");
  aiDisconnect = (provider: string) => this.#call<T.SettingsView>("ai_disconnect", { provider });
  aiModels = (provider: string) => this.#call<T.ApiModel[]>("ai_models", { provider });
  chatGptStatus = () => this.#call<T.ChatGptStatus>("chatgpt_status");
  chatGptLogin = (account?: string | null) =>
    this.#call<T.ChatGptStatus>("chatgpt_login", { account, language: this.#language() });
  chatGptLogout = () => this.#call<T.ChatGptStatus>("chatgpt_logout");
  chatGptUsage = () => this.#call<null>("chatgpt_usage");
  chatGptLimits = () => this.#call<T.UsageWindow[]>("chatgpt_limits");
  providerLimits = (provider: string) => this.#call<T.RateLimits | null>("provider_limits", { provider });
  providerAccountUsage = (provider: string) =>
    this.#call<T.AccountUsage | null>("provider_account_usage", { provider });

  // MCP servers.
  mcpServers = () => this.#call<T.ServerSummary[]>("mcp_servers");
  mcpCatalog = () => this.#call<T.CatalogEntry[]>("mcp_catalog");
  mcpBrowse = (source: T.DirectorySource, query: string, cursor?: string | null, refresh = false) =>
    this.#call<T.DirectoryPage>("mcp_browse", { source, query, cursor, refresh });
  mcpConnectListing = (listingId: string, endpoint: string) =>
    this.#call<T.Installation>("mcp_connect_listing", { listingId, endpoint });
  mcpInstall = (id: string, token?: string | null) => this.#call<T.Installation>("mcp_install", { id, token });
  mcpAdd = (name: string, transport: T.McpTransport) =>
    this.#call<T.ServerSummary[]>("mcp_add", { input: { name, transport } });
  mcpRemove = (id: string) => this.#call<T.ServerSummary[]>("mcp_remove", { id });
  mcpProbe = (id: string) => this.#call<string[]>("mcp_probe", { id });
  mcpChat = (
    serverIds: string[],
    messages: T.ChatMessage[],
    onEvent?: (event: T.McpChatEvent) => void,
    onPreview?: (text: T.AnswerText) => void,
  ) =>
    this.#call<string>("mcp_chat", {
      serverIds,
      messages,
      language: this.#language(),
      onEvent: this.#channel(onEvent),
      onPreview: this.#channel(onPreview),
    });

  // The account.
  accountProfile = () => this.#call<T.Profile | null>("account_profile");
  accountStartBrowserLogin = () => this.#call<null>("account_start_browser_login", { language: this.#language() });
  accountLogout = () => this.#call<null>("account_logout");
  accountOpenWeb = (page: "profile" = "profile") =>
    this.#call<null>("account_open_web", { language: this.#language(), profile: page === "profile" });
  setChatBackground = (preset: string) => this.#call<T.ChatBackground>("set_chat_background", { preset });
  uploadChatBackground = (bytes: Uint8Array) =>
    this.#transport.invoke("upload_chat_background", bytes) as Promise<T.ChatBackground>;
  loadChatBackground = (imageId: string) => this.#call<Uint8Array>("load_chat_background", { imageId });
  sync = () => this.#call<number>("sync_now");
  syncPending = () => this.#call<boolean>("account_sync_pending");
  conflicts = (id: string) => this.#call<T.Conflict[]>("list_conflicts", { id });
  resolve = (id: string, alternative: boolean) =>
    this.#call<T.StoredProject>("resolve_conflict", { id, alternative });
  projectLink = (request: T.ProjectLinkRequest) => this.#call<unknown>("project_link_request", { request });
  projectChat = (request: T.ProjectChatRequest) => this.#call<unknown>("project_chat_request", { request });
  applyLinkProject = (project: T.Project, access: T.ProjectAccess, expected: T.Project | null) =>
    this.#call<T.StoredProject>("apply_link_project", { project, access, expected });

  // The system's preferred locales, asked once at boot by the language module.
  systemLocales = () => this.#call<string[]>("system_locales");

  // Dialogs and files of the shell.
  pickFolders = async (): Promise<string[]> => {
    const picked = await this.#transport.shell("dialog.open", {
      title: this.#text("projectFolders"),
      directory: true,
      multiple: true,
    });
    if (Array.isArray(picked)) return picked.filter((p): p is string => typeof p === "string");
    return typeof picked === "string" ? [picked] : [];
  };

  pickGoogleOAuthClient = async (): Promise<string | null> => {
    const picked = await this.#transport.shell("dialog.open", {
      title: this.#text("googleOAuthFile"),
      directory: false,
      multiple: false,
      filters: [{ name: "JSON", extensions: ["json"] }],
    });
    if (Array.isArray(picked)) return typeof picked[0] === "string" ? picked[0] : null;
    return typeof picked === "string" ? picked : null;
  };

  saveMap = async (title: string, text: string): Promise<boolean> => {
    const path = await this.#transport.shell("dialog.save", {
      defaultPath: `${title}.json`,
      filters: [{ name: this.#text("mapFile"), extensions: ["json"] }],
    });
    if (typeof path !== "string" || !path) return false;
    await this.#transport.shell("fs.write_text_file", { path, contents: text });
    return true;
  };

  exportMap = async (id: string, includedPaths: string[]): Promise<boolean> => {
    const text = await this.exportContents(id, includedPaths);
    return this.saveMap(id, text);
  };

  saveSelectionDocument = async (
    title: string,
    extension: string,
    filterName: string,
    produce: () => Promise<string | Uint8Array> | string | Uint8Array,
  ): Promise<boolean> => {
    const name = documentFileName(title, this.#text("mapSelectionDocument"));
    const path = await this.#transport.shell("dialog.save", {
      defaultPath: `${name}.${extension}`,
      filters: [{ name: filterName, extensions: [extension] }],
    });
    if (typeof path !== "string" || !path) return false;
    const contents = await produce();
    if (typeof contents === "string") await this.#transport.shell("fs.write_text_file", { path, contents });
    else await this.#transport.shell("fs.write_file", contents, { path });
    return true;
  };

  // The two global events; each returns the function that stops listening.
  imports = (listener: (event: T.ImportEvent) => void) => this.#listen(IMPORT_EVENT, listener);
  accountBrowserLogin = (listener: (event: T.BrowserSignInEvent) => void) =>
    this.#listen(BROWSER_SIGN_IN_EVENT, listener);
}
