// The share dialog: a link to the open project, for viewing or editing, created at the service
// and copied to the clipboard.

import { Link } from "lucide-react";
import { useEffect, useState, type FormEvent } from "react";
import { commands, type Project, type ProjectAccess } from "../../api";
import { failureText, useLanguage } from "../../i18n";
import { Modal } from "../../ui/Modal";
import { useShell } from "../shell/context";
import { writeBaseline } from "./baselines";
import { digestOf, schemeOf, type Scheme } from "./scheme";
import "./account.css";

export interface SharedDocument {
  projectId: string;
  version: number;
  access: ProjectAccess;
  scheme: Scheme;
}

export default function ShareDialog({ projectId, onClose, onShared }: { projectId: string; onClose: () => void; onShared?: () => void }) {
  const { t } = useLanguage();
  const { profile, pollShared } = useShell();
  const [title, setTitle] = useState<string | null>(null);
  const [canEdit, setCanEdit] = useState(false);
  const [creating, setCreating] = useState(false);
  const [url, setUrl] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [error, setError] = useState("");
  useEffect(() => {
    let current = true;
    commands.project(projectId).then(
      (s) => current && setTitle(s.project.title),
      () => current && setTitle(""),
    );
    return () => void (current = false);
  }, [projectId]);

  const create = async (e: FormEvent) => {
    e.preventDefault();
    if (creating || url) return;
    setError("");
    setCreating(true);
    try {
      const stored = await commands.project(projectId);
      const scheme = schemeOf(stored.project as Project);
      const answer = (await commands.projectLink({ action: "create", projectId, canEdit, scheme })) as {
        document?: SharedDocument & { id?: string };
        id?: string;
        url: string;
      };
      const document = answer.document;
      const linkId = document?.id ?? answer.id ?? "";
      if (profile && document?.scheme) {
        const sent = await digestOf(scheme);
        const answered = await digestOf(schemeOf({ ...(document.scheme as unknown as Project), projectId: document.projectId }));
        if (sent === answered) writeBaseline(profile.id, linkId, { version: document.version, hash: answered });
      }
      onShared?.();
      pollShared?.();
      setUrl(answer.url);
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      setCreating(false);
    }
  };

  return (
    <Modal title={t("shareMap")} onClose={onClose} dismissible={!creating} className="overlay-share">
      <form onSubmit={(e) => void create(e)}>
        <p className="share-title">{title}</p>
        <label className="share-edit">
          <input
            type="checkbox"
            checked={canEdit}
            disabled={creating}
            onChange={(e) => {
              setCanEdit(e.target.checked);
              setUrl(null);
              setCopied(false);
            }}
          />{" "}
          {t("allowProjectEditing")}
        </label>
        {url && (
          <label className="share-field">
            {t("projectLink")}
            <input readOnly value={url} onFocus={(e) => e.target.select()} />
          </label>
        )}
        {error && (
          <p className="account-error" role="alert">
            {error}
          </p>
        )}
        <div className="share-footer">
          <button type="button" className="button" disabled={creating} onClick={onClose}>
            {t("close")}
          </button>
          {url ? (
            <button
              type="button"
              className="button button-primary"
              onClick={() =>
                void navigator.clipboard.writeText(url).then(
                  () => setCopied(true),
                  () => setError(t("clipboardFailed")),
                )
              }
            >
              {t(copied ? "projectLinkCopied" : "copyProjectLink")}
            </button>
          ) : (
            <button type="submit" className="button button-primary" disabled={creating}>
              <Link size={16} aria-hidden /> {t("createProjectLink")}
            </button>
          )}
        </div>
      </form>
    </Modal>
  );
}
