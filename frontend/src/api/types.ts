// The back end's JSON shapes as the interface reads them. Only the fields the views touch are
// spelled out; records the views pass back unread stay open.

export type { Language } from "../i18n/language";

export type ProjectAccess = "owner" | "edit" | "view" | "revoked";

export interface ProjectSummary {
  id: string;
  title: string;
  icon?: string | null;
  cardCount: number;
  hasRepository: boolean;
  access?: ProjectAccess | null;
}

export interface Position {
  x: number;
  y: number;
  suggested?: boolean;
}

export type RelationKind = "flow" | "dependency" | "association";
export type RelationDirection = "forward" | "reverse" | "both" | "none";

export interface Relation {
  target: string;
  kind: RelationKind;
  direction: RelationDirection;
  label?: string | null;
}

export interface Source {
  path: string;
  folderId?: string | null;
  startLine?: number | null;
  endLine?: number | null;
  sha256?: string | null;
  fragmentSha256?: string | null;
  excerpt?: string | null;
  [key: string]: unknown;
}

export interface CardOrigin {
  parentId: string;
  selection: string;
  question: string;
  selectionOccurrence?: number | null;
}

export interface Card {
  id: string;
  title: string;
  body: string;
  position?: Position | null;
  relations?: Relation[];
  layerTitle?: string | null;
  layerIcon?: string | null;
  children?: string[];
  sequence?: string[];
  dependsOn?: string[];
  dependencyHashes?: Record<string, string>;
  sources: Source[];
  edited?: boolean;
  editorialNote?: string | null;
  origin?: CardOrigin | null;
  [key: string]: unknown;
}

export interface Project {
  schemaVersion: number;
  projectId: string;
  title: string;
  rootCardId: string;
  topic?: string | null;
  cards: Card[];
  [key: string]: unknown;
}

export interface ProjectFolder {
  id: string;
  name: string;
  path: string;
}

export interface StoredProject {
  project: Project;
  importPath?: string | null;
  repository?: string | null;
  folders?: ProjectFolder[];
  route: string[];
  stale: string[];
  access?: ProjectAccess | null;
}

// The result of a command-line import, and the payload of "pellumbrax-import".
export interface ImportEvent {
  id: string | null;
  error: string | null;
}

export interface ProjectFolderInfo {
  path: string;
  name: string;
  git?: unknown;
}

export interface CardPrompt {
  id: number;
  kind: "research" | "question" | "regeneration";
  text: string;
}

export type ChangeKind = "manual" | "assistant" | "import" | "sync";

export interface Author {
  id: string;
  name: string;
}

export interface HistoryItem {
  id: string;
  kind: ChangeKind;
  at: number;
  author: Author | null;
  cardIds: string[];
}

export interface CardChange {
  before?: Card | null;
  after?: Card | null;
}

export interface HistoryOperation {
  cards: Record<string, CardChange>;
}

export interface SourceView {
  source: Source;
  content: string;
  historical: boolean;
}

export interface SourceLaunch {
  line: number | null;
  atLine: boolean;
}

// One message of an `onProgress` channel.
export interface OperationProgress {
  percent: number;
  message: string;
  cards: number;
  files: number;
}

// One message of an `onPreview` channel: the answer as it is being written.
export interface AnswerText {
  title: string;
  body: string;
}

export interface AskResult {
  cardId: string;
  project: StoredProject;
}

export interface RefreshResult {
  project: StoredProject;
  updated: number;
  relocated: number;
  checked: number;
  errors: string[];
}

export interface ResearchOptions {
  depth?: number;
  question?: string | null;
  cardId?: string | null;
  folderId?: string | null;
  wider?: boolean;
  deepResearch?: boolean;
  expandAnswer?: boolean;
  [key: string]: unknown;
}

export interface ResearchResult {
  project: StoredProject;
  indexedFiles: number;
  indexedCards: number;
  depth: number;
  model: string;
  effort: string;
  focusId?: string | null;
  pendingBranches: number;
  webSearchUnavailable: boolean;
  expansionError?: string | null;
}

export type TopicDirection = "start" | "deeper" | "wider" | "auto";

export interface TopicOptions {
  cardId?: string | null;
  question?: string | null;
  selection?: string | null;
  direction: TopicDirection;
  depth: number;
  deepResearch: boolean;
  [key: string]: unknown;
}

export interface TopicResult {
  project: StoredProject;
  cardId: string;
  added: number;
  webSearchUnavailable: boolean;
  expansionError?: string | null;
  pendingBranches: number;
}

export interface RegenerateParameters {
  depth?: number;
  deepResearch?: boolean;
}

export interface CardFields {
  title: string;
  layerTitle?: string | null;
  layerIcon?: string | null;
  body: string;
}

// A batch edit of the diagram; the canvas builds it, the back end checks it.
export interface DiagramEdit {
  [key: string]: unknown;
}

export type SelectionDocumentFormat = "markdown" | "mermaid" | "text";

// The map assistant's turn.
export interface ChatMessage {
  role: "user" | "assistant";
  text: string;
}

export type MapActivity = "readingFiles" | "editingFiles" | "readingMap" | "editingMap" | "checkingDevice";

export interface ToolEvent {
  id: string;
  name: string;
  arguments: string;
  result?: string;
  failed: boolean;
  execution?: { kind: "linux" | "android" };
}

export interface ApprovalRequest {
  id: string;
  name: string;
  arguments: string;
}

