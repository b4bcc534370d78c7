// The detail of one cited file: the fragment shown, the current text, the saved snapshot and the
// comparison of the two, and the cards that cite the fragment or the file.

import { ChevronLeft, ChevronRight, ExternalLink, RefreshCw } from "lucide-react";
import { useState } from "react";
import { commands, type StoredProject } from "../../api";
import { useLanguage } from "../../i18n";
import { differsFromSnapshot } from "../../state/excerptCompare";
import { stepLabel } from "../../state/mapGraph";
import { DropdownSelect } from "../../ui/DropdownSelect";
import { IconButton } from "../../ui/IconButton";
import { Spinner } from "../../ui/Spinner";
import { CardIcon } from "../cards/icons";
import { useShell } from "../shell/context";
import { citationKey, type CatalogEntry, type FileCitation, type Fragment } from "./catalog";
import { Comparison } from "./Comparison";
import { CopyButton, lineCaption, ReferenceButton } from "./DetailParts";
import type { ReadCache } from "./readCache";
import { readAhead, useExcerpt } from "./useExcerpt";
import { attachedFolder, type FileEntry, type ReviewMark, type Tab, type ViewState } from "./viewState";

// What the workspace hands the detail of any entry.
export interface EntryPaneProps {
  stored: StoredProject;
  visible: CatalogEntry[];
  state: ViewState;
  update: (patch: Partial<ViewState>) => void;
  stale: Set<string>;
  cache: ReadCache;
  activeCard: string | null;
  openCard: (id: string, mark?: ReviewMark) => void;
}

interface FileDetailProps extends EntryPaneProps {
  entry: FileEntry;
  frags: Fragment[];
  fragment: Fragment;
  citation: FileCitation;
  chooseFragment: (f: Fragment | undefined) => void;
}

