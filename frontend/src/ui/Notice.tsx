// The transient notice at the bottom right: an alert for errors, a status otherwise.

import { X } from "lucide-react";
import { useLanguage } from "../i18n";
import { IconButton } from "./IconButton";

export interface NoticeValue {
  text: string;
  error: boolean;
  // Raised with every notice, so a repeated text restarts its timer.
  serial: number;
}

export const NOTICE_ERROR_MS = 9500;
export const NOTICE_MS = 4400;

export function Notice({ notice, onClose }: { notice: NoticeValue; onClose: () => void }) {
  const { t } = useLanguage();
  return (
    <div className={`notice${notice.error ? " notice-error" : ""}`} role={notice.error ? "alert" : "status"}>
      <span className="notice-text">{notice.text}</span>
      <IconButton label={t("closeNotice")} onClick={onClose}>
        <X size={16} aria-hidden />
      </IconButton>
    </div>
  );
}
