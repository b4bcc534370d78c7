// Renaming, removing and exporting a project.

import { useId, useState, type FormEvent } from "react";
import { commands, type ProjectSummary, type StoredProject } from "../../api";
import { failureText, text, useLanguage } from "../../i18n";
import { Modal } from "../../ui/Modal";
import { clearRemovedProjectChats } from "../chat/useChatSync";
import type { DialogProps } from "../overlay/dialogProps";
import { useShell } from "../shell/context";
import type { ExportEntry } from "./exportEntries";
import { clearProjectStorage } from "./removal";
import "./project-dialogs.css";

const TITLE_LIMIT = 160;

function ErrorLine({ error }: { error: string }) {
  if (!error) return null;
  return (
    <p className="dialog-error" role="alert">
      {error}
    </p>
  );
}

export function RenameDialog({ overlay, onClose }: DialogProps) {
  const { t } = useLanguage();
  const shell = useShell();
  const entry = overlay.payload?.entry as ProjectSummary;
  const [title, setTitle] = useState(entry.title);
  const [error, setError] = useState("");
  const id = useId();
  const busy = shell.busy !== "";
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const trimmed = title.trim();
    if (!trimmed || busy) return;
    setError("");
    try {
      const stored = await shell.runOperation("renamingProject", () => commands.renameProject(entry.id, trimmed));
      if (shell.openProject?.project.projectId === entry.id) shell.applyProject(stored, false);
      onClose();
      await shell.refreshLibrary().catch(() => {});
      shell.syncAfterChange();
    } catch (failure) {
      setError(failureText(failure));
    }
  };
  return (
    <Modal title={t("renameProject")} onClose={onClose} dismissible={!busy} className="project-dialog">
      <form className="modal-content dialog-form" onSubmit={submit}>
        <label className="dialog-label" htmlFor={id}>
          {t("projectTitle")}
        </label>
        <input
          id={id}
          className="dialog-input"
          required
          autoFocus
          maxLength={TITLE_LIMIT}
          value={title}
          onChange={(e) => setTitle(e.target.value)}
        />
        <ErrorLine error={error} />
        <div className="dialog-actions">
          <button type="button" className="button" disabled={busy} onClick={onClose}>
            {t("cancel")}
          </button>
          <button type="submit" className="button button-primary" disabled={busy || title.trim() === ""}>
            {t("save")}
          </button>
        </div>
      </form>
    </Modal>
  );
}

export function RemoveDialog({ overlay, onClose }: DialogProps) {
  const { t } = useLanguage();
  const shell = useShell();
  const entry = overlay.payload?.entry as ProjectSummary;
  const [error, setError] = useState("");
  const busy = shell.busy !== "";
  const confirm = async () => {
    setError("");
    // The service's copies of the chats go in the background; its failure is shown once the
    // removal has said its own word.
    let remote: Promise<unknown> | null = null;
    try {
      await shell.runOperation("removingProject", async () => {
        await shell.leaveShared?.(entry.id);
        await commands.removeProject(entry.id);
        remote = clearRemovedProjectChats(shell.profile?.id ?? null, entry.id).then(
          () => null,
          (failure: unknown) => failure ?? "",
        );
        clearProjectStorage(entry.id);
        await shell.projectRemoved(entry.id);
      });
      onClose();
      shell.showNotice(text("projectRemoved"));
    } catch (failure) {
      setError(failureText(failure));
    }
    void (remote as Promise<unknown> | null)?.then((failure) => failure !== null && shell.showFailure(failure));
  };
  return (
    <Modal title={t("removeProject")} onClose={onClose} dismissible={!busy} className="project-dialog">
      <div className="modal-content dialog-form">
        <p className="dialog-text">{t("removeProjectConfirmation", entry.title)}</p>
        <ErrorLine error={error} />
        <div className="dialog-actions">
          <button type="button" className="button" autoFocus disabled={busy} onClick={onClose}>
            {t("cancel")}
          </button>
          <button type="button" className="button button-danger" disabled={busy} onClick={() => void confirm()}>
            {t("remove")}
          </button>
        </div>
      </div>
    </Modal>
  );
}

export function ExportDialog({ overlay, onClose }: DialogProps) {
  const { t } = useLanguage();
  const shell = useShell();
  const entry = overlay.payload?.entry as ProjectSummary;
  const paths = (overlay.payload?.paths as ExportEntry[]) ?? [];
  const [checked, setChecked] = useState<Set<string>>(new Set());
  const [error, setError] = useState("");
  const busy = shell.busy !== "";
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    setError("");
    try {
      const included = paths.filter((p) => checked.has(p.id)).map((p) => p.id);
      const written = await shell.runOperation("exportMap", () => commands.exportMap(entry.id, included));
      if (!written) return;
      onClose();
      shell.showNotice(text("mapSaved"));
    } catch (failure) {
      setError(failureText(failure));
    }
  };
  return (
    <Modal title={t("exportMap")} onClose={onClose} dismissible={!busy} className="project-dialog">
      <form className="modal-content dialog-form" onSubmit={submit}>
        <p className="dialog-text dialog-strong">{entry.title}</p>
        {paths.length > 0 && (
          <fieldset className="dialog-group">
            <legend className="dialog-label">{t("includeExcerpts")}</legend>
            {paths.map((p) => (
              <label key={p.id} className="dialog-check">
                <input
                  type="checkbox"
                  checked={checked.has(p.id)}
                  onChange={(e) =>
                    setChecked((c) => {
                      const next = new Set(c);
                      if (e.target.checked) next.add(p.id);
                      else next.delete(p.id);
                      return next;
                    })
                  }
                />
                <code>{p.label}</code>
              </label>
            ))}
          </fieldset>
        )}
        <ErrorLine error={error} />
        <div className="dialog-actions">
          <button type="button" className="button" disabled={busy} onClick={onClose}>
            {t("cancel")}
          </button>
          <button type="submit" className="button button-primary" disabled={busy}>
            {t("saveJson")}
          </button>
        </div>
      </form>
    </Modal>
  );
}

// The export starts with its preparation: the open project, or the stored one read afresh.
export async function prepareExport(
  entry: ProjectSummary,
  open: StoredProject | null,
  locale: string,
): Promise<ExportEntry[]> {
  const { exportEntries } = await import("./exportEntries");
  const stored = open?.project.projectId === entry.id ? open : await commands.project(entry.id);
  return exportEntries(stored, locale);
}
