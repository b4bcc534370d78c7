// The one dialog slot: at most one of these kinds is open; opening one replaces the other.

import type { TextKey } from "../../i18n";

export type OverlayKind =
  | "account" | "bind" | "card-search" | "conflicts" | "connect-ai" | "document-drafts" | "export" | "history"
  | "map-clarification" | "map-question" | "mcp-browser" | "mcp-chat" | "message-changes" | "prompts" | "refresh"
  | "regenerate" | "remove" | "rename" | "research" | "selection-document" | "sequence" | "settings" | "share"
  | "topic";

export interface Overlay {
  kind: OverlayKind;
  payload?: Record<string, unknown>;
  // "settings" and "connect-ai" reopen this overlay when they close.
  resume?: Overlay;
}

// The title each dialog is known by while its own view is not there.
export const OVERLAY_TITLES: Record<OverlayKind, TextKey> = {
  account: "appAccount",
  bind: "projectFolders",
  "card-search": "mapFindCardShortcut",
  conflicts: "cardVersions",
  "connect-ai": "connectAi",
  "document-drafts": "documentDrafts",
  export: "export",
  history: "historyProjectTitle",
  "map-clarification": "mapChat",
  "map-question": "askQuestion",
  "mcp-browser": "mcpBrowse",
  "mcp-chat": "mcpChat",
  "message-changes": "messageChangesTitle",
  prompts: "privatePrompts",
  refresh: "refreshProjectTitle",
  regenerate: "regenerateCard",
  remove: "remove",
  rename: "rename",
  research: "researchProject",
  "selection-document": "documentTitle",
  sequence: "stepOrder",
  settings: "settings",
  share: "share",
  topic: "researchCard",
};
