// The progress of a long study operation: the runner that feeds it while the operation runs and
// the panel that shows it (status, percent, counts and the answer as it arrives).

import { useLayoutEffect, useRef, useState } from "react";
import { commands, type AnswerText, type OperationProgress } from "../../api";
import { text, translateMessage, useLanguage, type TextKey } from "../../i18n";
import { MarkdownView } from "../markdown/MarkdownView";
import { useShell } from "../shell/context";

const INITIAL: OperationProgress = { percent: 0, message: "preparingData", cards: 0, files: 0 };

export type Kind = "research" | "regenerate" | "refresh";

const PROGRESS_LABEL: Record<Kind, TextKey> = {
  research: "researchProgress",
  regenerate: "regenerationProgress",
  refresh: "refreshProgress",
};

export function countsText(kind: Kind, progress: OperationProgress): string {
  const parts: string[] = [];
  if (kind === "research") {
    if (progress.files > 0) parts.push(text("filesRead", progress.files));
    if (progress.cards > 0) parts.push(text("cardsPrepared", progress.cards));
  } else if (progress.cards > 0) parts.push(text("cardsUpdated", progress.cards));
  return parts.join(" · ");
}

function progressMessage(message: string): string {
  return message === "preparingData" ? text("preparingData") : translateMessage(message);
}

export function ProgressPanel({ kind, progress, preview }: { kind: Kind; progress: OperationProgress; preview: AnswerText | null }) {
  const { t } = useLanguage();
  const box = useRef<HTMLDivElement>(null);
  const pinned = useRef(true);
  const counts = countsText(kind, progress);
  useLayoutEffect(() => {
    const el = box.current;
    if (el && pinned.current) el.scrollTop = el.scrollHeight;
  }, [preview]);
  const percent = Math.max(0, Math.min(100, Math.round(progress.percent)));
  return (
    <div className="progress-panel">
      <p className="progress-status" role="status">
        <span>{progressMessage(progress.message)}</span>
        <span className="progress-percent">{percent}%</span>
      </p>
      <progress className="progress-bar" max={100} value={percent} aria-label={t(PROGRESS_LABEL[kind])} />
      {counts && <p className="progress-counts">{counts}</p>}
      {preview && (
        <div
          ref={box}
          className="progress-preview"
          onScroll={(e) => {
            const el = e.currentTarget;
            pinned.current = el.scrollHeight - el.scrollTop - el.clientHeight <= 32;
          }}
        >
          {preview.title && <h3 className="progress-preview-title">{preview.title}</h3>}
          <MarkdownView value={preview.body} />
        </div>
      )}
    </div>
  );
}

// Runs one long operation with its progress: channels feed the panel only while it runs.
export function useProgressOperation() {
  const shell = useShell();
  const [running, setRunning] = useState(false);
  const [progress, setProgress] = useState<OperationProgress>(INITIAL);
  const [preview, setPreview] = useState<AnswerText | null>(null);
  const live = useRef(false);
  const run = async <T,>(
    label: string,
    work: (onProgress: (p: OperationProgress) => void, onPreview: (p: AnswerText) => void) => Promise<T>,
  ): Promise<T> => {
    const result = shell.runOperation(label, async () => {
      live.current = true;
      setProgress(INITIAL);
      setPreview(null);
      setRunning(true);
      try {
        return await work(
          (p) => live.current && setProgress(p),
          (p) => live.current && setPreview(p),
        );
      } finally {
        live.current = false;
        setRunning(false);
        commands.settings().then((s) => shell.applySettings(s), () => {});
      }
    });
    return result;
  };
  return { running, progress, preview, run };
}
