// What one assistant message changed: the project title, the cards (before and after) and the
// files it edited, each shown with the history's change views.

import { File, FileText, Type } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { commands, type CardChange, type StoredProject } from "../../api";
import { useLanguage } from "../../i18n";
import { diffLines } from "../../state/lineDiff";
import { stepLabel } from "../../state/mapGraph";
import { Spinner } from "../../ui/Spinner";
import { DiffView, PAGE_ROWS } from "../sources/DiffView";
import { CardChangeView } from "./CardChangeView";
import { cardNames } from "./history";
import { readMessageFiles, type FileChange } from "./messageFiles";
import "./history.css";

export interface MessageChangeRecord {
  changeId?: string | null;
  titleChange?: { before: string; after: string } | null;
  fileChangesId?: string | null;
}

export interface MessageChangesProps {
  stored: StoredProject;
  accountId: string | null;
  message: MessageChangeRecord;
}

interface Loaded {
  cards: Record<string, CardChange> | null;
  files: FileChange[] | null;
}

type Item = { kind: "title" } | { kind: "card"; id: string } | { kind: "file"; index: number };
const itemKey = (item: Item) => (item.kind === "card" ? `card:${item.id}` : item.kind === "file" ? `file:${item.index}` : "title");

export default function MessageChangesDialog({ stored, accountId, message }: MessageChangesProps) {
  const { t } = useLanguage();
  const projectId = stored.project.projectId;
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [chosen, setChosen] = useState<string | null>(null);
  const detail = useRef<HTMLDivElement>(null);

  // Loaded once per message; each failure counts as "not available".
  useEffect(() => {
    let live = true;
    const operation = message.changeId ? commands.historyOperation(projectId, message.changeId).then((op) => op.cards, () => null) : Promise.resolve(null);
    const files = message.fileChangesId ? readMessageFiles(accountId, projectId, message.fileChangesId).catch(() => null) : Promise.resolve(null);
    void Promise.all([operation, files]).then(([cards, list]) => live && setLoaded({ cards, files: list }));
    return () => {
      live = false;
    };
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  const names = useMemo(() => {
    const map = cardNames(stored.project.cards, stepLabel);
    for (const [id, change] of Object.entries(loaded?.cards ?? {})) {
      const title = change.after?.title ?? change.before?.title;
      if (title) map.set(id, title);
    }
    return map;
  }, [stored.project.cards, loaded]);

  if (!loaded) return <Spinner label={t("historyLoading")} />;

  const title = message.titleChange ?? null;
  const cards = Object.entries(loaded.cards ?? {});
  const files = loaded.files ?? [];
  const items: Item[] = [
    ...(title ? [{ kind: "title" } as const] : []),
    ...cards.map(([id]) => ({ kind: "card", id }) as const),
    ...files.map((_, index) => ({ kind: "file", index }) as const),
  ];
  const shown = items.find((i) => itemKey(i) === chosen) ?? items[0];
  const choose = (item: Item) => {
    setChosen(itemKey(item));
    detail.current?.scrollTo?.({ top: 0 });
  };
  const row = (item: Item, icon: React.ReactNode, label: string, sub?: string, tip?: string) => (
    <li key={itemKey(item)}>
      <button type="button" className="history-row message-item" aria-pressed={shown && itemKey(shown) === itemKey(item)} title={tip} data-item={itemKey(item)} onClick={() => choose(item)}>
        {icon}
        <span className="history-row-text">
          <span className="history-row-kind">{label}</span>
          {sub && <span className="history-row-meta">{sub}</span>}
        </span>
      </button>
    </li>
  );

  return (
    <div className="history-dialog message-changes">
      <div className="history-layout">
        <div className="message-list">
          {title && <ul className="message-items">{row({ kind: "title" }, <Type size={16} aria-hidden />, t("projectTitle"))}</ul>}
          {cards.length > 0 && (
            <section aria-label={t("messageChangesCards", cards.length)}>
              <h3 className="message-group">{t("messageChangesCards", cards.length)}</h3>
              <ul className="message-items">{cards.map(([id, c]) => row({ kind: "card", id }, <FileText size={16} aria-hidden />, c.after?.title ?? c.before?.title ?? id))}</ul>
            </section>
          )}
          {files.length > 0 && (
            <section aria-label={t("messageChangesFiles", files.length)}>
              <h3 className="message-group">{t("messageChangesFiles", files.length)}</h3>
              <ul className="message-items">
                {files.map((f, index) => row({ kind: "file", index }, <File size={16} aria-hidden />, f.path, f.folderName, `${f.folderName}/${f.path}`))}
              </ul>
            </section>
          )}
          {message.changeId && !loaded.cards && <p className="history-note">{t("messageChangesUnavailable")}</p>}
          {message.fileChangesId && !loaded.files && <p className="history-note">{t("messageFilesUnavailable")}</p>}
        </div>
        <div className="history-detail" ref={detail} role="region" aria-label={t("historyChanges")} tabIndex={-1}>
          {!shown ? (
            <p className="history-note">{t("messageNoChanges")}</p>
          ) : shown.kind === "title" && title ? (
            <dl className="history-fields">
              <div className="history-field">
                <dt>{t("projectTitle")}</dt>
                <dd>
                  <del>{title.before || "—"}</del> <ins>{title.after || "—"}</ins>
                </dd>
              </div>
            </dl>
          ) : shown.kind === "card" ? (
            <CardChangeView key={shown.id} change={loaded.cards![shown.id]} names={names} />
          ) : shown.kind === "file" ? (
            <FileChangeView key={shown.index} change={files[shown.index]} />
          ) : null}
        </div>
      </div>
    </div>
  );
}

export function FileChangeView({ change }: { change: FileChange }) {
  const { t } = useLanguage();
  const [tab, setTab] = useState<"changes" | "before" | "after">("changes");
  const diff = useMemo(() => diffLines(change.before, change.after), [change]);
  return (
    <article className="card-change file-change">
      <header className="file-change-header">
        <h3 className="card-change-title">{change.path}</h3>
        <span className="history-row-meta">{change.folderName}</span>
      </header>
      <div className="segmented" role="tablist" aria-label={t("historyCompare")}>
        {(["changes", "before", "after"] as const).map((k) => (
          <button key={k} type="button" role="tab" aria-selected={tab === k} data-tab={k} onClick={() => setTab(k)}>
            {t(k === "changes" ? "historyChanges" : k === "before" ? "historyBefore" : "historyAfter")}
          </button>
        ))}
      </div>
      {tab === "changes" ? (
        diff.coarse ? (
          <p className="diff-note diff-note-large">{t("sourcesDiffLarge")}</p>
        ) : (
          <DiffView diff={diff} pageRows={PAGE_ROWS} label={t("historyTextChanges")} countsLabel={t("messageFileLineCounts", diff.added, diff.removed)} />
        )
      ) : (
        <pre className="file-change-text">{tab === "before" ? change.before : change.after}</pre>
      )}
    </article>
  );
}
