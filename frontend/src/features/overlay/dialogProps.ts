// What the dialog slot hands a dialog that draws its own frame. It stands apart from the slot so
// that the slot can load the dialogs and the dialogs can name their props without importing it.

import type { Overlay } from "../shell/overlay";

export interface DialogProps {
  overlay: Overlay;
  onClose: () => void;
}
