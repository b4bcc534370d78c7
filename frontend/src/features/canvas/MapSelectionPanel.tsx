// The selection panel of the map footer: the count as a disclosure holding the selected cards
// (locate, deselect, a filter for long lists), and beside it what works on the selection:
// sources, history, the branch layout, connecting branches, a document, clearing.

import {
  AlignStartVertical,
  ArrowDown,
  ArrowRight,
  ClockFading,
  Columns2,
  FileCode2,
  FileText,
  Grid2x2,
  LayoutGrid,
  Layers,
  Link2,
  LocateFixed,
  Network,
  PanelsTopLeft,
  Route,
  Waypoints,
  X,
  type LucideIcon,
} from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import type { Card } from "../../api";
import { useLanguage } from "../../i18n";
import { PRESETS } from "../../state/layout/layout";

// The pictogram of each layout preset.
const PRESET_ICONS: Record<number, LucideIcon> = {
  1: Waypoints,
  2: Network,
  3: ArrowDown,
  4: ArrowRight,
  5: AlignStartVertical,
  6: Layers,
  7: Columns2,
  8: Route,
  9: PanelsTopLeft,
  10: Grid2x2,
};
import { stepLabel } from "../../state/mapGraph";
import type { Selection } from "./selection";

const PAGE = 48;

export interface MapSelectionPanelProps {
  cards: readonly Card[];
  selection: Selection;
  // The project may be edited and nothing runs.
  editable: boolean;
  onLocate: (id: string) => void;
  onDeselect: (id: string) => void;
  onSources: () => void;
  onHistory: () => void;
  onLayout?: (preset: number) => void;
  onConnectBranches?: () => void;
  onDocument: () => void;
  onClear: () => void;
}

export function MapSelectionPanel(props: MapSelectionPanelProps) {
  const { t, cards: countText } = useLanguage();
  const [open, setOpen] = useState(false);
  const [filter, setFilter] = useState("");
  const [limit, setLimit] = useState(PAGE);
  const [layoutOpen, setLayoutOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const summary = useRef<HTMLButtonElement>(null);
  const byId = useMemo(() => new Map(props.cards.map((c) => [c.id, c])), [props.cards]);
  const selected = props.selection.ids.map((id) => byId.get(id)).filter((c): c is Card => !!c);
  const query = filter.trim().toLowerCase();
  const matching = query ? selected.filter((c) => stepLabel(c).toLowerCase().includes(query) || c.id.toLowerCase().includes(query)) : selected;
  const oneBranch = props.selection.branchRoots.length === 1;

  // A press outside closes the disclosure and the layout list.
  useEffect(() => {
    if (!open && !layoutOpen) return;
    const press = (e: PointerEvent) => {
      if (!root.current?.contains(e.target as Node)) {
        setOpen(false);
        setLayoutOpen(false);
      }
    };
    document.addEventListener("pointerdown", press);
    return () => document.removeEventListener("pointerdown", press);
  }, [open, layoutOpen]);

  const quick = (
    <>
      <button type="button" className="icon-button" aria-label={t("modeSources")} title={t("modeSources")} onClick={props.onSources}>
        <FileCode2 size={15} aria-hidden />
      </button>
      <button type="button" className="icon-button" aria-label={t("mapSelectionHistory")} title={t("mapSelectionHistory")} onClick={props.onHistory}>
        <ClockFading size={15} aria-hidden />
      </button>
    </>
  );

  return (
    <div
      ref={root}
      className="map-selection-panel"
      role="group"
      aria-label={t("mapSelectedCards")}
      onKeyDown={(e) => {
        if (e.key !== "Escape" || (!open && !layoutOpen)) return;
        e.stopPropagation();
        setOpen(false);
        setLayoutOpen(false);
        summary.current?.focus();
      }}
    >
      <button ref={summary} type="button" className="button button-quiet map-selection-summary" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        {t("mapSelectionCount", countText(selected.length))}
      </button>
      {open && (
        <div className="map-selection-list" role="region" aria-label={t("mapSelectedCards")}>
          <div className="map-selection-quick">{quick}</div>
          {(selected.length > PAGE || filter !== "") && (
            <input
              className="map-selection-filter"
              type="search"
              maxLength={120}
              aria-label={t("mapFindSelected")}
              placeholder={t("mapFindSelected")}
              value={filter}
              onChange={(e) => {
                setFilter(e.target.value);
                setLimit(PAGE);
              }}
            />
          )}
          <ul>
            {matching.slice(0, limit).map((card) => (
              <li key={card.id} data-card-id={card.id}>
                <span className="map-selection-name">{stepLabel(card)}</span>
                <button type="button" className="icon-button" aria-label={t("mapLocateCard", stepLabel(card))} title={t("mapLocateCard", stepLabel(card))} onClick={() => props.onLocate(card.id)}>
                  <LocateFixed size={14} aria-hidden />
                </button>
                <button type="button" className="icon-button" aria-label={t("mapRemoveSelected", stepLabel(card))} title={t("mapRemoveSelected", stepLabel(card))} onClick={() => props.onDeselect(card.id)}>
                  <X size={14} aria-hidden />
                </button>
              </li>
            ))}
          </ul>
          {matching.length === 0 && <p className="map-selection-empty">{t("mapNoSelectedMatch")}</p>}
          {matching.length > limit && (
            <button type="button" className="button button-quiet" onClick={() => setLimit((l) => l + PAGE)}>
              {t("mapMoreCardResults")}
            </button>
          )}
        </div>
      )}
      {quick}
      {props.editable && oneBranch && props.onLayout && (
        <span className="map-selection-layout">
          <button type="button" className="button button-quiet" aria-expanded={layoutOpen} onClick={() => setLayoutOpen((o) => !o)}>
            <LayoutGrid size={15} aria-hidden />
            {t("branchLayout")}
          </button>
          {layoutOpen && (
            <div className="map-selection-list map-layout-list" role="menu" aria-label={t("branchLayout")}>
              {PRESETS.map((p) => {
                const Icon = PRESET_ICONS[p.preset];
                return (
                <button
                  key={p.preset}
                  type="button"
                  role="menuitem"
                  className="canvas-menu-item"
                  data-preset={p.preset}
                  onClick={() => {
                    setLayoutOpen(false);
                    props.onLayout!(p.preset);
                  }}
                >
                  <span className="map-layout-number" aria-hidden>
                    <Icon size={15} />
                  </span>
                  {t(p.key)}
                </button>
                );
              })}
            </div>
          )}
        </span>
      )}
      {props.editable && props.selection.branchRoots.length >= 2 && props.onConnectBranches && (
        <button type="button" className="button button-quiet" onClick={props.onConnectBranches}>
          <Link2 size={15} aria-hidden />
          {t("connectBranches")}
        </button>
      )}
      <button type="button" className="button button-quiet" onClick={props.onDocument}>
        <FileText size={15} aria-hidden />
        {t("mapSelectionDocument")}
      </button>
      <button type="button" className="button button-quiet" onClick={props.onClear}>
        <X size={15} aria-hidden />
        {t("mapClearSelection")}
      </button>
    </div>
  );
}
