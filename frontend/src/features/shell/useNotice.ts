// The frame's one notice: a new one replaces the shown one and restarts its timer; it closes by
// itself after 9,500 ms (an error) or 4,400 ms. A failure is shown translated, as an error.

import { useCallback, useEffect, useRef, useState } from "react";
import { failureText } from "../../i18n";
import { NOTICE_ERROR_MS, NOTICE_MS, type NoticeValue } from "../../ui/Notice";

export interface Notices {
  notice: NoticeValue | null;
  showNotice: (message: string, error?: boolean) => void;
  showFailure: (failure: unknown) => void;
  closeNotice: () => void;
}

export function useNotice(): Notices {
  const [notice, setNotice] = useState<NoticeValue | null>(null);
  const serial = useRef(0);
  const showNotice = useCallback((message: string, error = false) => {
    setNotice({ text: message, error, serial: ++serial.current });
  }, []);
  const showFailure = useCallback((failure: unknown) => showNotice(failureText(failure), true), [showNotice]);
  const closeNotice = useCallback(() => setNotice(null), []);
  useEffect(() => {
    if (!notice) return;
    const timer = setTimeout(() => setNotice(null), notice.error ? NOTICE_ERROR_MS : NOTICE_MS);
    return () => clearTimeout(timer);
  }, [notice]);
  return { notice, showNotice, showFailure, closeNotice };
}
