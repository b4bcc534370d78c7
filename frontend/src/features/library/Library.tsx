// The library: one entry per listed project with its icon, title (a default title in the
// interface language) and a marker on the open one; the actions button is the project menu's.
// A long library draws in its first frame only the entries a window can show, and the rest
// right after that frame is painted.

import { Ellipsis } from "lucide-react";
import { useEffect, useState } from "react";
import type { ProjectSummary } from "../../api";
import { displayTitle, useLanguage } from "../../i18n";
import { IconButton } from "../../ui/IconButton";
import { CardIcon } from "../cards/icons";
import { FlatIcon } from "./flatIcon";

export interface LibraryProps {
  projects: ProjectSummary[];
  openId: string | null;
  disabled: boolean;
  onOpen: (id: string) => void;
  onActions?: (entry: ProjectSummary, anchor: HTMLElement) => void;
}

// Every entry's actions button draws the same icon.
const ACTIONS_ICON = <Ellipsis size={16} aria-hidden />;

// An entry is at least its icon's square and its padding high.
const ENTRY_MIN_PX = 44;
// The first entry begins at least this far down the window: below the logo's row (52 px), the
// heading's (48) and the list's top padding (2).
export const LIST_TOP_MIN_PX = 102;

// As many as a window of its height can show below that.
function entriesInView(): number {
  const height = typeof window !== "undefined" && window.innerHeight > 0 ? window.innerHeight : 1200;
  return Math.ceil(Math.max(0, height - LIST_TOP_MIN_PX) / ENTRY_MIN_PX);
}

function nextFrame(then: () => void): () => void {
  if (typeof requestAnimationFrame !== "function") {
    const timer = setTimeout(then, 16);
    return () => clearTimeout(timer);
  }
  const frame = requestAnimationFrame(then);
  return () => cancelAnimationFrame(frame);
}

// The entries to draw: the first window of a long list until the frame that shows it has begun.
function useDrawnEntries(projects: ProjectSummary[]): ProjectSummary[] {
  const [whole, setWhole] = useState(false);
  const [inView] = useState(entriesInView);
  const limited = !whole && projects.length > inView;
  useEffect(() => (limited ? nextFrame(() => setWhole(true)) : undefined), [limited]);
  return limited ? projects.slice(0, inView) : projects;
}

export function Library({ projects, openId, disabled, onOpen, onActions }: LibraryProps) {
  const { t, language, cards } = useLanguage();
  const drawn = useDrawnEntries(projects);
  return (
    <nav className="library" aria-labelledby="projects-heading">
      <ul id="project-list">
        {drawn.map((p) => {
          const title = p.cardCount === 0 ? displayTitle(p.title, language) : p.title;
          const current = p.id === openId;
          return (
            <li key={p.id} className={`library-entry${current ? " library-entry-open" : ""}`} data-project={p.id}>
              <button
                type="button"
                className="library-open"
                aria-current={current ? "page" : undefined}
                disabled={disabled}
                onClick={() => onOpen(p.id)}
              >
                <span className="library-icon" aria-hidden data-icon={p.icon ?? undefined}>
                  <FlatIcon icon={CardIcon({ icon: p.icon })} />
                </span>
                <span className="library-text">
                  <span className="library-title">{title}</span>
                  <span className="library-meta">{cards(p.cardCount)}</span>
                </span>
              </button>
              {onActions && (
                <IconButton
                  label={t("projectActions", title)}
                  className="library-actions"
                  disabled={disabled}
                  onClick={(e) => onActions(p, e.currentTarget)}
                >
                  <FlatIcon icon={ACTIONS_ICON} />
                </IconButton>
              )}
            </li>
          );
        })}
      </ul>
    </nav>
  );
}
