// The content of a dialog whose view is not part of the interface yet.

import type { Overlay } from "../shell/overlay";

export default function PendingDialog({ overlay }: { overlay: Overlay }) {
  return <div className="pending-dialog" data-overlay={overlay.kind} />;
}
