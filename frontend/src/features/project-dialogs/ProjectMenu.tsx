// The actions menu of a library entry: rename, share, document drafts, export, remove.

import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import type { ProjectSummary } from "../../api";
import { displayTitle, useLanguage, type TextKey } from "../../i18n";
import { isLinkProject } from "../../state/mapTests";
import "./project-dialogs.css";

export type ProjectAction = "rename" | "share" | "documentDrafts" | "export" | "remove";

const GAP = 5;
const MARGIN = 8;

export function ProjectMenu({
  entry,
  anchor,
  signedIn,
  onChoose,
  onClose,
}: {
  entry: ProjectSummary;
  anchor: HTMLElement;
  signedIn: boolean;
  onChoose: (action: ProjectAction) => void;
  onClose: () => void;
}) {
  const { t, language } = useLanguage();
  const menu = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<{ top: number; right: number } | null>(null);
  const writable = entry.access !== "view" && entry.access !== "revoked";
  const shareable = signedIn && !isLinkProject(entry.id) && (!entry.access || entry.access === "owner");
  const items: { action: ProjectAction; key: TextKey; enabled: boolean }[] = [
    { action: "rename", key: "rename", enabled: writable },
    { action: "share", key: "share", enabled: shareable },
    { action: "documentDrafts", key: "documentDrafts", enabled: true },
    { action: "export", key: "export", enabled: true },
    { action: "remove", key: "remove", enabled: true },
  ];

  const close = () => {
    onClose();
    anchor.focus();
  };

  useLayoutEffect(() => {
    const box = anchor.getBoundingClientRect();
    const height = menu.current?.offsetHeight ?? 0;
    const below = box.bottom + GAP;
    const top = below + height <= window.innerHeight - MARGIN ? below : Math.max(MARGIN, box.top - GAP - height);
    const right = Math.max(MARGIN, window.innerWidth - box.right);
    setPlace({ top, right });
  }, [anchor]);

  useEffect(() => {
    menu.current?.querySelector<HTMLButtonElement>("button:not(:disabled)")?.focus();
    const press = (e: PointerEvent) => {
      const target = e.target as Node;
      if (!menu.current?.contains(target) && !anchor.contains(target)) onClose();
    };
    const away = () => onClose();
    document.addEventListener("pointerdown", press);
    window.addEventListener("resize", away);
    window.addEventListener("scroll", away, true);
    return () => {
      document.removeEventListener("pointerdown", press);
      window.removeEventListener("resize", away);
      window.removeEventListener("scroll", away, true);
    };
  }, [anchor, onClose]);

  const keys = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === "Escape" || e.key === "Tab") {
      e.preventDefault();
      close();
      return;
    }
    const buttons = Array.from(e.currentTarget.querySelectorAll<HTMLButtonElement>("button:not(:disabled)"));
    if (buttons.length === 0) return;
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    let next = -1;
    if (e.key === "ArrowDown") next = (at + 1) % buttons.length;
    else if (e.key === "ArrowUp") next = (at - 1 + buttons.length) % buttons.length;
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = buttons.length - 1;
    if (next < 0) return;
    e.preventDefault();
    buttons[next].focus();
  };

  const title = entry.cardCount === 0 ? displayTitle(entry.title, language) : entry.title;
  return (
    <div
      ref={menu}
      className="project-menu"
      role="menu"
      aria-label={t("projectActions", title)}
      style={place ? { top: place.top, right: place.right } : { visibility: "hidden" }}
      onKeyDown={keys}
    >
      {items.map((item) => (
        <button
          key={item.action}
          type="button"
          role="menuitem"
          className={`project-menu-item${item.action === "remove" ? " project-menu-danger" : ""}`}
          disabled={!item.enabled}
          onClick={() => {
            close();
            onChoose(item.action);
          }}
        >
          {t(item.key)}
        </button>
      ))}
    </div>
  );
}
