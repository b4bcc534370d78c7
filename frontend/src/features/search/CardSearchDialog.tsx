// The card search dialog: a field, the ranked results with their snippets, the limit that
// grows by 24, the keys to move through the list, and the canvas selection changed from the
// results (the scope of the selected cards, a select button and a branch button per result).

import { useDeferredValue, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { Check, GitBranch, X } from "lucide-react";
import type { Card } from "../../api";
import { useLanguage } from "../../i18n";
import { SEARCH_PAGE, searchCards, searchEntries } from "../../state/cardSearch";
import { Modal } from "../../ui/Modal";
import { IconButton } from "../../ui/IconButton";
import { CardIcon } from "../cards/icons";

export interface CardSearchDialogProps {
  cards: readonly Card[];
  recent: readonly string[];
  // The source of a connection being drawn: left out, and a chosen card becomes its target.
  excluded?: string | null;
  // The selected cards; toggling and branches are given only outside choosing a target.
  selected?: readonly string[];
  onToggle?: (id: string) => void;
  onBranch?: (id: string, add: boolean) => void;
  hasBranch?: (id: string) => boolean;
  onOpen: (id: string) => void;
  onClose: () => void;
}

const NO_IDS: readonly string[] = [];

export function CardSearchDialog({ cards, recent: allRecent, excluded = null, selected = NO_IDS, onToggle, onBranch, hasBranch, onOpen, onClose }: CardSearchDialogProps) {
  const { t, cards: count } = useLanguage();
  const [query, setQuery] = useState("");
  const [limit, setLimit] = useState(SEARCH_PAGE);
  const [scope, setScope] = useState<"all" | "selected">("all");
  const deferred = useDeferredValue(query);
  const lagging = deferred !== query;
  const scoped = !!onToggle && selected.length > 0;
  const inSelected = scoped && scope === "selected";
  const chosen = useMemo(() => new Set(selected), [selected]);
  const recent = inSelected ? NO_IDS : allRecent;
  const entries = useMemo(
    () => searchEntries(cards.filter((c) => c.id !== excluded && (!inSelected || chosen.has(c.id)))),
    [cards, excluded, inSelected, chosen],
  );
  const outcome = useMemo(() => searchCards(entries, deferred, limit, recent), [entries, deferred, limit, recent]);
  const list = useRef<HTMLUListElement>(null);
  const field = useRef<HTMLInputElement>(null);
  const trimmed = deferred.trim();
  const caption =
    trimmed !== "" && outcome.total === 0
      ? t("mapNoCardResults")
      : trimmed === "" && recent.some((id) => id !== excluded && entries.some((e) => e.card.id === id))
        ? t("mapRecentCardsFirst", count(outcome.total))
        : count(outcome.total);

  const open = (id: string) => {
    onOpen(id);
    onClose();
  };
  // A Shift-click on a result toggles it, when toggling is possible.
  const click = (e: MouseEvent, id: string) => {
    if (e.shiftKey && onToggle) onToggle(id);
    else open(id);
  };
  const pickScope = (next: "all" | "selected") => {
    setScope(next);
    setLimit(SEARCH_PAGE);
  };
  const branchable = (id: string) => !!onBranch && !!hasBranch?.(id);
  // Enter opens the card; with Alt it selects the card's branch (with Shift as well: adds it),
  // with Shift alone it toggles the card.
  const enter = (e: KeyboardEvent, id: string) => {
    e.preventDefault();
    if (e.altKey) {
      if (branchable(id)) onBranch!(id, e.shiftKey);
    } else if (e.shiftKey) onToggle?.(id);
    else open(id);
  };
  const results = () => Array.from(list.current?.querySelectorAll<HTMLButtonElement>(".search-result") ?? []);
  const fieldKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.ctrlKey || e.metaKey || e.nativeEvent.isComposing) return;
    if (e.key === "ArrowDown") {
      e.preventDefault();
      results()[0]?.focus();
    } else if (e.key === "Enter") {
      const first = (lagging ? searchCards(entries, query, limit, recent) : outcome).results[0];
      if (first) enter(e, first.entry.card.id);
      else e.preventDefault();
    }
  };
  const listKey = (e: KeyboardEvent<HTMLUListElement>) => {
    if (e.ctrlKey || e.metaKey || e.nativeEvent.isComposing) return;
    const all = results();
    const at = all.indexOf(document.activeElement as HTMLButtonElement);
    if (at < 0) return;
    const go = (i: number) => {
      e.preventDefault();
      if (i < 0) field.current?.focus();
      else all[Math.min(i, all.length - 1)]?.focus();
    };
    if (e.key === "Enter" && (e.altKey || e.shiftKey)) enter(e, all[at].dataset.card!);
    else if (e.key === "ArrowDown") go(at + 1);
    else if (e.key === "ArrowUp") go(at - 1);
    else if (e.key === "Home") go(0);
    else if (e.key === "End") go(all.length - 1);
  };

  return (
    <Modal title={t(excluded ? "diagramFindTarget" : "mapFindCard")} onClose={onClose} className="card-search">
      <div className="search-field">
        <input
          ref={field}
          type="search"
          autoFocus
          maxLength={200}
          aria-label={t("mapFindCard")}
          placeholder={t("mapSearchPlaceholder")}
          value={query}
          onChange={(e) => {
            setQuery(e.target.value);
            setLimit(SEARCH_PAGE);
          }}
          onKeyDown={fieldKey}
        />
        {query !== "" && (
          <IconButton label={t("mapClearCardSearch")} onClick={() => setQuery("")}>
            <X size={16} aria-hidden />
          </IconButton>
        )}
      </div>
      {scoped && (
        <div className="segmented search-scope" role="group" aria-label={t("mapCardSearchScope")}>
          <button type="button" aria-pressed={!inSelected} onClick={() => pickScope("all")}>
            {t("mapSearchAllCards")}
          </button>
          <button type="button" aria-pressed={inSelected} onClick={() => pickScope("selected")}>
            {t("mapSelectedCards")} <span className="search-scope-count">{selected.length}</span>
          </button>
        </div>
      )}
      <p className="search-caption" role="status">
        {caption}
      </p>
      <ul className="search-results" ref={list} aria-busy={lagging} onKeyDown={listKey} aria-label={t("mapFindCard")}>
        {outcome.results.map(({ entry, snippet }) => (
          <li key={entry.card.id} className="search-row">
            <button type="button" className="search-result" data-card={entry.card.id} disabled={lagging} onClick={(e) => click(e, entry.card.id)}>
              <CardIcon icon={entry.card.layerIcon} size={18} />
              <span className="search-result-text">
                <span className="search-result-label">{entry.label}</span>
                {snippet && <span className="search-result-snippet">{snippet}</span>}
              </span>
            </button>
            {branchable(entry.card.id) && (
              <IconButton
                label={t("mapSelectNamedBranch", entry.label)}
                className="search-branch"
                disabled={lagging}
                onClick={(e) => onBranch!(entry.card.id, e.shiftKey)}
              >
                <GitBranch size={16} aria-hidden />
              </IconButton>
            )}
            {onToggle && (
              <IconButton
                label={t(chosen.has(entry.card.id) ? "mapRemoveSelected" : "mapAddSelected", entry.label)}
                className="search-select"
                aria-pressed={chosen.has(entry.card.id)}
                disabled={lagging}
                onClick={() => onToggle(entry.card.id)}
              >
                <Check size={16} aria-hidden />
              </IconButton>
            )}
          </li>
        ))}
      </ul>
      {outcome.total > outcome.results.length && (
        <button type="button" className="button button-quiet search-more" onClick={() => setLimit((l) => l + SEARCH_PAGE)}>
          {t("mapMoreCardResults")}
        </button>
      )}
    </Modal>
  );
}
