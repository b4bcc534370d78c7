// The study map as a board of cards: the root first, then every other card; the focused card
// is marked. Card bodies are drawn in card mode; their card links move the focus.

import { useEffect, useRef } from "react";
import type { StoredProject } from "../../api";
import { MarkdownView } from "../markdown/MarkdownView";

export interface MapBoardProps {
  project: StoredProject;
  focusedId: string | null;
  onCard: (id: string) => void;
}

export function MapBoard({ project, focusedId, onCard }: MapBoardProps) {
  const { cards, rootCardId } = project.project;
  const ordered = [...cards].sort((a, b) => Number(b.id === rootCardId) - Number(a.id === rootCardId));
  const board = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!focusedId) return;
    const el = board.current?.querySelector<HTMLElement>(`[data-card-id="${CSS.escape(focusedId)}"]`);
    el?.scrollIntoView?.({ block: "nearest", behavior: "smooth" });
  }, [focusedId]);
  return (
    <div className="map-board" ref={board}>
      {ordered.map((card) => {
        const focused = card.id === focusedId;
        return (
          <article
            key={card.id}
            className={`map-card${focused ? " map-card-focused" : ""}${card.id === rootCardId ? " map-card-root" : ""}`}
            data-card-id={card.id}
            aria-current={focused ? "true" : undefined}
            aria-labelledby={`card-title-${card.id}`}
          >
            <h3 className="map-card-title" id={`card-title-${card.id}`}>
              <button type="button" className="map-card-focus" onClick={() => onCard(card.id)}>
                {card.title}
              </button>
            </h3>
            <div className="map-card-body card-markdown">
              <MarkdownView value={card.body} onCard={onCard} sources={card.sources} />
            </div>
          </article>
        );
      })}
    </div>
  );
}
