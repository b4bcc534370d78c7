// What only the diagram mode shows, kept in a file of its own: the map canvas (with the layout
// and the connector routing it draws by), the card inspector beside it, the selection panel of
// the status line and the card search.

export { MapCanvas } from "../canvas/MapCanvas";
export { MapSelectionPanel } from "../canvas/MapSelectionPanel";
export { CardDetails } from "../details/CardDetails";
export { CardSearchDialog } from "../search/CardSearchDialog";
