// The project folders dialog: the folders of the open project or of the new-project draft,
// attaching more through the folder picker and detaching one. A stored project binds and detaches
// at once; the draft only keeps its list, which the project created from it takes along.

import { FolderOpen, X } from "lucide-react";
import { useState } from "react";
import { commands, type ProjectFolder } from "../../api";
import { failureText, useLanguage } from "../../i18n";
import { Modal } from "../../ui/Modal";
import { Spinner } from "../../ui/Spinner";
import type { DialogProps } from "../overlay/OverlayHost";
import { useShell } from "../shell/context";
import "./project-dialogs.css";

// Chosen paths merged into the draft's list by path: a path already there keeps its place.
export function mergeDraftFolders(list: readonly ProjectFolder[], added: readonly ProjectFolder[]): ProjectFolder[] {
  const out = [...list];
  for (const f of added) if (!out.some((o) => o.path === f.path)) out.push(f);
  return out;
}

export function FoldersDialog({ onClose }: DialogProps) {
  const { t } = useLanguage();
  const shell = useShell();
  const stored = shell.openProject;
  const draft = shell.draft;
  const folders = (stored ?? draft)?.folders ?? [];
  const writable = !stored || (stored.access !== "view" && stored.access !== "revoked");
  const [pending, setPending] = useState<"pick" | string | null>(null);
  const [error, setError] = useState("");
  const busy = shell.busy !== "" || pending !== null;

  const attach = async () => {
    if (busy) return;
    setError("");
    setPending("pick");
    try {
      const paths = await commands.pickFolders();
      if (paths.length === 0) return;
      if (stored) {
        const id = stored.project.projectId;
        const bound = await shell.runOperation("bindingFolder", () => commands.bindFolders(id, paths));
        shell.applyProject(bound, false);
        await shell.refreshLibrary().catch(() => {});
        shell.syncAfterChange();
      } else if (draft) {
        const described: ProjectFolder[] = [];
        for (const path of paths) {
          const info = await commands.inspectProjectFolder(path);
          described.push({ id: info.path, name: info.name, path: info.path });
        }
        shell.setDraftFolders(mergeDraftFolders(draft.folders ?? [], described));
      }
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      setPending(null);
    }
  };

  const detach = async (folder: ProjectFolder) => {
    if (busy) return;
    setError("");
    if (!stored) {
      if (draft) shell.setDraftFolders((draft.folders ?? []).filter((f) => f.id !== folder.id));
      return;
    }
    setPending(folder.id);
    try {
      const id = stored.project.projectId;
      const left = await shell.runOperation("disconnectingFolder", () => commands.detachFolder(id, folder.id));
      shell.applyProject(left, false);
      await shell.refreshLibrary().catch(() => {});
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      setPending(null);
    }
  };

  return (
    <Modal title={t("projectFolders")} onClose={onClose} dismissible={!busy} className="project-dialog folders-dialog">
      <div className="modal-content dialog-form">
        {folders.length === 0 ? (
          <p className="dialog-text folders-empty">{t("foldersEmpty")}</p>
        ) : (
          <ul className="dialog-group folders-list" aria-label={t("projectFolders")}>
            {folders.map((f) => (
              <li key={f.id} className="folders-item" data-path={f.path}>
                <FolderOpen size={16} aria-hidden />
                <span className="folders-text">
                  <span className="folders-name">{f.name}</span>
                  <span className="folders-path">{f.path}</span>
                </span>
                {writable && (
                  <button
                    type="button"
                    className="icon-button folders-detach"
                    aria-label={t("folderDetach", f.name)}
                    title={t("folderDetach", f.name)}
                    disabled={busy}
                    onClick={() => void detach(f)}
                  >
                    {pending === f.id ? <Spinner label={t("disconnectingFolder")} /> : <X size={15} aria-hidden />}
                  </button>
                )}
              </li>
            ))}
          </ul>
        )}
        {error && (
          <p className="dialog-error" role="alert">
            {error}
          </p>
        )}
        <div className="dialog-actions">
          {writable && (
            <button type="button" className="button folders-add" disabled={busy} onClick={() => void attach()}>
              {pending === "pick" ? <Spinner label={t("bindingFolder")} /> : <FolderOpen size={16} aria-hidden />}
              {t("foldersAdd")}
            </button>
          )}
          <button type="button" className="button button-primary" disabled={busy} onClick={onClose}>
            {t("close")}
          </button>
        </div>
      </div>
    </Modal>
  );
}

export default FoldersDialog;
