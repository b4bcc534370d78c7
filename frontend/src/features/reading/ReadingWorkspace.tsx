// Reading mode: the study path from the root to the focused card, the focused card's text in
// chat mode, and the steps onward from it.

import { ChevronRight } from "lucide-react";
import { useEffect, useRef } from "react";
import type { StoredProject } from "../../api";
import { useLanguage } from "../../i18n";
import { MarkdownView } from "../markdown/MarkdownView";

export interface ReadingWorkspaceProps {
  project: StoredProject;
  focusedId: string | null;
  route: string[];
  onCard: (id: string) => void;
}

export default function ReadingWorkspace({ project, focusedId, route, onCard }: ReadingWorkspaceProps) {
  const { t } = useLanguage();
  const { cards, rootCardId } = project.project;
  const byId = new Map(cards.map((c) => [c.id, c]));
  const card = byId.get(focusedId ?? rootCardId) ?? byId.get(rootCardId);
  const article = useRef<HTMLElement>(null);
  const first = useRef(true);
  useEffect(() => {
    // A step moves the keyboard focus to the card reached; the first draw leaves it alone.
    if (first.current) {
      first.current = false;
      return;
    }
    article.current?.focus({ preventScroll: false });
  }, [card?.id]);
  if (!card) return null;
  const next = (card.children ?? card.sequence ?? []).map((id) => byId.get(id)).filter((c) => !!c);
  return (
    <div className="reading">
      {route.length > 1 && (
        <nav className="study-path" aria-label={t("readingBranch")}>
          <ol>
            {route.map((id, i) => {
              const c = byId.get(id);
              if (!c) return null;
              const last = i === route.length - 1;
              return (
                <li key={`${id}-${i}`}>
                  {last ? (
                    <span aria-current="step">{c.title}</span>
                  ) : (
                    <button type="button" className="link-button" onClick={() => onCard(id)}>
                      {c.title}
                    </button>
                  )}
                  {!last && <ChevronRight size={14} aria-hidden />}
                </li>
              );
            })}
          </ol>
        </nav>
      )}
      <article className="reading-card" ref={article} tabIndex={-1} data-card-id={card.id} aria-labelledby="reading-title">
        <h2 id="reading-title" className="reading-title">
          {card.title}
        </h2>
        <MarkdownView value={card.body} chat onCard={onCard} sources={card.sources} />
        {next.length > 0 && (
          <ul className="reading-next">
            {next.map((c) => (
              <li key={c.id}>
                <button type="button" className="next-card" onClick={() => onCard(c.id)}>
                  <span>{c.title}</span>
                  <ChevronRight size={16} aria-hidden />
                </button>
              </li>
            ))}
          </ul>
        )}
      </article>
    </div>
  );
}
