// The card search dialog: a field, the ranked results with their snippets, the limit that
// grows by 24, and the keys to move through the list.

import { useDeferredValue, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { X } from "lucide-react";
import type { Card } from "../../api";
import { useLanguage } from "../../i18n";
import { SEARCH_PAGE, searchCards, searchEntries } from "../../state/cardSearch";
import { Modal } from "../../ui/Modal";
import { CardIcon } from "../cards/icons";

export interface CardSearchDialogProps {
  cards: readonly Card[];
  recent: readonly string[];
  excluded?: string | null;
  onOpen: (id: string) => void;
  onClose: () => void;
}

export function CardSearchDialog({ cards, recent, excluded = null, onOpen, onClose }: CardSearchDialogProps) {
  const { t, cards: count } = useLanguage();
  const [query, setQuery] = useState("");
  const [limit, setLimit] = useState(SEARCH_PAGE);
  const deferred = useDeferredValue(query);
  const lagging = deferred !== query;
  const entries = useMemo(() => searchEntries(cards.filter((c) => c.id !== excluded)), [cards, excluded]);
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
  const results = () => Array.from(list.current?.querySelectorAll<HTMLButtonElement>(".search-result") ?? []);
  const fieldKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.ctrlKey || e.metaKey || e.nativeEvent.isComposing) return;
    if (e.key === "ArrowDown") {
      e.preventDefault();
      results()[0]?.focus();
    } else if (e.key === "Enter" && !e.shiftKey && !e.altKey) {
      e.preventDefault();
      const first = (lagging ? searchCards(entries, query, limit, recent) : outcome).results[0];
      if (first) open(first.entry.card.id);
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
    if (e.key === "ArrowDown") go(at + 1);
    else if (e.key === "ArrowUp") go(at - 1);
    else if (e.key === "Home") go(0);
    else if (e.key === "End") go(all.length - 1);
  };

  return (
    <Modal title={t("mapFindCard")} onClose={onClose} className="card-search">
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
          <button type="button" className="icon-button" aria-label={t("mapClearCardSearch")} title={t("mapClearCardSearch")} onClick={() => setQuery("")}>
            <X size={16} aria-hidden />
          </button>
        )}
      </div>
      <p className="search-caption" role="status">
        {caption}
      </p>
      <ul className="search-results" ref={list} aria-busy={lagging} onKeyDown={listKey} aria-label={t("mapFindCard")}>
        {outcome.results.map(({ entry, snippet }) => (
          <li key={entry.card.id}>
            <button type="button" className="search-result" data-card={entry.card.id} disabled={lagging} onClick={() => open(entry.card.id)}>
              <CardIcon icon={entry.card.layerIcon} size={18} />
              <span className="search-result-text">
                <span className="search-result-label">{entry.label}</span>
                {snippet && <span className="search-result-snippet">{snippet}</span>}
              </span>
            </button>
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
