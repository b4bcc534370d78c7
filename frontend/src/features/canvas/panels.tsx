// The canvas's floating panels: placed at their point but kept inside the canvas; and the card
// menu (with a card) or the canvas menu (without one).

import { useEffect, useRef } from "react";
import { useLanguage } from "../../i18n";
import type { Point } from "../../state/layout/layout";

export function panelStyle(point: Point, width: number, height: number, panelWidth: number, panelHeight: number) {
  const w = Math.min(panelWidth, width - 16);
  const top = Math.max(8, Math.min(point.y, height - panelHeight));
  return { left: Math.max(8, Math.min(point.x, width - w - 8)), top, width: w, maxHeight: Math.max(0, height - top - 8) };
}

export interface CardMenuProps {
  title: string;
  point: Point;
  width: number;
  height: number;
  // Absent for the canvas menu.
  card?: { hasBranch: boolean };
  onConnect: () => void;
  onSelectBranch: (add: boolean) => void;
  onEdit: () => void;
  onDelete: () => void;
  onCreate: () => void;
  onClose: () => void;
}

export function CardMenu(props: CardMenuProps) {
  const { t } = useLanguage();
  const first = useRef<HTMLButtonElement>(null);
  useEffect(() => first.current?.focus(), []);
  return (
    <div
      className="canvas-panel canvas-menu"
      role="menu"
      aria-label={props.title}
      style={panelStyle(props.point, props.width, props.height, 238, 166)}
      onPointerDown={(e) => e.stopPropagation()}
      onContextMenu={(e) => e.preventDefault()}
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.stopPropagation();
          props.onClose();
        } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
          e.preventDefault();
          const items = [...e.currentTarget.querySelectorAll<HTMLButtonElement>("button:not(:disabled)")];
          const at = items.indexOf(document.activeElement as HTMLButtonElement);
          items[(at + (e.key === "ArrowDown" ? 1 : items.length - 1)) % items.length]?.focus();
        }
      }}
    >
      <h2 className="canvas-panel-title">{props.title}</h2>
      {props.card ? (
        <>
          <button ref={first} type="button" role="menuitem" className="canvas-menu-item" onClick={props.onConnect}>
            {t("diagramConnectCard")}
          </button>
          <button type="button" role="menuitem" className="canvas-menu-item" disabled={!props.card.hasBranch} onClick={() => props.onSelectBranch(false)}>
            {t("selectBranch")}
            <kbd>B</kbd>
          </button>
          <button type="button" role="menuitem" className="canvas-menu-item" disabled={!props.card.hasBranch} onClick={() => props.onSelectBranch(true)}>
            {t("addBranchToSelection")}
            <kbd>⇧B</kbd>
          </button>
          <button type="button" role="menuitem" className="canvas-menu-item" onClick={props.onEdit}>
            {t("editCard")}
          </button>
          <button type="button" role="menuitem" className="canvas-menu-item canvas-menu-danger" onClick={props.onDelete}>
            {t("diagramDeleteCard")}
          </button>
        </>
      ) : (
        <button ref={first} type="button" role="menuitem" className="canvas-menu-item" onClick={props.onCreate}>
          {t("diagramCreateCard")}
        </button>
      )}
    </div>
  );
}
