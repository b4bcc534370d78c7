// The study map as a board of cards until the canvas takes its place: the root first, then
// every other card; the active card is unfolded with its actions, and one card at a time is
// edited in place.

import { useEffect, useMemo, useRef } from "react";
import type { CardFields, StoredProject } from "../../api";
import { attr } from "../../lib/css";
import { explanationsOf } from "../../state/mapGraph";
import { MapCard } from "../cards/MapCard";

export interface MapBoardProps {
  project: StoredProject;
  focusedId: string | null;
  editingId?: string | null;
  busy?: boolean;
  readOnly?: boolean;
  onCard: (id: string) => void;
  onEdit?: (id: string) => void;
  onHistory?: (id: string) => void;
  onSave?: (id: string, edit: CardFields) => Promise<void>;
  onCancelEdit?: () => void;
}

export function MapBoard({ project, focusedId, editingId = null, busy = false, readOnly = false, ...on }: MapBoardProps) {
  const { cards, rootCardId } = project.project;
  const ordered = useMemo(
    () => [...cards].sort((a, b) => Number(b.id === rootCardId) - Number(a.id === rootCardId)),
    [cards, rootCardId],
  );
  const stale = useMemo(() => new Set(project.stale), [project.stale]);
  const board = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!focusedId) return;
    const el = board.current?.querySelector<HTMLElement>(`[data-card-id=${attr(focusedId)}]`);
    el?.scrollIntoView?.({ block: "nearest", behavior: "smooth" });
  }, [focusedId]);
  return (
    <div className="map-board" ref={board}>
      {ordered.map((card, i) => (
        <MapCard
          key={card.id}
          card={card}
          root={card.id === rootCardId}
          stale={stale.has(card.id)}
          focused={card.id === focusedId}
          readOnly={readOnly}
          busy={busy}
          editing={card.id === editingId}
          canEdit={editingId === null}
          previous={ordered[i - 1]?.id ?? null}
          next={ordered[i + 1]?.id ?? null}
          explanations={explanationsOf(project.project, card.id)}
          onCard={on.onCard}
          onEdit={on.onEdit ?? (() => {})}
          onHistory={on.onHistory ?? (() => {})}
          onSave={on.onSave ?? (async () => {})}
          onCancelEdit={on.onCancelEdit ?? (() => {})}
        />
      ))}
    </div>
  );
}
