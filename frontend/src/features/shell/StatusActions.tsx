// The map's actions at the end of the status line in Diagram mode: showing the whole map, all
// cards unfolding, a new card, the card search, the map chat and the card details.

import { ChevronsUpDown, Maximize, MessageSquare, PanelRight, Plus, Search } from "lucide-react";
import type { RefObject } from "react";
import { useLanguage } from "../../i18n";
import { IconButton } from "../../ui/IconButton";
import type { CanvasNavigation } from "../canvas/MapCanvas";
import { toggleMapChat } from "./TopBar";
import type { WorkspaceProps } from "./workspaceParts";

interface StatusActionsProps extends WorkspaceProps {
  navigation: RefObject<CanvasNavigation | null>;
  expandAll: boolean;
  onExpandAll: () => void;
  readOnly: boolean;
  blankCanvas: boolean;
  onFindCard: () => void;
}

export function StatusActions(props: StatusActionsProps) {
  const { t } = useLanguage();
  return (
    <span className="status-actions">
      <IconButton label={t("showWholeMap")} disabled={!!props.editingId} onClick={() => props.navigation.current?.showWhole()}>
        <Maximize size={15} aria-hidden />
      </IconButton>
      <IconButton
        className="map-expand-toggle"
        label={t("alwaysExpandCards")}
        tooltip={t(props.expandAll ? "restoreCollapsing" : "expandAllCards")}
        aria-pressed={props.expandAll}
        onClick={props.onExpandAll}
      >
        <ChevronsUpDown size={15} aria-hidden />
      </IconButton>
      {props.onDiagramEdit && !props.readOnly && (
        <IconButton label={t("diagramCreateCard")} disabled={props.busy !== "" || !!props.editingId} onClick={() => props.navigation.current?.addCard()}>
          <Plus size={15} aria-hidden />
        </IconButton>
      )}
      {!props.blankCanvas && (
        <button
          type="button"
          className="button button-quiet"
          title={t("mapFindCardShortcut")}
          disabled={props.busy !== "" || !!props.editingId}
          onClick={props.onFindCard}
        >
          <Search size={15} aria-hidden />
          {t("mapFindCard")}
        </button>
      )}
      {!props.isDraft && props.assistant?.view && (
        <button type="button" className="button button-quiet" aria-pressed={props.assistant.mapOpen} onClick={() => toggleMapChat(props)}>
          <MessageSquare size={15} aria-hidden />
          {t("mapChat")}
        </button>
      )}
      {!props.isDraft && (
        <button type="button" className="button button-quiet" aria-pressed={!!props.detailsOpen} onClick={() => props.onDetails?.(!props.detailsOpen)}>
          <PanelRight size={15} aria-hidden />
          {t("cardDetails")}
        </button>
      )}
    </span>
  );
}
