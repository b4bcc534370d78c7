// The catalog pane: the search field, the kind buttons, the filter row and the list of entries
// (or what to do when nothing is left).

import { Search, TriangleAlert, X } from "lucide-react";
import type { RefObject } from "react";
import type { ProjectFolder } from "../../api";
import { useLanguage } from "../../i18n";
import { DropdownSelect } from "../../ui/DropdownSelect";
import { IconButton } from "../../ui/IconButton";
import type { CatalogEntry } from "./catalog";
import { CatalogList } from "./CatalogList";
import { catalogFacts, FILTERS_CLEARED, folderChosen, kindChosen, kindCount, reviewOnlyChosen, type CatalogView } from "./catalogView";
import type { ViewState } from "./viewState";

export interface CatalogPaneProps {
  catalog: CatalogEntry[];
  view: CatalogView;
  state: ViewState;
  update: (patch: Partial<ViewState>) => void;
  stale: Set<string>;
  folders: readonly ProjectFolder[];
  // The active card and its name, when the current-card filter can be offered.
  activeCard: string | null;
  activeLabel: string;
  search: RefObject<HTMLInputElement | null>;
  catalogScroll: RefObject<number | undefined>;
  openEntry: (e: CatalogEntry) => void;
  // A canvas selection restricts the catalog; the button above the search leaves it.
  restricted: boolean;
  onAll?: () => void;
}

export function CatalogPane(props: CatalogPaneProps) {
  const { catalog, view, state, update, stale, folders, activeCard, activeLabel, search, catalogScroll, openEntry, restricted, onAll } = props;
  const { t } = useLanguage();
  const { filtered, searched, visible, entry } = view;
  const { fileFolders, reviewCount, hasBoth } = catalogFacts(catalog, stale);

  return (
    <>
      {restricted && onAll && <AllButton onAll={onAll} />}
      <div className="sources-search">
        <Search size={16} aria-hidden className="sources-search-icon" />
        <input
          ref={search}
          type="search"
          value={state.query}
          maxLength={200}
          aria-label={t("sourcesFilter")}
          placeholder={t("sourcesFilter")}
          onChange={(e) => update({ query: e.target.value })}
          onKeyDown={(e) => {
            if (e.key === "Enter" && visible.length) openEntry(visible.find((v) => v.key === entry?.key) ?? visible[0]);
            if (e.key === "Escape" && state.query) {
              e.stopPropagation();
              update({ query: "" });
            }
            if (e.key === "ArrowDown") {
              e.preventDefault();
              e.currentTarget.closest(".sources-workspace")?.querySelector<HTMLElement>('.sources-entry[tabindex="0"], .sources-catalog[tabindex="0"]')?.focus();
            }
          }}
        />
        {state.query && (
          <IconButton label={t("sourcesClearSearch")} onClick={() => update({ query: "" })}>
            <X size={16} aria-hidden />
          </IconButton>
        )}
      </div>
      {hasBoth && (
        <div className="segmented sources-kinds" role="group" aria-label={t("sourcesType")}>
          {(["all", "file", "web"] as const).map((k) => (
            <button key={k} type="button" aria-pressed={state.kind === k} data-kind={k} onClick={() => update(kindChosen(k))}>
              {t(k === "all" ? "sourcesAll" : k === "file" ? "sourcesFiles" : "sourcesWeb")}
              <span className="count">{kindCount(searched, k)}</span>
            </button>
          ))}
        </div>
      )}
      {(fileFolders.length > 1 || state.folderId || (activeCard && !restricted) || reviewCount > 0 || state.reviewOnly) && (
        <div className="sources-filters">
          {(fileFolders.length > 1 || state.folderId) && (
            <DropdownSelect
              className="sources-folder"
              label={t("sourcesFolder")}
              value={state.folderId ?? ""}
              searchable={fileFolders.length > 8}
              options={[
                { value: "", label: t("sourcesAllFolders") },
                ...fileFolders.map((id) => {
                  const folder = folders.find((f) => f.id === id);
                  return { value: id, label: folder ? `${folder.name} — ${folder.path}` : id };
                }),
              ]}
              onChange={(value) => {
                catalogScroll.current = 0;
                update(folderChosen(value, state));
              }}
            />
          )}
          {activeCard && !restricted && (
            <label className="sources-check" title={activeLabel}>
              <input type="checkbox" checked={!!state.onlyCard} onChange={(e) => update({ onlyCard: e.target.checked || undefined })} />
              {t("sourcesOnlyCurrentCard")}
            </label>
          )}
          {(reviewCount > 0 || state.reviewOnly) && (
            <label className="sources-check">
              <input type="checkbox" checked={!!state.reviewOnly} onChange={(e) => update(reviewOnlyChosen(e.target.checked))} />
              <TriangleAlert size={14} aria-hidden className="sources-warning" />
              {t("sourcesNeedsReview")}
              <span className="count">{reviewCount}</span>
            </label>
          )}
        </div>
      )}
      {visible.length === 0 ? (
        <div className="sources-no-results">
          <p>{t(state.reviewOnly || filtered.length ? "sourcesNoResults" : "sourcesNoCardResults")}</p>
          <button type="button" className="button" onClick={() => update(FILTERS_CLEARED)}>
            {t("sourcesReset")}
          </button>
        </div>
      ) : (
        <CatalogList
          visible={visible}
          active={entry}
          stale={stale}
          initialScroll={state.catalogScrollTop}
          onScrollTop={(top) => (catalogScroll.current = top)}
          resetKey={state.folderId ?? ""}
          onOpen={openEntry}
        />
      )}
    </>
  );
}

export function AllButton({ onAll }: { onAll: () => void }) {
  const { t } = useLanguage();
  return (
    <button type="button" className="button button-quiet sources-all" onClick={onAll}>
      {t("sourcesAll")}
    </button>
  );
}
