// The modal dialog frame: a dialog element opened as soon as it is shown, with a header (icon,
// title, close button) and the content. A dialog that is not dismissible has no close button
// and ignores Escape.

import { X } from "lucide-react";
import { useId, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { useLanguage } from "../i18n";
import { IconButton } from "./IconButton";

export interface ModalProps {
  title: string;
  icon?: ReactNode;
  onClose?: () => void;
  dismissible?: boolean;
  className?: string;
  children?: ReactNode;
}

export function Modal({ title, icon, onClose, dismissible = true, className, children }: ModalProps) {
  const { t } = useLanguage();
  const ref = useRef<HTMLDialogElement>(null);
  const titleId = useId();
  // The content is drawn once the dialog is open: a field that asks for the focus can only take it
  // then, and opening would otherwise hand the focus to the close button.
  const [opened, setOpened] = useState(false);
  useLayoutEffect(() => {
    const dialog = ref.current;
    if (dialog && !dialog.open) {
      try {
        dialog.showModal();
      } catch {
        dialog.setAttribute("open", "");
      }
    }
    setOpened(true);
    return () => {
      if (dialog?.open) dialog.close();
    };
  }, []);
  return (
    <dialog
      ref={ref}
      className={`modal${className ? ` ${className}` : ""}`}
      aria-labelledby={titleId}
      onCancel={(e) => {
        e.preventDefault();
        if (dismissible) onClose?.();
      }}
    >
      <header className="modal-header">
        {icon && <span className="modal-icon">{icon}</span>}
        <h2 id={titleId} className="modal-title">
          {title}
        </h2>
        {dismissible && (
          <IconButton label={t("close")} onClick={() => onClose?.()}>
            <X size={18} aria-hidden />
          </IconButton>
        )}
      </header>
      <div className="modal-content">{opened && children}</div>
    </dialog>
  );
}
