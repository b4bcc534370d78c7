// The one dialog slot. A kind with its own dialog draws it (its own modal frame); the others show
// the modal frame with the dialog's title until their view arrives.

import { Suspense, type ComponentType } from "react";
import { useLanguage } from "../../i18n";
import { LazyView, lazyFile, type LazyFile } from "../../ui/LazyView";
import { Modal } from "../../ui/Modal";
import { Spinner } from "../../ui/Spinner";
import { OVERLAY_TITLES, type Overlay, type OverlayKind } from "../shell/overlay";

const Pending = lazyFile(() => import("./PendingDialog"));

export interface DialogProps {
  overlay: Overlay;
  onClose: () => void;
}

const Settings = lazyFile<DialogProps>(() => import("../settings/SettingsDialog"));

const Rename = lazyFile<DialogProps>(() => import("../project-dialogs/ProjectDialogs").then((m) => ({ default: m.RenameDialog })));
const Remove = lazyFile<DialogProps>(() => import("../project-dialogs/ProjectDialogs").then((m) => ({ default: m.RemoveDialog })));
const Export = lazyFile<DialogProps>(() => import("../project-dialogs/ProjectDialogs").then((m) => ({ default: m.ExportDialog })));

const Research = lazyFile<DialogProps>(() => import("../study-dialogs/StudyDialogs").then((m) => ({ default: m.ResearchDialog })));
const Topic = lazyFile<DialogProps>(() => import("../study-dialogs/StudyDialogs").then((m) => ({ default: m.TopicDialog })));

const DIALOGS: Partial<Record<OverlayKind, LazyFile<DialogProps>>> = {
  settings: Settings,
  "connect-ai": Settings,
  rename: Rename,
  remove: Remove,
  export: Export,
  research: Research,
  topic: Topic,
};

export function OverlayHost({ overlay, onClose }: DialogProps) {
  const { t } = useLanguage();
  const title = t(OVERLAY_TITLES[overlay.kind]);
  const own = DIALOGS[overlay.kind];
  if (own) {
    const View: ComponentType<DialogProps> = own.Component;
    return (
      <Suspense
        fallback={
          <Modal title={title} onClose={onClose} className={`overlay-${overlay.kind}`}>
            <Spinner className="feature-state" label={t("featureLoading", title)} />
          </Modal>
        }
      >
        <View overlay={overlay} onClose={onClose} />
      </Suspense>
    );
  }
  return (
    <Modal title={title} onClose={onClose} className={`overlay-${overlay.kind}`}>
      <LazyView title={title}>
        <Pending.Component overlay={overlay} />
      </LazyView>
    </Modal>
  );
}
