// The project's change history: a filterable timeline of change groups and, for the chosen
// group, the before and after versions of each card it changed.

import { Bot, ChevronLeft, ChevronRight, Download, Pencil, RefreshCw, Search, X } from "lucide-react";
import { useDeferredValue, useEffect, useMemo, useRef, useState } from "react";
import type { CardChange, ChangeKind, HistoryItem, StoredProject } from "../../api";
import { failureText, useLanguage, type TextKey } from "../../i18n";
import { authorKey, groupHistory, groupMatches, type ChangeGroup } from "../../state/historyGroups";
import { DropdownSelect } from "../../ui/DropdownSelect";
import { Spinner } from "../../ui/Spinner";
import { IconButton } from "../../ui/IconButton";
import { CardIcon } from "../cards/icons";
import { stepLabel } from "../../state/mapGraph";
import { CardChangeView } from "./CardChangeView";
import { Timeline } from "./Timeline";
import { cachedHistory, cardChange, cardNames, readHistory } from "./history";
import "./history.css";

type Scope = "project" | "selection" | "card";

const KIND_NAMES: Record<ChangeKind, TextKey> = { manual: "historyManual", assistant: "historyAssistant", import: "historyImport", sync: "historySynced" };
const KIND_ICONS: Record<ChangeKind, typeof Pencil> = { manual: Pencil, assistant: Bot, import: Download, sync: RefreshCw };

export interface HistoryDialogProps {
  stored: StoredProject;
  cardId?: string;
  cardIds?: string[];
  activeCardId?: string | null;
  onTitle?: (key: TextKey) => void;
}

type Loaded = { state: "loading" } | { state: "empty" } | { state: "error"; error: string } | { state: "change"; change: CardChange };