// One file entry: its fragments, the current text beside the snapshot and their comparison, and
// the cards that cite it.
export function FileDetail({ stored, entry, visible, state, update, stale, cache, activeCard, openCard, frags, fragment, citation, chooseFragment }: FileDetailProps) {
  const { t } = useLanguage();
  const shell = useShell();
  const projectId = stored.project.projectId;
  const withExcerpt = fragment.citations.filter((c) => c.source.excerpt != null);
  const snapshotCitation = citation.source.excerpt != null ? citation : (withExcerpt.find((c) => c.card.id === activeCard) ?? withExcerpt[0]);
  const snapshotText = snapshotCitation?.source.excerpt ?? null;
  const snapshotSource = snapshotCitation?.source ?? citation.source;
  const folderPath = attachedFolder(stored, entry.folderId);
  const attached = folderPath !== null;
  const [referenceScope, setReferenceScope] = useState<"fragment" | "file">("fragment");

  const target = { cardId: citation.card.id, index: citation.index };
  const { cached, view, loading, read } = useExcerpt(cache, target, attached, () => readAhead(stored, entry, visible, frags, fragment, activeCard));

  const current = view && !view.historical ? view : undefined;
  const showTabs = attached && snapshotText != null;
  const tab: Tab = showTabs ? (state.tab ?? "current") : "current";
  const differs = !!current && snapshotText != null && differsFromSnapshot(snapshotSource, snapshotText, current.source, current.content);
  const wrap = state.wrap !== false;

  const shownText = tab === "snapshot" ? snapshotText : (view?.content ?? snapshotText);
  const shownSource = tab === "snapshot" ? snapshotSource : (view?.source ?? snapshotSource);
  const shownHistorical = tab !== "snapshot" && (!view || view.historical);

  const openLine = (line?: number) =>
    commands
      .openSource(projectId, citation.card.id, citation.index, line)
      .then((r) => {
        if (!r.atLine && r.line != null) shell.showNotice(t("fileOpened", r.line));
      })
      .catch(shell.showFailure);

  // Citing cards with their own snapshot, to pick whose snapshot is compared.
  const snapshotOwners = [...new Map(withExcerpt.map((c) => [c.source.excerpt, c])).values()];
  const fileCards = [...new Map(entry.citations.map((c) => [c.card.id, c.card])).values()];
  const fragmentCards = [...new Map(fragment.citations.map((c) => [c.card.id, c.card])).values()];

  return (
    <>
      {attached && (
        <div className="sources-actions">
          <button type="button" className="button" onClick={() => void openLine(citation.source.startLine ?? undefined)}>
            <ExternalLink size={16} aria-hidden />
            {t("sourcesEditorOpen")}
          </button>
        </div>
      )}
      {frags.length > 1 && (
        <div className="sources-fragments" role="group" aria-label={t("sourcesFragment")}>
          <IconButton label={t("sourcesPrevFragment")} tooltip={`${t("sourcesPrevFragment")} (Alt+←)`} disabled={frags.indexOf(fragment) === 0} onClick={() => chooseFragment(frags[frags.indexOf(fragment) - 1])}>
            <ChevronLeft size={16} aria-hidden />
          </IconButton>
          <DropdownSelect
            label={t("sourcesFragment")}
            value={fragment.key}
            searchable={frags.length > 10}
            options={frags.map((f) => ({ value: f.key, label: lineCaption(t, f.source.startLine, f.source.endLine) }))}
            onChange={(key) => chooseFragment(frags.find((f) => f.key === key))}
          />
          <IconButton label={t("sourcesNextFragment")} tooltip={`${t("sourcesNextFragment")} (Alt+→)`} disabled={frags.indexOf(fragment) >= frags.length - 1} onClick={() => chooseFragment(frags[frags.indexOf(fragment) + 1])}>
            <ChevronRight size={16} aria-hidden />
          </IconButton>
          <span className="sources-position">
            {frags.indexOf(fragment) + 1} / {frags.length}
          </span>
        </div>
      )}
      {attached && snapshotOwners.length > 1 && (
        <DropdownSelect
          className="sources-snapshot-card"
          label={t("sourcesSnapshotCard")}
          value={citationKey(snapshotCitation ?? citation)}
          options={snapshotOwners.map((c) => ({ value: citationKey(c), label: stepLabel(c.card), icon: <CardIcon icon={c.card.layerIcon} /> }))}
          onChange={(key) => update({ entryKey: entry.key, fragmentKey: fragment.key, citationKey: key })}
        />
      )}
      {showTabs && (
        <div className="segmented sources-tabs" role="tablist" aria-label={t("sourcesVersions")}>
          {(["current", "snapshot", "changes"] as const).map((k) => (
            <button
              key={k}
              type="button"
              role="tab"
              aria-selected={tab === k}
              aria-description={k === "changes" && differs ? t("sourcesDifferenceFound") : undefined}
              data-tab={k}
              onClick={() => update({ tab: k === "current" ? undefined : k })}
            >
              {t(k === "current" ? "sourcesCurrentVersion" : k === "snapshot" ? "snapshot" : "sourcesChanges")}
              {k === "changes" && differs && <span className="sources-dot" aria-hidden />}
            </button>
          ))}
        </div>
      )}
      <div className="sources-excerpt-bar">
        <span className="sources-caption">
          {tab === "changes" ? t("sourcesSnapshotComparison") : lineCaption(t, shownSource.startLine, shownSource.endLine)}
          {tab !== "changes" && shownHistorical && shownText != null && <span className="badge">{t("snapshot")}</span>}
        </span>
        {loading && <span className="visually-hidden" role="status">{t("sourcesCodeLoading")}</span>}
        {attached && !cached?.error && (
          <IconButton label={t("sourcesReloadFile")} onClick={() => read(true)}>
            <RefreshCw size={15} aria-hidden className={loading ? "spinning" : undefined} />
          </IconButton>
        )}
        {shownText != null && (tab !== "changes" || current) && (
          <label className="sources-wrap">
            <input type="checkbox" checked={wrap} onChange={(e) => update({ wrap: e.target.checked ? undefined : false })} />
            {t("sourcesWrap")}
          </label>
        )}
        {shownText != null && tab !== "changes" && <CopyButton label="sourcesCopyCode" text={shownText} />}
      </div>
      {cached?.error && (
        <div className="sources-message" role="alert">
          <p>{tab === "changes" ? t("sourcesComparisonUnavailable") : snapshotText != null ? t("sourcesSavedExcerpt") : cached.error}</p>
          <button type="button" className="button" onClick={() => read(true)}>
            {t("retry")}
          </button>
        </div>
      )}
      {!attached && (
        <div className="sources-message">
          <p>{t(snapshotText == null ? "sourcesMissingSnapshot" : "sourcesBindForComparison")}</p>
          <button type="button" className="button" onClick={() => shell.openOverlay({ kind: "bind" })}>
            {t("linkProjectFolder")}
          </button>
        </div>
      )}
      <div className={`sources-body${wrap ? " sources-wrapped" : ""}`}>
        {tab === "changes" ? (
          current && snapshotText != null ? (
            <Comparison
              stored={stored}
              folderPath={folderPath}
              fragment={fragment}
              snapshot={snapshotSource}
              snapshotText={snapshotText}
              current={current}
              state={state}
              update={update}
              openCard={openCard}
              onOpenLine={attached ? (line) => void openLine(line) : undefined}
            />
          ) : loading ? (
            <Spinner label={t("sourcesCodeLoading")} />
          ) : null
        ) : shownText == null ? (
          loading ? <Spinner label={t("sourcesCodeLoading")} /> : null
        ) : shownText === "" ? (
          <p className="sources-message">{t("sourcesEmptyExcerpt")}</p>
        ) : (
          <div className="sources-code" role="region" tabIndex={0} aria-label={t("sourcesCode")}>
            {shownText.replace(/\r\n/g, "\n").split("\n").map((line, i) => (
              <div key={i} className="sources-code-line">
                <span className="diff-number">{(shownSource.startLine ?? 1) + i}</span>
                <code>{line === "" ? " " : line}</code>
              </div>
            ))}
          </div>
        )}
      </div>
      <section className="sources-references" aria-label={t("sourcesReferences")}>
        <h4>
          {t("sourcesReferences")} <span className="count">{(referenceScope === "file" ? fileCards : fragmentCards).length}</span>
        </h4>
        {frags.length > 1 && (
          <div className="segmented" role="group" aria-label={t("sourcesReferenceScope")}>
            {(["fragment", "file"] as const).map((s) => (
              <button key={s} type="button" aria-pressed={referenceScope === s} onClick={() => setReferenceScope(s)}>
                {t(s === "fragment" ? "sourcesFragment" : "sourcesFile")}
              </button>
            ))}
          </div>
        )}
        <ul>
          {(referenceScope === "file" ? fileCards : fragmentCards).map((card) => (
            <li key={card.id}>
              <ReferenceButton
                card={card}
                note={
                  referenceScope === "file"
                    ? [...new Set(entry.citations.filter((c) => c.card.id === card.id).map((c) => lineCaption(t, c.source.startLine, c.source.endLine)))].join(" · ")
                    : undefined
                }
                current={card.id === activeCard}
                stale={stale.has(card.id)}
                onOpen={() => openCard(card.id)}
              />
            </li>
          ))}
        </ul>
      </section>
    </>
  );
}
