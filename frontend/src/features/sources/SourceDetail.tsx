// The detail pane of one catalog entry: the way back and the steps through the list, the entry's
// name with its copy button, then a file's detail or the cards that cite a web page.

import { ArrowLeft, ChevronDown, ChevronUp, ExternalLink, File, Globe } from "lucide-react";
import { useEffect, useMemo, useRef } from "react";
import { commands } from "../../api";
import { useLanguage } from "../../i18n";
import { IconButton } from "../../ui/IconButton";
import { useShell } from "../shell/context";
import { fragments, type CatalogEntry, type Fragment } from "./catalog";
import { CopyButton, ReferenceButton } from "./DetailParts";
import { FileDetail, type EntryPaneProps } from "./FileDetail";
import { choose } from "./viewState";

export interface DetailProps extends EntryPaneProps {
  entry: CatalogEntry;
  openEntry: (e: CatalogEntry) => void;
  workspace: React.RefObject<HTMLDivElement | null>;
  restoreScroll: React.RefObject<number | undefined>;
}

// Opened on an entry; the keys Alt+↑ and Alt+↓ step through the list, Alt+← and Alt+→ through
// a file's fragments.
export function SourceDetail(props: DetailProps) {
  const { stored, entry, visible, state, update, activeCard, openEntry, openCard } = props;
  const { t } = useLanguage();
  const shell = useShell();
  const position = visible.findIndex((e) => e.key === entry.key);
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => {
    heading.current?.focus({ preventScroll: true });
    // Returning to the same entry restores where it was read.
    if (props.workspace.current) props.workspace.current.scrollTop = state.entryKey === entry.key ? (props.restoreScroll.current ?? 0) : 0;
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  const step = (by: number) => {
    const next = visible[position + by];
    if (next) openEntry(next);
  };
  const frags = useMemo(() => (entry.kind === "file" ? fragments(entry.citations) : []), [entry]);
  const chosen = entry.kind === "file" ? choose(entry, state, activeCard) : null;
  const fragIndex = chosen ? frags.findIndex((f) => f.key === chosen.fragment.key) : -1;
  const chooseFragment = (f: Fragment | undefined) => {
    if (!f) return;
    update({ entryKey: entry.key, fragmentKey: f.key, citationKey: undefined, diffHunk: undefined, expandedImpact: undefined });
    heading.current?.focus({ preventScroll: true });
  };
  const onKeyDown = (e: React.KeyboardEvent) => {
    const target = e.target as HTMLElement;
    if (!e.altKey || e.ctrlKey || e.metaKey || e.shiftKey || e.nativeEvent.isComposing || target.closest("input, textarea, select")) return;
    const moves: Record<string, () => void> = {
      ArrowUp: () => step(-1),
      ArrowDown: () => step(1),
      ArrowLeft: () => chooseFragment(frags[fragIndex - 1]),
      ArrowRight: () => chooseFragment(frags[fragIndex + 1]),
    };
    if (!moves[e.key] || ((e.key === "ArrowUp" || e.key === "ArrowDown") && target.closest(".diff-lines"))) return;
    e.preventDefault();
    moves[e.key]();
  };

  return (
    <div className="sources-detail" onKeyDown={onKeyDown}>
      <div className="sources-detail-bar">
        <button type="button" className="button button-quiet" onClick={() => update({ detail: false })}>
          <ArrowLeft size={16} aria-hidden />
          {t("sourcesBack")}
        </button>
        {visible.length > 1 && position >= 0 && (
          <span className="sources-stepper" role="group" aria-label={t("sourcesNavigate")}>
            <IconButton label={t("sourcesPrevious")} tooltip={`${t("sourcesPrevious")} (Alt+↑)`} disabled={position === 0} onClick={() => step(-1)}>
              <ChevronUp size={16} aria-hidden />
            </IconButton>
            <span className="sources-position">
              {position + 1} / {visible.length}
            </span>
            <IconButton label={t("sourcesNext")} tooltip={`${t("sourcesNext")} (Alt+↓)`} disabled={position >= visible.length - 1} onClick={() => step(1)}>
              <ChevronDown size={16} aria-hidden />
            </IconButton>
          </span>
        )}
      </div>
      <header className="sources-detail-header">
        {entry.kind === "file" ? <File size={18} aria-hidden /> : <Globe size={18} aria-hidden />}
        <div className="sources-detail-title">
          <h3 ref={heading} tabIndex={-1}>
            {entry.label}
          </h3>
          {entry.address !== entry.label && <span className="sources-entry-address">{entry.address}</span>}
        </div>
        <CopyButton label={entry.kind === "file" ? "sourcesCopyPath" : "sourcesCopyLink"} text={entry.kind === "file" ? entry.path : entry.address} />
        {entry.kind === "web" && (
          <button type="button" className="button button-primary" onClick={() => commands.openWebSource(entry.address).catch(shell.showFailure)}>
            <ExternalLink size={16} aria-hidden />
            {t("sourcesWebOpen")}
          </button>
        )}
      </header>
      {entry.kind === "file" && chosen ? (
        <FileDetail {...props} entry={entry} frags={frags} fragment={chosen.fragment} citation={chosen.citation} chooseFragment={chooseFragment} />
      ) : entry.kind === "web" ? (
        <section className="sources-references" aria-label={t("sourcesReferences")}>
          <h4>
            {t("sourcesReferences")} <span className="count">{entry.citations.length}</span>
          </h4>
          <ul>
            {entry.citations.map((c) => (
              <li key={c.card.id}>
                <ReferenceButton
                  card={c.card}
                  note={c.labels.filter((l) => l !== entry.label).join(" · ")}
                  current={c.card.id === activeCard}
                  onOpen={() => openCard(c.card.id)}
                />
              </li>
            ))}
          </ul>
        </section>
      ) : null}
      <span hidden data-project={stored.project.projectId} />
    </div>
  );
}