export default function ProjectHistoryDialog({ stored, cardId, cardIds, activeCardId, onTitle }: HistoryDialogProps) {
  const { t, language } = useLanguage();
  const projectId = stored.project.projectId;
  const [items, setItems] = useState<HistoryItem[] | undefined>(() => cachedHistory(stored));
  const [error, setError] = useState<string | null>(null);
  const [scope, setScope] = useState<Scope>(cardId ? "card" : cardIds?.length ? "selection" : "project");
  // The card the detail's "card history" button scoped to, ahead of the given or active card.
  const [scopedCard, setScopedCard] = useState<string | undefined>();
  const knownCard = scopedCard ?? cardId ?? activeCardId ?? undefined;
  const [author, setAuthor] = useState("");
  const [kind, setKind] = useState<ChangeKind | "">("");
  const [query, setQuery] = useState("");
  // The match follows typing with a lag, so typing stays quick in a long history.
  const matched = useDeferredValue(query);
  const searchField = useRef<HTMLInputElement>(null);
  const [chosenId, setChosenId] = useState<string | null>(null);
  const [cardIndex, setCardIndex] = useState(0);
  const detail = useRef<HTMLDivElement>(null);

  const load = (force: boolean) => {
    setError(null);
    readHistory(stored, force).then(setItems, (e) => setError(failureText(e)));
  };
  useEffect(() => load(false), [stored]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    const keys = (e: globalThis.KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === "f" && searchField.current) {
        e.preventDefault();
        searchField.current.focus();
        searchField.current.select();
      }
    };
    window.addEventListener("keydown", keys);
    return () => window.removeEventListener("keydown", keys);
  }, []);

  const names = useMemo(() => cardNames(stored.project.cards, stepLabel), [stored.project.cards]);
  const name = (id: string) => names.get(id) ?? t("historyMissingCard", id);
  const layerIcons = useMemo(() => new Map(stored.project.cards.map((c) => [c.id, c.layerIcon])), [stored.project.cards]);
  const groups = useMemo(() => groupHistory(items ?? []), [items]);
  const inScope = groups.filter((g) =>
    scope === "card" ? g.cardIds.includes(knownCard!) : scope === "selection" ? g.cardIds.some((id) => cardIds!.includes(id)) : true,
  );
  const authorName = (item: HistoryItem) => {
    const key = authorKey(item);
    return key === "local" ? t("historyLocalAuthor") : key === "unknown" ? t("historyUnknownAuthor") : item.author!.name;
  };
  const authors = [...new Map(inScope.map((g) => [authorKey(g.entries[0]), authorName(g.entries[0])])).entries()];
  const kinds = [...new Set(inScope.map((g) => g.entries[0].kind))];
  const listed = inScope.filter(
    (g) =>
      (!author || authorKey(g.entries[0]) === author) &&
      (!kind || g.entries[0].kind === kind) &&
      groupMatches(matched, [authorName(g.entries[0]), t(KIND_NAMES[g.entries[0].kind]), ...g.cardIds.map(name)].join(" ")),
  );
  const chosen = listed.find((g) => g.id === chosenId) ?? listed[0];
  const position = chosen ? listed.indexOf(chosen) : -1;

  const shownCards = useMemo(() => {
    if (!chosen) return [];
    if (scope === "card") return [knownCard!];
    if (scope === "selection") return chosen.cardIds.filter((id) => cardIds!.includes(id));
    const order = stored.project.cards.map((c) => c.id);
    return [...order.filter((id) => chosen.cardIds.includes(id)), ...chosen.cardIds.filter((id) => !order.includes(id))];
  }, [chosen, scope, knownCard, cardIds, stored.project.cards]);
  const shownCard = shownCards[Math.min(cardIndex, shownCards.length - 1)];

  const titleKey: TextKey = scope === "card" ? "historyCardTitle" : scope === "selection" ? "historySelectionTitle" : "historyProjectTitle";
  useEffect(() => onTitle?.(titleKey), [titleKey, onTitle]);

  // The card changes of this dialog: at most 12, failed ones not kept.
  const cache = useRef(new Map<string, Promise<CardChange | null>>());
  const [loaded, setLoaded] = useState<Loaded>({ state: "loading" });
  const [attempt, setAttempt] = useState(0);
  const fetchChange = (group: ChangeGroup, id: string) => {
    const key = JSON.stringify([group.id, id]);
    const map = cache.current;
    let pending = map.get(key);
    if (pending) map.delete(key);
    else {
      pending = cardChange(projectId, group, id);
      pending.catch(() => map.delete(key));
    }
    map.set(key, pending);
    while (map.size > 12) map.delete(map.keys().next().value as string);
    return pending;
  };
  useEffect(() => {
    cache.current.clear();
  }, [items]);
  useEffect(() => {
    if (!chosen || !shownCard) return;
    let live = true;
    setLoaded({ state: "loading" });
    fetchChange(chosen, shownCard).then(
      (change) => live && setLoaded(change ? { state: "change", change } : { state: "empty" }),
      (e) => live && setLoaded({ state: "error", error: failureText(e) }),
    );
    detail.current?.scrollTo?.({ top: 0 });
    const neighbours = setTimeout(() => {
      if (scope === "card") {
        for (const g of [listed[position + 1], listed[position - 1]]) if (g) void fetchChange(g, shownCard).catch(() => {});
      } else for (const id of [shownCards[cardIndex + 1], shownCards[cardIndex - 1]]) if (id) void fetchChange(chosen, id).catch(() => {});
    }, 40);
    return () => {
      live = false;
      clearTimeout(neighbours);
    };
  }, [chosen?.id, shownCard, attempt]); // eslint-disable-line react-hooks/exhaustive-deps

  const choose = (g: ChangeGroup | undefined) => {
    if (!g) return;
    setChosenId(g.id);
    setCardIndex(0);
  };
  // The stepper's buttons: at the oldest or newest group the disabled button would drop the
  // focus, so it goes to the detail.
  const step = (to: number) => {
    choose(listed[to]);
    if (to <= 0 || to >= listed.length - 1) detail.current?.focus({ preventScroll: true });
  };
  const time = new Intl.DateTimeFormat(language, { dateStyle: "medium", timeStyle: "short" });

  const onKeyDown = (e: React.KeyboardEvent) => {
    const target = e.target as HTMLElement;
    if (e.shiftKey || e.nativeEvent.isComposing || target.closest("input, textarea, select, [role=combobox], .dropdown-popup")) return;
    if (e.altKey && (e.key === "ArrowUp" || e.key === "ArrowDown")) {
      e.preventDefault();
      choose(listed[position + (e.key === "ArrowUp" ? 1 : -1)]);
    } else if (!e.altKey && (e.key === "ArrowLeft" || e.key === "ArrowRight")) {
      const step = e.key === "ArrowLeft" ? -1 : 1;
      if (scope === "card") choose(listed[position - step]);
      else setCardIndex((i) => Math.max(0, Math.min(shownCards.length - 1, i + step)));
    }
  };

  const empty: TextKey =
    query || kind ? "historyEmptyFilter" : author ? "historyEmptyAuthor" : scope === "card" ? "historyEmptyCard" : scope === "selection" ? "historyEmptySelection" : "historyEmptyProject";

  return (
    <div className="history-dialog" onKeyDown={onKeyDown} data-scope={scope}>
      {(knownCard || cardIds?.length) && (
        <div className="segmented" role="group" aria-label={t("historyTimeline")}>
          <button type="button" aria-pressed={scope === "project"} onClick={() => setScope("project")}>
            {t("historyAllCards")}
          </button>
          {cardIds?.length ? (
            <button type="button" aria-pressed={scope === "selection"} onClick={() => setScope("selection")}>
              {t("mapSelectedCards")}
            </button>
          ) : null}
          {knownCard && (
            <button type="button" aria-pressed={scope === "card"} title={name(knownCard)} onClick={() => setScope("card")}>
              {t("historyCurrentCard")}
            </button>
          )}
        </div>
      )}
      <div className="history-filters">
        {(authors.length > 1 || author) && (
          <DropdownSelect
            label={t("historyAuthor")}
            value={author}
            searchable={authors.length > 10}
            options={[
              { value: "", label: t("historyAllAuthors") },
              ...authors.map(([key, label]) => ({ value: key, label })),
              ...(author && !authors.some(([k]) => k === author) ? [{ value: author, label: t("historySelectedAuthor") }] : []),
            ]}
            onChange={setAuthor}
          />
        )}
        {(kinds.length > 1 || kind) && (
          <DropdownSelect
            className="history-kind-choice"
            label={t("historyChangeKind")}
            value={kind}
            options={[
              { value: "", label: t("historyAllKinds") },
              ...kinds.map((k) => {
                const Icon = KIND_ICONS[k];
                return { value: k, label: t(KIND_NAMES[k]), icon: <Icon size={16} /> };
              }),
            ]}
            onChange={(v) => setKind(v as ChangeKind | "")}
          />
        )}
        {(inScope.length >= 12 || query) && (
          <div className="sources-search history-search">
            <Search size={15} aria-hidden />
            <input ref={searchField} type="search" value={query} maxLength={120} aria-label={t("historySearch")} placeholder={t("historySearchHint")} onChange={(e) => setQuery(e.target.value)} />
            {query && (
              <IconButton label={t("historyClearSearch")} onClick={() => setQuery("")}>
                <X size={15} aria-hidden />
              </IconButton>
            )}
          </div>
        )}
      </div>
      {error && items && (
        <p className="history-note history-warning" title={error}>
          {t("historyRefreshFailed")}{" "}
          <button type="button" className="button button-quiet" onClick={() => load(true)}>
            {t("retry")}
          </button>
        </p>
      )}
      {!items && !error ? (
        <Spinner label={t("historyLoading")} />
      ) : !listed.length ? (
        <div className="history-empty">
          <p>{error && !items ? error : t(empty)}</p>
          {error && !items && (
            <button type="button" className="button" onClick={() => load(true)}>
              {t("retry")}
            </button>
          )}
        </div>
      ) : (
        <div className="history-layout">
          <Timeline
            groups={listed}
            chosen={chosen}
            onChoose={choose}
            rowText={(g) => `${t(KIND_NAMES[g.entries[0].kind])} · ${authorName(g.entries[0])} · ${time.format(g.entries[0].at)}`}
            renderRow={(g) => {
              const newest = g.entries[0];
              const Icon = KIND_ICONS[newest.kind];
              return (
                <>
                  <Icon size={16} aria-hidden />
                  <span className="history-row-text">
                    <span className="history-row-kind">
                      {t(KIND_NAMES[newest.kind])}
                      {g.entries.length > 1 && <span className="history-row-merged">{t("historyMerged", g.entries.length)}</span>}
                    </span>
                    <span className="history-row-meta">{authorName(newest)}</span>
                    <span className="history-row-meta">{time.format(newest.at)}</span>
                  </span>
                </>
              );
            }}
          />
          <div className="history-detail" ref={detail} role="region" aria-label={t("historyChanges")} tabIndex={-1}>
            <div className="history-stepper">
              <IconButton label={t("historyOlder")} disabled={position >= listed.length - 1} onClick={() => step(position + 1)}>
                <ChevronLeft size={16} aria-hidden />
              </IconButton>
              <span>{t("historyChangePosition", listed.length - position, listed.length)}</span>
              <IconButton label={t("historyNewer")} disabled={position <= 0} onClick={() => step(position - 1)}>
                <ChevronRight size={16} aria-hidden />
              </IconButton>
            </div>
            {scope !== "card" && shownCard && (
              <div className="history-cards">
                <button
                  type="button"
                  className="button button-quiet"
                  onClick={() => {
                    setScopedCard(shownCard);
                    setScope("card");
                  }}
                  disabled={!names.has(shownCard)}
                >
                  {t("historyCardTitle")}
                </button>
                {shownCards.length > 1 && (
                  <>
                    <IconButton label={t("previousCard")} disabled={cardIndex === 0} onClick={() => setCardIndex(cardIndex - 1)}>
                      <ChevronLeft size={16} aria-hidden />
                    </IconButton>
                    <span>{t("reviewProgress", cardIndex + 1, shownCards.length)}</span>
                    <IconButton label={t("nextCard")} disabled={cardIndex >= shownCards.length - 1} onClick={() => setCardIndex(cardIndex + 1)}>
                      <ChevronRight size={16} aria-hidden />
                    </IconButton>
                    <DropdownSelect
                      className="history-cards-choice"
                      label={t("historyChangedCards")}
                      value={String(Math.min(cardIndex, shownCards.length - 1))}
                      searchable={shownCards.length > 10}
                      options={shownCards.map((id, i) => ({ value: String(i), label: name(id), icon: <CardIcon icon={layerIcons.get(id)} /> }))}
                      onChange={(v) => setCardIndex(Number(v))}
                    />
                  </>
                )}
              </div>
            )}
            {loaded.state === "loading" && <Spinner label={t("historyLoading")} />}
            {loaded.state === "empty" && <p className="history-note">{t("historyEmptyCard")}</p>}
            {loaded.state === "error" && (
              <p className="history-note history-warning" role="alert">
                {loaded.error}{" "}
                <button type="button" className="button button-quiet" onClick={() => setAttempt((n) => n + 1)}>
                  {t("retry")}
                </button>
              </p>
            )}
            {loaded.state === "change" && <CardChangeView key={`${chosen?.id}:${shownCard}`} change={loaded.change} names={names} />}
          </div>
        </div>
      )}
    </div>
  );
}
