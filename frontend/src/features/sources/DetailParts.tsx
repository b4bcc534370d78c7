// Small pieces of the source detail: the caption of a line range, a copy button with its result,
// and a citing card's row that opens it in reading mode.

import { Copy, TriangleAlert } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import type { Card } from "../../api";
import { useLanguage } from "../../i18n";
import { stepLabel } from "../../state/mapGraph";
import { IconButton } from "../../ui/IconButton";

export function lineCaption(t: ReturnType<typeof useLanguage>["t"], start?: number | null, end?: number | null): string {
  if (start == null) return t("sourcesWholeFile");
  if (end == null) return t("sourcesFromLine", start);
  return start === end ? t("sourcesAtLine", start) : t("lineRange", start, end);
}

// A copy button with its result beside it for 2.2 seconds; disabled with nothing to copy.
export function CopyButton({ label, text }: { label: "sourcesCopyPath" | "sourcesCopyLink" | "sourcesCopyCode"; text: string }) {
  const { t } = useLanguage();
  const [status, setStatus] = useState<"" | "ok" | "failed">("");
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = async () => {
    let next: "ok" | "failed" = "ok";
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      next = "failed";
    }
    setStatus(next);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setStatus(""), 2200);
  };
  const result = status === "ok" ? t("sourcesCopied") : status === "failed" ? t("sourcesCopyFailed") : "";
  return (
    <span className="sources-copy" data-copy={label}>
      <IconButton label={result || t(label)} disabled={text === ""} onClick={() => void copy()}>
        <Copy size={16} aria-hidden />
      </IconButton>
      <span className={`sources-copy-status${status === "failed" ? " sources-copy-failed" : ""}`} role="status">
        {result}
      </span>
    </span>
  );
}

export function ReferenceButton({ card, note, current, stale, onOpen }: { card: Card; note?: string; current: boolean; stale?: boolean; onOpen: () => void }) {
  const { t } = useLanguage();
  return (
    <div className="sources-reference">
      <button type="button" className="sources-reference-open" aria-label={`${t("openInReading")} · ${stepLabel(card)}`} onClick={onOpen}>
        {stepLabel(card)}
      </button>
      {note && <span className="sources-entry-address">{note}</span>}
      {current && <span className="badge">{t("sourcesCurrentCard")}</span>}
      {stale && (
        <span className="sources-warning-text">
          <TriangleAlert size={14} aria-hidden />
          {t("cardSourcesOrDependenciesChanged")}
        </span>
      )}
    </div>
  );
}
