// The document drafts kept on this device for one project; choosing one reopens the document
// dialog for its cards, opening the project first when another one is open.

import { useEffect, useRef } from "react";
import type { StoredProject } from "../../api";
import { useLanguage, type TextKey } from "../../i18n";
import { useShell } from "../shell/context";
import { FORMAT_ICONS } from "./SelectionDocument";
import { projectDrafts } from "./drafts";
import type { DocumentFormat } from "./document-formats";
import "./documents.css";

const FORMAT_NAMES: Record<DocumentFormat, TextKey> = { markdown: "documentMarkdown", pdf: "documentPdf", mermaid: "documentMermaid", text: "documentText" };

export interface DraftsDialogProps {
  projectId: string;
  projectTitle: string;
  // The open project, when it is this one.
  open: StoredProject | null;
  focusKey?: string;
  openProject: (id: string) => Promise<boolean>;
}

export default function DocumentDraftsDialog({ projectId, projectTitle, open, focusKey, openProject }: DraftsDialogProps) {
  const { t, language, cards } = useLanguage();
  const shell = useShell();
  const drafts = projectDrafts(projectId);
  const busy = shell.busy !== "";
  const time = new Intl.DateTimeFormat(language, { dateStyle: "medium", timeStyle: "short" });
  const list = useRef<HTMLUListElement>(null);
  // The draft the dialog returns to, else the latest saved: the one the user had open last.
  const focused = focusKey ?? drafts[0]?.key;
  useEffect(() => {
    if (!focused) return;
    // After the dialog frame has opened and placed its own first focus.
    const timer = setTimeout(() => [...(list.current?.querySelectorAll<HTMLButtonElement>(".document-draft") ?? [])].find((b) => b.dataset.key === focused)?.focus());
    return () => clearTimeout(timer);
  }, [focused]);

  const choose = async (key: string, cardIds: string[]) => {
    if (busy) return;
    if (open?.project.projectId !== projectId && !(await openProject(projectId))) return;
    shell.openOverlay({
      kind: "selection-document",
      payload: { projectId, cardIds },
      resume: { kind: "document-drafts", payload: { projectId, title: projectTitle, focusKey: key } },
    });
  };

  return (
    <div className="document-drafts">
      <p className="document-drafts-project">{projectTitle}</p>
      {drafts.length === 0 ? (
        <p className="document-muted">{t("documentDraftsEmpty")}</p>
      ) : (
        <ul ref={list} className="document-draft-list">
          {drafts.map((d) => {
            const Icon = FORMAT_ICONS[d.format];
            const meta = [t(FORMAT_NAMES[d.format]), cards(d.cardIds.length), ...(d.updatedAt > 0 ? [time.format(d.updatedAt)] : [])].join(" · ");
            return (
              <li key={d.key}>
                <button type="button" className="document-draft" data-key={d.key} disabled={busy} onClick={() => void choose(d.key, d.cardIds)}>
                  <Icon size={18} aria-hidden />
                  <span className="document-draft-text">
                    <span className="document-draft-title">{d.title || projectTitle}</span>
                    <span className="document-muted">{meta}</span>
                  </span>
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