export type Reply =
  | { type: "answer"; text: string }
  | { type: "changed"; text: string; project: StoredProject }
  | { type: "clarify"; question: string; options: string[] };

export interface FileChange {
  [key: string]: unknown;
}

export interface TurnResult {
  reply: Reply | null;
  error: string | null;
  changeId: string | null;
  titleChange?: unknown;
  chatIcon: string | null;
  files: FileChange[];
}

export type RunState = "running" | "paused" | "cancelled";

export interface MapAssistScope {
  folderIds?: string[] | null;
  branchIds?: string[];
  linksOnly?: boolean;
  allowEdits?: boolean;
}

export interface MapAssistRequest extends MapAssistScope {
  id: string;
  focusedCard?: string | null;
  messages: ChatMessage[];
  chooseChatIcon?: boolean;
  requestId: string;
}

export interface MapAssistChannels {
  onPreview?: (text: AnswerText) => void;
  onActivity?: (activity: MapActivity) => void;
  onTool?: (event: ToolEvent) => void;
  onProgress?: (text: string) => void;
  onApproval?: (request: ApprovalRequest | null) => void;
  onReady?: (ready: true) => void;
}

// Settings and AI connections.
export type ToolAccess = "ask" | "sensitive" | "builtin";

export interface Preferences {
  provider?: string | null;
  model?: string | null;
  effort?: string | null;
  syncUrl?: string | null;
  lastProject?: string | null;
}

export interface SettingsView {
  preferences: Preferences;
  toolAccess?: ToolAccess;
  connectedProviders: string[];
  oauthProviders: string[];
  googleOauthReady: boolean;
  aiConnected: boolean;
  mobile: boolean;
}

export interface GoogleClient {
  clientId: string;
  projectId: string;
  clientSecret: string;
}

export interface OAuthOptions {
  googleClient?: GoogleClient | null;
  googleClientFile?: string | null;
  selectGemini?: boolean;
}

export interface ReasoningProfile {
  levels: string[];
  defaultEffort?: string | null;
}

export interface ApiModel {
  slug: string;
  displayName: string;
  reasoning: ReasoningProfile;
}

export interface ChatGptAccount {
  id: string;
  label: string;
  signedIn: boolean;
  planEnabled: boolean;
}

export interface ChatGptStatus {
  active?: string | null;
  accounts: ChatGptAccount[];
}

export interface UsageWindow {
  name: "primary" | "secondary";
  usedPercent: number;
  windowMinutes?: number | null;
  resetsAt?: number | null;
}

export interface RateLimit {
  name: "requests" | "tokens" | "inputTokens" | "outputTokens" | "projectTokens";
  limit: number;
  remaining: number;
  reset: string;
}

export interface RateLimits {
  observedAt: number;
  model?: string | null;
  windows: RateLimit[];
}

export type AccountUsage =
  | { type: "balance"; available: number }
  | { type: "budget"; used: number; limit: number | null; period?: "daily" | "weekly" | "monthly" | null };

// MCP servers.
export interface ServerSummary {
  id: string;
  name: string;
  transport: "stdio" | "http";
  address: string;
  catalogId?: string | null;
  endpoint?: string | null;
}

export interface CatalogEntry {
  id: string;
  name: string;
  source: string;
  sourceUrl: string;
  requiresToken: boolean;
  endpoint?: string | null;
}

export type DirectorySource = "registry" | "community" | "remote";

export interface ListingEndpoint {
  url: string;
  transport: string;
  needsConfiguration: boolean;
}

export interface Listing {
  id: string;
  source: DirectorySource;
  name: string;
  title: string;
  description: string;
  // Null when the source gives none.
  category: string | null;
  version: string | null;
  url: string;
  repository: string | null;
  // Left out by the back end when there are none.
  icons?: { src: string; theme?: "light" | "dark" }[];
  endpoints: ListingEndpoint[];
  packages: string[];
  deprecated: boolean;
}

export interface DirectoryPage {
  items: Listing[];
  nextCursor?: string | null;
  checkedAt: number;
  cached: boolean;
}

export interface Installation {
  serverId: string;
  servers: ServerSummary[];
  tools: string[];
}

export type McpTransport =
  | { type: "stdio"; command: string; args: string[]; cwd?: string | null; environment: string[] }
  | { type: "http"; url: string; tokenEnvironment?: string | null };

export type McpChatEvent =
  | { type: "calling"; server: string; tool: string }
  | { type: "unavailable"; server: string; message: string }
  | { type: "completed"; server: string; tool: string; success: boolean };

// The account.
export interface ChatBackground {
  preset: string;
  imageId?: string | null;
  revision: number;
}

export interface Profile {
  id: string;
  name: string;
  email: string;
  avatarUrl?: string | null;
  chatBackground?: ChatBackground | null;
}

// The payload of "pellumbrax-browser-sign-in".
export interface BrowserSignInEvent {
  profile: Profile | null;
  failed: boolean;
}

export interface ProjectHeader {
  title?: string;
  [key: string]: unknown;
}

export interface Conflict {
  id: string;
  projectId: string;
  label: string;
  alternative: { header?: ProjectHeader | null; cards?: Record<string, Card | null> };
}

// The argument of `project_link_request`, tagged by `action`.
export type ProjectLinkRequest = { action: "list" | "create" | "join" | "get" | "update" | "leave"; [key: string]: unknown };

export interface ProjectChatRequest {
  [key: string]: unknown;
}
