// The library sidebar: logo, the projects heading with the new-project button, the library,
// and the footer with the model section, settings, sync and the account badge; on a wide
// window a resize handle on its right edge.

import { Plus, RefreshCw, Settings, Sparkles, UserRound } from "lucide-react";
import { useRef, useState, type KeyboardEvent, type PointerEvent } from "react";
import type { Profile, ProjectSummary, SettingsView } from "../../api";
import { AccountAvatar } from "../account/AccountAvatar";
import { useLanguage } from "../../i18n";
import { clampSidebarWidth, SIDEBAR_MAX, SIDEBAR_MIN, SIDEBAR_STEP } from "../../state/sidebar";
import logo from "../../assets/pellumbrax-logo.svg";
import { ProjectMenu, type ProjectAction } from "../project-dialogs/ProjectMenu";
import { ModelPicker } from "../settings/ModelPicker";
import { Library } from "../library/Library";
import { IconButton } from "../../ui/IconButton";
import type { Overlay } from "./overlay";

export interface SidebarProps {
  projects: ProjectSummary[];
  openId: string | null;
  loading: boolean;
  busy: string;
  settings: SettingsView | null;
  profile: Profile | null;
  narrow: boolean;
  width: number;
  syncing: boolean;
  syncStatus: "synced" | "syncUnavailable" | null;
  onWidth: (width: number) => void;
  onStoreWidth: (width: number) => void;
  onOpen: (id: string) => void;
  onNew: () => void;
  // A card being edited holds the library's create button.
  editing?: boolean;
  onOverlay: (overlay: Overlay) => void;
  onProjectAction: (action: ProjectAction, entry: ProjectSummary) => void;
  onSync: () => void;
  onSignIn: () => void;
}

function ResizeHandle({ width, onWidth, onStoreWidth }: Pick<SidebarProps, "width" | "onWidth" | "onStoreWidth">) {
  const { t } = useLanguage();
  const drag = useRef<{ pointer: number; startX: number; startWidth: number; width: number } | null>(null);
  const [dragging, setDragging] = useState(false);
  const end = (e: PointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (!d || d.pointer !== e.pointerId) return;
    drag.current = null;
    setDragging(false);
    onStoreWidth(d.width);
  };
  const keys = (e: KeyboardEvent<HTMLDivElement>) => {
    if (drag.current) return;
    const next =
      e.key === "ArrowLeft" ? width - SIDEBAR_STEP
      : e.key === "ArrowRight" ? width + SIDEBAR_STEP
      : e.key === "Home" ? SIDEBAR_MIN
      : e.key === "End" ? SIDEBAR_MAX
      : null;
    if (next === null) return;
    e.preventDefault();
    onStoreWidth(clampSidebarWidth(next));
  };
  return (
    <div
      className={`resize-handle${dragging ? " resize-handle-dragging" : ""}`}
      role="separator"
      aria-orientation="vertical"
      aria-label={t("resizeProjectsPanel")}
      aria-valuemin={SIDEBAR_MIN}
      aria-valuemax={SIDEBAR_MAX}
      aria-valuenow={width}
      tabIndex={0}
      onPointerDown={(e) => {
        if (e.button !== 0) return;
        e.currentTarget.setPointerCapture(e.pointerId);
        drag.current = { pointer: e.pointerId, startX: e.clientX, startWidth: width, width };
        setDragging(true);
      }}
      onPointerMove={(e) => {
        const d = drag.current;
        if (!d || d.pointer !== e.pointerId) return;
        d.width = clampSidebarWidth(d.startWidth + e.clientX - d.startX);
        onWidth(d.width);
      }}
      onPointerUp={end}
      onPointerCancel={end}
      onKeyDown={keys}
    />
  );
}

function AccountBadge({ profile, onOpen, onSignIn, disabled }: { profile: Profile | null; onOpen: () => void; onSignIn: () => void; disabled: boolean }) {
  const { t } = useLanguage();
  if (!profile)
    return (
      <button type="button" className="sidebar-button account-badge" aria-label={t("appSignIn")} onClick={onSignIn} disabled={disabled}>
        <UserRound size={16} aria-hidden />
        <span className="sidebar-button-text">{t("appSignIn")}</span>
      </button>
    );
  return (
    <button type="button" className="sidebar-button account-badge" aria-label={t("appAccount")} onClick={onOpen}>
      <AccountAvatar name={profile.name} avatarUrl={profile.avatarUrl} />
      <span className="sidebar-button-text">{profile.name}</span>
    </button>
  );
}

export function Sidebar(props: SidebarProps) {
  const { t } = useLanguage();
  const { projects, loading, busy, settings, profile, narrow } = props;
  const operation = busy !== "";
  const [menu, setMenu] = useState<{ entry: ProjectSummary; anchor: HTMLElement } | null>(null);
  return (
    <aside className={`sidebar${narrow ? " sidebar-drawer" : ""}`} aria-label={t("projects")}>
      <div className="sidebar-brand">
        <img src={logo} alt="Pellumbrax" width={28} height={28} />
        <span className="sidebar-brand-name" id="product-name" aria-hidden>
          Pellumbrax
        </span>
      </div>
      <div className="sidebar-heading">
        <h2 id="projects-heading">
          {t("projects")}
          <span className="count" aria-hidden>
            {projects.length}
          </span>
        </h2>
        <IconButton className="new-project" label={t("newProject")} disabled={loading || operation || !settings || !!props.editing} onClick={props.onNew}>
          <Plus size={18} aria-hidden />
        </IconButton>
      </div>
      <Library
        projects={projects}
        openId={props.openId}
        disabled={operation || loading}
        onOpen={props.onOpen}
        onActions={(entry, anchor) => setMenu({ entry, anchor })}
      />
      {menu && (
        <ProjectMenu
          entry={menu.entry}
          anchor={menu.anchor}
          signedIn={!!profile}
          onClose={() => setMenu(null)}
          onChoose={(action) => props.onProjectAction(action, menu.entry)}
        />
      )}
      <footer className="sidebar-footer">
        <ModelPicker />
        {settings && !settings.aiConnected && (
          <button type="button" className="sidebar-button connect-ai" onClick={() => props.onOverlay({ kind: "connect-ai" })}>
            <Sparkles size={16} aria-hidden />
            <span className="sidebar-button-text">{t("connectAi")}</span>
          </button>
        )}
        <button
          type="button"
          className="sidebar-button"
          disabled={!settings}
          onClick={() => props.onOverlay({ kind: "settings" })}
        >
          <Settings size={16} aria-hidden />
          <span className="sidebar-button-text">{t("settings")}</span>
        </button>
        {profile && (
          <button type="button" className="sidebar-button" disabled={props.syncing || !!props.editing} onClick={props.onSync}>
            <RefreshCw size={16} className={props.syncing ? "spin" : undefined} aria-hidden />
            <span className="sidebar-button-text">
              {props.syncing ? t("syncing") : props.syncStatus ? t(props.syncStatus) : t("syncNow")}
            </span>
          </button>
        )}
        <AccountBadge
          profile={profile}
          disabled={operation}
          onOpen={() => props.onOverlay({ kind: "account" })}
          onSignIn={props.onSignIn}
        />
      </footer>
      {!narrow && <ResizeHandle width={props.width} onWidth={props.onWidth} onStoreWidth={props.onStoreWidth} />}
    </aside>
  );
}
