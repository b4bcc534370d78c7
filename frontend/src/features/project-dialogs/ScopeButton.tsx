// The assistant chat's folder scope: the folders the next messages may read, opening the folders
// dialog in its scope variant.

import { FolderOpen } from "lucide-react";
import { useLanguage } from "../../i18n";
import type { Assistant } from "../chat/useAssistant";
import { useShell } from "../shell/context";
import "./project-dialogs.css";

export function scopeLabel(folders: readonly { id: string; name: string }[], remembered: readonly string[] | undefined, mapOnly: string): string {
  const names = remembered ? folders.filter((f) => remembered.includes(f.id)).map((f) => f.name) : folders.map((f) => f.name);
  return names.length ? names.join(", ") : mapOnly;
}

export function ScopeButton({ assistant, disabled }: { assistant: Assistant; disabled: boolean }) {
  const { t } = useLanguage();
  const shell = useShell();
  const stored = shell.openProject;
  const folders = stored?.folders ?? [];
  if (!stored || folders.length === 0 || stored.access === "view" || stored.access === "revoked") return null;
  const label = scopeLabel(folders, assistant.rememberedScope(stored.project.projectId)?.folderIds, t("folderMapOnly"));
  return (
    <button
      type="button"
      className="button button-quiet chat-scope"
      title={t("folderAiScope")}
      disabled={disabled}
      onClick={() => shell.openOverlay({ kind: "bind", payload: { scopeOnly: true } })}
    >
      <FolderOpen size={15} aria-hidden />
      <span className="chat-scope-names">{label}</span>
    </button>
  );
}
