// The card versions dialog: each sync conflict of the open project, the current and the other
// version of every card it touches, kept or chosen.

import { commands, type StoredProject } from "../../api";
import { translateMessage, useLanguage } from "../../i18n";
import { MarkdownView } from "../markdown/MarkdownView";
import { useShell } from "../shell/context";
import "./account.css";

export default function ConflictsDialog({ stored }: { stored: StoredProject | null }) {
  const { t, language } = useLanguage();
  const shell = useShell();
  const conflicts = (shell.conflicts ?? []).filter((c) => !stored || c.projectId === stored.project.projectId);
  const resolve = (id: string, alternative: boolean) =>
    void shell
      .runOperationReported("savingVersion", () => commands.resolve(id, alternative))
      .then((saved) => {
        if (!saved) return;
        shell.applyInPlace?.(saved);
        if (shell.profile) shell.synchronise?.();
      });
  return (
    <div className="versions">
      {conflicts.map((conflict) => (
        <div key={conflict.id} className="versions-conflict" data-conflict={conflict.id}>
          <strong>{translateMessage(conflict.label, language)}</strong>
          {Object.entries(conflict.alternative.cards ?? {}).map(([cardId, card]) => {
            const current = stored?.project.cards.find((c) => c.id === cardId);
            return (
              <div key={cardId} className="versions-pair">
                <section>
                  <h4>{t("currentVersion")}</h4>
                  {current ? <MarkdownView value={current.body} /> : <p>{t("cardMissing")}</p>}
                </section>
                <section>
                  <h4>{t("alternativeVersion")}</h4>
                  {card ? <MarkdownView value={card.body} /> : <p>{t("cardDeleted")}</p>}
                </section>
              </div>
            );
          })}
          {conflict.alternative.header && <p>{t("alternativeTitle", conflict.alternative.header.title ?? "")}</p>}
          <div className="versions-buttons">
            <button type="button" className="button versions-keep" disabled={shell.busy !== ""} onClick={() => resolve(conflict.id, false)}>
              {t("keepCurrent")}
            </button>
            <button type="button" className="button button-primary versions-choose" disabled={shell.busy !== ""} onClick={() => resolve(conflict.id, true)}>
              {t("chooseAlternative")}
            </button>
          </div>
        </div>
      ))}
    </div>
  );
}
