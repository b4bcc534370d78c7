// The sources panel's workspace: the catalog of cited files and web pages, one source's
// fragments, the saved snapshot beside the current file text, the comparison of the two and
// the review of the cards that a changed excerpt affects.
//
// This file composes the panes. The view state and how it is kept are in viewState.ts and
// useViewState.ts, the catalog's filters in catalogView.ts, the panes in CatalogPane.tsx and
// SourceDetail.tsx (a file's detail in FileDetail.tsx, its comparison and review in
// Comparison.tsx).

import { FolderOpen } from "lucide-react";
import { useEffect, useMemo, useRef } from "react";
import type { StoredProject } from "../../api";
import { useLanguage } from "../../i18n";
import { stepLabel } from "../../state/mapGraph";
import { useShell } from "../shell/context";
import { buildCatalog, type CatalogEntry } from "./catalog";
import { AllButton, CatalogPane } from "./CatalogPane";
import { catalogView, entryOpened } from "./catalogView";
import { ReadCache } from "./readCache";
import { SourceDetail } from "./SourceDetail";
import { useViewState } from "./useViewState";
import { selectionKeyOf, type ReviewMark, type SourceTarget } from "./viewState";
import "./sources.css";

export type { SourceTarget } from "./viewState";

export interface SourceWorkspaceProps {
  project: StoredProject;
  // The canvas selection the panel is restricted to.
  cardIds?: string[] | null;
  activeCardId?: string | null;
  onOpenCard?: (cardId: string, mark?: ReviewMark) => void;
  onAll?: () => void;
  // A card's file source (by its position in the card's sources) or web link to open; `serial`
  // tells a new request from a repeated one.
  target?: SourceTarget | null;
}

export default function SourceWorkspace({ project: stored, cardIds, activeCardId, onOpenCard, onAll, target }: SourceWorkspaceProps) {
  const { t, language } = useLanguage();
  const shell = useShell();
  const project = stored.project;
  const projectId = project.projectId;
  const folders = useMemo(() => stored.folders ?? [], [stored.folders]);
  const selectionKey = selectionKeyOf(cardIds);
  const { state, update, catalogScroll, detailScroll, save } = useViewState(stored, selectionKey, target);
  const workspace = useRef<HTMLDivElement>(null);

  const stale = useMemo(() => new Set(stored.stale), [stored.stale]);
  const cards = useMemo(() => (cardIds ? project.cards.filter((c) => cardIds.includes(c.id)) : project.cards), [project.cards, cardIds]);
  const catalog = useMemo(() => buildCatalog(cards, folders, language), [cards, folders, language]);
  // Rebuilt whenever the project, its cards, folders or stale set change.
  const cache = useMemo(() => new ReadCache(projectId), [projectId, project.cards, folders, stored.stale]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => () => cache.close(), [cache]);

  const activeCard = activeCardId && project.cards.some((c) => c.id === activeCardId) ? activeCardId : null;
  const onlyCardId = state.onlyCard && activeCard && !cardIds ? activeCard : null;
  const view = useMemo(() => catalogView(catalog, state, stale, activeCard, onlyCardId), [catalog, state, stale, activeCard, onlyCardId]);
  const { visible, entry } = view;

  const openEntry = (e: CatalogEntry) => update(entryOpened(state, e));
  const openCard = (id: string, mark?: ReviewMark) => {
    if (shell.busy) return;
    save();
    onOpenCard?.(id, mark);
  };

  // The catalog's search field, reached with Ctrl or ⌘ and F from anywhere in the workspace.
  const search = useRef<HTMLInputElement>(null);
  const focusSearch = useRef(false);
  useEffect(() => {
    if (!focusSearch.current || state.detail) return;
    focusSearch.current = false;
    search.current?.focus();
    search.current?.select();
  });
  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.defaultPrevented || e.nativeEvent.isComposing) return;
    if ((e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && e.key.toLowerCase() === "f") {
      e.preventDefault();
      focusSearch.current = true;
      if (state.detail) update({ detail: false });
      else {
        search.current?.focus();
        search.current?.select();
      }
    }
  };

  if (catalog.length === 0)
    return (
      <div className="sources-workspace sources-empty" data-project={projectId}>
        <p>{t(cardIds ? "mapSelectionNoSources" : folders.length ? "sourcesEmpty" : "sourcesAddProjectFolders")}</p>
        {!cardIds && !folders.length && (
          <button type="button" className="button" onClick={() => shell.openOverlay({ kind: "bind" })}>
            <FolderOpen size={16} aria-hidden />
            {t("projectFolders")}
          </button>
        )}
        {cardIds && onAll && <AllButton onAll={onAll} />}
      </div>
    );

  if (state.detail && entry)
    return (
      <div className="sources-workspace" data-project={projectId} ref={workspace} onKeyDown={onKeyDown} onScroll={(e) => (detailScroll.current = e.currentTarget.scrollTop)}>
        <SourceDetail
          key={entry.key}
          stored={stored}
          entry={entry}
          visible={visible}
          state={state}
          update={update}
          stale={stale}
          cache={cache}
          activeCard={activeCard}
          openEntry={openEntry}
          openCard={openCard}
          workspace={workspace}
          restoreScroll={detailScroll}
        />
      </div>
    );

  return (
    <div className="sources-workspace sources-workspace-catalog" data-project={projectId} onKeyDown={onKeyDown}>
      <CatalogPane
        catalog={catalog}
        view={view}
        state={state}
        update={update}
        stale={stale}
        folders={folders}
        activeCard={activeCard}
        activeLabel={activeCard ? stepLabel(project.cards.find((c) => c.id === activeCard)!) : ""}
        search={search}
        catalogScroll={catalogScroll}
        openEntry={openEntry}
        restricted={!!cardIds}
        onAll={onAll}
      />
    </div>
  );
}
