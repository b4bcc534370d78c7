// The shared-version conflict: the project changed here and at the service since they last
// agreed; the person takes the shared version or publishes this device's.

import { commands, type StoredProject } from "../../api";
import { useLanguage } from "../../i18n";
import { Modal } from "../../ui/Modal";
import { useShell } from "../shell/context";
import { keepInStep, type SharedLink } from "./sharing";

export interface SharedConflictProps {
  link: SharedLink;
  owner: string;
  ownerNow: () => string | null;
  openId: () => string | null;
  onResolved: () => void;
  onClose: () => void;
}

export function SharedConflictDialog({ link, owner, ownerNow, openId, onResolved, onClose }: SharedConflictProps) {
  const { t } = useLanguage();
  const shell = useShell();
  const run = (mode: "shared" | "local") =>
    void shell.runOperationReported(mode === "shared" ? "useSharedScheme" : "publishLocalScheme", async () => {
      // The shared document need not carry the link's id; updates and baselines are keyed by it.
      const shared = { ...((await commands.projectLink({ action: "get", id: link.id })) as SharedLink), id: link.id };
      const local: StoredProject | null = await commands.project(shared.projectId).catch(() => null);
      const applied = await keepInStep(owner, shared, local, () => ownerNow() === owner, mode, {
        link: commands.projectLink,
        applyLinkProject: commands.applyLinkProject,
      });
      if (applied && openId() === applied.project.projectId) shell.applyInPlace?.(applied);
      onResolved();
    });
  const operation = shell.busy !== "";
  return (
    <Modal title={t("projectLink")} onClose={onClose} className="overlay-shared-conflict">
      <p>{t("sharedSchemeConflict")}</p>
      <div className="versions-buttons">
        <button type="button" className="button" disabled={operation} onClick={() => run("shared")}>
          {t("useSharedScheme")}
        </button>
        <button type="button" className="button button-primary" disabled={operation} onClick={() => run("local")}>
          {t("publishLocalScheme")}
        </button>
      </div>
    </Modal>
  );
}
