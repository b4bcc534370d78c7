// The frame of the sources panel beside the workspace body: its heading and close button,
// Escape to close, and the focus moved in on opening and given back on closing.

import { FolderOpen, X } from "lucide-react";
import { useEffect, useRef, type ReactNode } from "react";
import { useLanguage } from "../../i18n";
import { IconButton } from "../../ui/IconButton";

export function SourcesPanel({ onClose, children }: { onClose: () => void; children: ReactNode }) {
  const { t } = useLanguage();
  const panel = useRef<HTMLElement>(null);
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const remembered = before && !panel.current?.contains(before) && before !== document.body ? before : null;
    heading.current?.focus({ preventScroll: true });
    return () => {
      const back = remembered?.isConnected ? remembered : document.querySelector<HTMLElement>("[data-sources-button]");
      // Only when the focus was in the panel or is lost with it.
      const active = document.activeElement;
      if (!active || active === document.body || !active.isConnected || panel.current?.contains(active)) back?.focus({ preventScroll: true });
    };
  }, []);
  return (
    <aside
      ref={panel}
      className="sources-panel"
      aria-labelledby="sources-panel-heading"
      onKeyDown={(e) => {
        if (e.key !== "Escape" || e.defaultPrevented || e.nativeEvent.isComposing) return;
        e.preventDefault();
        onClose();
      }}
    >
      <header className="sources-panel-header">
        <h2 id="sources-panel-heading" ref={heading} tabIndex={-1}>
          {t("modeSources")}
        </h2>
        <IconButton label={t("closeSourcesPanel")} onClick={onClose}>
          <X size={16} aria-hidden />
        </IconButton>
      </header>
      <div className="sources-panel-body">{children}</div>
    </aside>
  );
}

// What the panel shows without a stored project to catalogue (the new-project draft): the
// attached folders' paths, or the way to attach some.
export function AttachedFolders({ folders, onFolders }: { folders: readonly { id: string; path: string }[]; onFolders: () => void }) {
  const { t } = useLanguage();
  if (folders.length > 0)
    return (
      <ul className="sources-attached sources-folder-paths">
        {folders.map((f) => (
          <li key={f.id}>{f.path}</li>
        ))}
      </ul>
    );
  return (
    <div className="sources-attached sources-empty">
      <p>{t("sourcesAddProjectFolders")}</p>
      <button type="button" className="button" onClick={onFolders}>
        <FolderOpen size={16} aria-hidden />
        {t("projectFolders")}
      </button>
    </div>
  );
}
