// The one dialog slot. Each kind's own dialog arrives with its view; until then the slot shows
// the modal frame with the dialog's title.

import { useLanguage } from "../../i18n";
import { LazyView, lazyFile } from "../../ui/LazyView";
import { Modal } from "../../ui/Modal";
import { OVERLAY_TITLES, type Overlay } from "../shell/overlay";

const Pending = lazyFile(() => import("./PendingDialog"));

export function OverlayHost({ overlay, onClose }: { overlay: Overlay; onClose: () => void }) {
  const { t } = useLanguage();
  const title = t(OVERLAY_TITLES[overlay.kind]);
  return (
    <Modal title={title} onClose={onClose} className={`overlay-${overlay.kind}`}>
      <LazyView title={title}>
        <Pending.Component overlay={overlay} />
      </LazyView>
    </Modal>
  );
}
