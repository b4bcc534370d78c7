// The map's status line: the running operation's busy text, else the card count and the layer
// of the active card.

import type { Project } from "../../api";
import { TEXTS, cardCountText, textIn, type Language, type TextKey } from "../../i18n";
import { shownCardCount } from "../../state/mapTests";

// The active card's layer: its depth in the map graph + 1, else the length of the trail.
export const activeLayer = (levels: ReadonlyMap<string, number>, activeId: string | null, trailLength: number) => {
  const depth = activeId ? levels.get(activeId) : undefined;
  return depth === undefined ? trailLength : depth + 1;
};

export function mapStatusText(language: Language, busy: string, project: Project, levels: ReadonlyMap<string, number>, activeId: string | null, trailLength: number): string {
  if (busy.trim() !== "") return busy in TEXTS ? textIn(language, busy as TextKey) : busy;
  return textIn(language, "mapStatus", cardCountText(language, shownCardCount(project)), activeLayer(levels, activeId, trailLength));
}
