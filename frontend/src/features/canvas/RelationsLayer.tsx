// The relations of the diagram as curves in a vector layer over the lines: arrows by direction,
// ink and dash by kind, the label above the middle when the scale allows, and, when relations
// can be edited, a wide hit line that opens the link form; with the preview of a connection
// being drawn.

import type { Point } from "../../state/layout/layout";
import { relationCurve, type DiagramPath } from "../../state/layout/routing";
import { useLanguage } from "../../i18n";
import type { Camera } from "./draw";
import { DIRECTIONS, KINDS } from "./DiagramLinkForm";

// Whether both ends of a line lie more than 10 px outside the view on the same side.
export function outsideView(a: Point, b: Point, width: number, height: number): boolean {
  const m = 10;
  return (a.x < -m && b.x < -m) || (a.y < -m && b.y < -m) || (a.x > width + m && b.x > width + m) || (a.y > height + m && b.y > height + m);
}

export function RelationsLayer(props: {
  relations: readonly DiagramPath[];
  camera: Camera;
  width: number;
  height: number;
  editable: boolean;
  headingOf: (id: string) => string;
  preview: string | null;
  onOpen: (from: string, to: string, point: Point) => void;
}) {
  const { t } = useLanguage();
  const { camera, width: w, height: h, editable: relationsEditable, headingOf, preview } = props;
  const size = { width: w, height: h };
  const markerSize = Math.max(4, Math.min(10, 16 * camera.scale)) / camera.scale;
  const kindText = (kind: string) => t(KINDS.find((k) => k.kind === kind)?.text ?? "diagramFlow");
  const directionText = (direction: string) => t(DIRECTIONS.find((d) => d.direction === direction)?.text ?? "diagramForward");
  const toScreen = (p: Point) => ({ x: camera.x + p.x * camera.scale, y: camera.y + p.y * camera.scale });
  const relationLabels: { key: string; at: Point; text: string; kind: string }[] = [];
  return (
      <svg className="map-canvas-relations" width={size.width} height={size.height} aria-label={t("diagramRelations")} role="group">
        <defs>
          {KINDS.map(({ kind }) => (
            <marker
              key={kind}
              id={`relation-arrow-${kind}`}
              className={`relation-arrow relation-arrow-${kind}`}
              viewBox="0 0 10 10"
              refX={8}
              refY={5}
              markerUnits="userSpaceOnUse"
              markerWidth={markerSize}
              markerHeight={markerSize}
              orient="auto-start-reverse"
            >
              <path d="M1 1 L8 5 L1 9" />
            </marker>
          ))}
        </defs>
        <g transform={`translate(${camera.x} ${camera.y}) scale(${camera.scale})`}>
          {props.relations.map((d) => {
            if (outsideView(toScreen(d.start), toScreen(d.end), size.width, size.height)) return null;
            const [c1, c2] = relationCurve(d.start, d.end, d.axis);
            const line = `M${d.start.x} ${d.start.y} C${c1.x} ${c1.y} ${c2.x} ${c2.y} ${d.end.x} ${d.end.y}`;
            const { kind, direction } = d.relation;
            const label = d.relation.label?.trim() ?? "";
            const key = `${d.source}>${d.target}`;
            const mid = { x: (d.start.x + 3 * c1.x + 3 * c2.x + d.end.x) / 8, y: (d.start.y + 3 * c1.y + 3 * c2.y + d.end.y) / 8 };
            if (label && camera.scale > 0.18) relationLabels.push({ key, at: toScreen(mid), text: label, kind });
            const name = [headingOf(d.source), headingOf(d.target), kindText(kind), directionText(direction), label].filter((s) => s !== "").join(" · ");
            const marker = `url(#relation-arrow-${kind})`;
            const open = () => props.onOpen(d.source, d.target, toScreen(mid));
            return (
              <g key={key} className="relation-group" data-relation={key}>
                <path
                  className={`relation relation-${kind}`}
                  d={line}
                  vectorEffect="non-scaling-stroke"
                  markerEnd={direction === "forward" || direction === "both" ? marker : undefined}
                  markerStart={direction === "reverse" || direction === "both" ? marker : undefined}
                  aria-hidden
                />
                {relationsEditable ? (
                  <path
                    className="relation-hit"
                    d={line}
                    vectorEffect="non-scaling-stroke"
                    role="button"
                    tabIndex={0}
                    aria-label={name}
                    onClick={open}
                    onKeyDown={(e) => {
                      if (e.key !== "Enter" && e.key !== " ") return;
                      e.preventDefault();
                      e.stopPropagation();
                      open();
                    }}
                  />
                ) : (
                  <title>{name}</title>
                )}
              </g>
            );
          })}
        </g>
        {relationLabels.map((l) => (
          <text key={l.key} className={`relation-label relation-label-${l.kind}`} x={l.at.x} y={l.at.y - 7} textAnchor="middle" aria-hidden>
            {l.text}
          </text>
        ))}
        {preview && <path className="relation-preview" d={preview} />}
      </svg>
  );
}
