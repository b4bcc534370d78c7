// The card details panel beside the map: the active card's connections (with its history and
// step order), its source files and the project's folders, its remembered prompts, and the
// actions on it.

import { ClockFading, FileCode2, FolderOpen, ListOrdered, NotebookText, RotateCw, X } from "lucide-react";
import { useContext } from "react";
import type { StoredProject } from "../../api";
import { useLanguage } from "../../i18n";
import { bodyCardLinks, stepLabel } from "../../state/mapGraph";
import { CardIcon } from "../cards/icons";
import { ShellContext } from "../shell/context";
import { stepCandidates } from "../study-dialogs/stepOrder";

export function connectionsOf(project: StoredProject["project"], cardId: string): string[] {
  const card = project.cards.find((c) => c.id === cardId);
  if (!card) return [];
  const ids = new Set(project.cards.map((c) => c.id));
  const links = bodyCardLinks(card.body);
  const all = [
    ...(card.sequence ?? []),
    ...(card.children ?? links),
    ...project.cards.filter((c) => c.origin?.parentId === cardId).map((c) => c.id),
    ...(card.relations ?? []).map((r) => r.target),
    ...project.cards.filter((c) => c.relations?.some((r) => r.target === cardId)).map((c) => c.id),
    ...links,
  ];
  return [...new Set(all)].filter((id) => ids.has(id) && id !== cardId);
}

export interface CardDetailsProps {
  project: StoredProject;
  cardId: string;
  onCard: (id: string) => void;
  onHistory: (id: string) => void;
  onSource: (id: string, index: number) => void;
  onFolders: () => void;
  onClose: () => void;
  editing?: boolean;
}

// What the study operations offer for the active card: its regeneration options, its step
// order and its remembered prompts; null for each that does not apply.
function useCardOperations(project: StoredProject, cardId: string, editing: boolean) {
  const shell = useContext(ShellContext);
  if (!shell) return null;
  const card = project.project.cards.find((c) => c.id === cardId);
  const writable = project.access !== "view" && project.access !== "revoked";
  const own = shell.cardPrompts;
  return {
    shell,
    blocked: shell.busy !== "" || editing,
    regenerate: writable && !!shell.settings?.aiConnected,
    order: writable && (stepCandidates(project.project, cardId).length > 1 || (card?.sequence?.length ?? 0) > 0),
    prompts: own && own.projectId === project.project.projectId && own.cardId === cardId && own.prompts.length > 0 ? own.prompts : null,
  };
}

export function CardDetails({ project, cardId, ...on }: CardDetailsProps) {
  const { t } = useLanguage();
  const byId = new Map(project.project.cards.map((c) => [c.id, c]));
  const card = byId.get(cardId);
  const ops = useCardOperations(project, cardId, !!on.editing);
  if (!card) return null;
  const connections = connectionsOf(project.project, cardId);
  // A stored card without sources leaves the list out.
  const sources = card.sources ?? [];
  return (
    <aside className="card-details" aria-label={t("cardDetails")}>
      <header className="card-details-header">
        <CardIcon icon={card.layerIcon} size={18} />
        <h2 className="card-details-title">{stepLabel(card)}</h2>
        <button type="button" className="icon-button" aria-label={t("closeDetails")} title={t("closeDetails")} onClick={on.onClose}>
          <X size={16} aria-hidden />
        </button>
      </header>
      <section className="card-details-section" aria-labelledby="details-connections">
        <h3 id="details-connections">
          {t("connections")} <span className="count">{connections.length}</span>
        </h3>
        {connections.length === 0 ? (
          <p className="card-details-empty">{t("noConnections")}</p>
        ) : (
          <ul className="card-details-list" data-list="connections">
            {connections.map((id) => (
              <li key={id}>
                <button type="button" className="details-row" data-card={id} onClick={() => on.onCard(id)}>
                  <CardIcon icon={byId.get(id)!.layerIcon} />
                  <span>{stepLabel(byId.get(id)!)}</span>
                </button>
              </li>
            ))}
          </ul>
        )}
        <button type="button" className="link-button" onClick={() => on.onHistory(cardId)}>
          <ClockFading size={14} aria-hidden />
          {t("historyCardTitle")}
        </button>
        {ops?.order && (
          <button type="button" className="link-button" data-row="step-order" disabled={ops.blocked} onClick={() => ops.shell.openOverlay({ kind: "sequence", payload: { cardId } })}>
            <ListOrdered size={14} aria-hidden />
            {t("stepOrder")}
          </button>
        )}
      </section>
      <section className="card-details-section" aria-labelledby="details-sources">
        <h3 id="details-sources">
          {t("sourceFiles")} <span className="count">{sources.length}</span>
        </h3>
        {sources.length === 0 ? (
          <p className="card-details-empty">{t("noSourceLinks")}</p>
        ) : (
          <ul className="card-details-list" data-list="sources">
            {sources.map((s, i) => (
              <li key={i}>
                <button type="button" className="details-row" title={s.path} data-path={s.path} onClick={() => on.onSource(cardId, i)}>
                  <FileCode2 size={16} aria-hidden />
                  <span>{s.path.split("/").pop()}</span>
                  {s.startLine != null && <span className="details-lines">{t("lineRange", s.startLine, s.endLine ?? s.startLine)}</span>}
                </button>
              </li>
            ))}
          </ul>
        )}
        <button type="button" className="link-button" onClick={on.onFolders}>
          <FolderOpen size={14} aria-hidden />
          {t("projectFolders")}
        </button>
        {(project.folders ?? []).length > 0 && (
          <ul className="card-details-folders">
            {project.folders!.map((f) => (
              <li key={f.id} title={f.path}>
                {f.path}
              </li>
            ))}
          </ul>
        )}
      </section>
      {ops?.prompts && (
        <section className="card-details-section">
          <button type="button" className="link-button" data-row="prompts" onClick={() => ops.shell.openOverlay({ kind: "prompts", payload: { cardId, prompts: ops.prompts! } })}>
            <NotebookText size={14} aria-hidden />
            {t("privatePrompts")}
          </button>
        </section>
      )}
      {ops?.regenerate && (
        <section className="card-details-section" aria-labelledby="details-actions">
          <h3 id="details-actions">{t("actions")}</h3>
          <button type="button" className="link-button" data-row="regeneration" disabled={ops.blocked} onClick={() => ops.shell.regenerateCard?.(cardId, true)}>
            <RotateCw size={14} aria-hidden />
            {t("regenerationOptions")}
          </button>
        </section>
      )}
    </aside>
  );
}
