// One card's change: the changed fields with old and new values, the comparison of the bodies
// (paged), and the before and after versions rendered.

import { useMemo, useState } from "react";
import type { Card, CardChange, Relation, Source } from "../../api";
import { useLanguage, type TextKey } from "../../i18n";
import { diffLines } from "../../state/lineDiff";
import { CardIcon } from "../cards/icons";
import { MarkdownView } from "../markdown/MarkdownView";
import { DiffView, PAGE_ROWS } from "../sources/DiffView";
import "./history.css";

type Tab = "changes" | "before" | "after";

const ARROWS: Record<Relation["direction"], string> = { forward: "→", reverse: "←", both: "↔", none: "—" };
const KIND_KEYS: Record<Relation["kind"], TextKey> = { flow: "diagramFlow", dependency: "diagramDependency", association: "diagramAssociation" };

function sourceText(s: Source): string {
  const range = s.startLine != null ? `:${s.startLine}${s.endLine != null ? `–${s.endLine}` : ""}` : "";
  return `${s.path}${range}`;
}

export function CardChangeView({ change, names }: { change: CardChange; names: Map<string, string> }) {
  const { t } = useLanguage();
  const [tab, setTab] = useState<Tab>("changes");
  const before = change.before ?? null;
  const after = change.after ?? null;
  const name = (id: string) => names.get(id) ?? t("historyMissingCard", id);
  const heading = after?.title ?? before?.title ?? "";

  const fields = useMemo(() => {
    const list = (c: Card | null, key: "children" | "sequence" | "dependsOn") => (c?.[key] ?? []) as string[];
    const rel = (c: Card | null) =>
      (c?.relations ?? []).map((r) => `${ARROWS[r.direction]} ${name(r.target)} (${t(KIND_KEYS[r.kind])}${r.label ? ` · ${r.label}` : ""})`).join(" · ");
    const pos = (c: Card | null) => (c?.position ? `${c.position.x}, ${c.position.y}` : "");
    const rows: { label: TextKey; old: string; now: string; raw?: [unknown, unknown] }[] = [
      { label: "cardTitle", old: before?.title ?? "", now: after?.title ?? "" },
      { label: "historyLayerTitle", old: before?.layerTitle ?? "", now: after?.layerTitle ?? "" },
      { label: "cardIcon", old: before?.layerIcon ?? "", now: after?.layerIcon ?? "" },
      { label: "historyEditorialNote", old: before?.editorialNote ?? "", now: after?.editorialNote ?? "" },
      { label: "connections", old: list(before, "children").map(name).join(" · "), now: list(after, "children").map(name).join(" · "), raw: [list(before, "children"), list(after, "children")] },
      { label: "stepOrder", old: list(before, "sequence").map(name).join(" → "), now: list(after, "sequence").map(name).join(" → "), raw: [list(before, "sequence"), list(after, "sequence")] },
      { label: "historyDependencies", old: list(before, "dependsOn").map(name).join(" · "), now: list(after, "dependsOn").map(name).join(" · "), raw: [list(before, "dependsOn"), list(after, "dependsOn")] },
      { label: "diagramPosition", old: pos(before), now: pos(after) },
      { label: "diagramRelations", old: rel(before), now: rel(after), raw: [before?.relations ?? [], after?.relations ?? []] },
    ];
    return rows.filter((r) => r.old !== r.now || (r.raw && JSON.stringify(r.raw[0]) !== JSON.stringify(r.raw[1])));
  }, [before, after, names]); // eslint-disable-line react-hooks/exhaustive-deps

  const bodyChanged = (before?.body ?? "") !== (after?.body ?? "");
  const diff = useMemo(() => (bodyChanged ? diffLines(before?.body ?? "", after?.body ?? "") : null), [bodyChanged, before, after]);
  const sourcesChanged = JSON.stringify(before?.sources ?? []) !== JSON.stringify(after?.sources ?? []);
  const nothing = !fields.length && !diff && !sourcesChanged && before && after;

  const version = (card: Card | null, missing: TextKey) =>
    !card ? (
      <p className="history-note">{t(missing)}</p>
    ) : card.body ? (
      <MarkdownView value={card.body} />
    ) : (
      <p className="history-note">
        <CardIcon icon={card.layerIcon} /> {card.title}
      </p>
    );

  return (
    <article className="card-change">
      <h3 className="card-change-title">{heading}</h3>
      <div className="segmented" role="tablist" aria-label={t("historyCompare")}>
        {(["changes", "before", "after"] as const).map((k) => (
          <button key={k} type="button" role="tab" aria-selected={tab === k} data-tab={k} onClick={() => setTab(k)}>
            {t(k === "changes" ? "historyChanges" : k === "before" ? "historyBefore" : "historyAfter")}
          </button>
        ))}
      </div>
      {tab === "before" && version(before, "historyCardNotCreated")}
      {tab === "after" && version(after, "historyCardRemoved")}
      {tab === "changes" && (
        <div className="card-change-body">
          {!before && <p className="history-badge history-added">{t("historyCardAdded")}</p>}
          {!after && <p className="history-badge history-removed">{t("historyCardRemoved")}</p>}
          {fields.length > 0 && (
            <dl className="history-fields">
              {fields.map((f) => (
                <div key={f.label} className="history-field">
                  <dt>{t(f.label)}</dt>
                  <dd>
                    <del>{f.old || "—"}</del> <ins>{f.now || "—"}</ins>
                  </dd>
                </div>
              ))}
            </dl>
          )}
          {diff && <DiffView diff={diff} pageRows={PAGE_ROWS} label={t("historyTextChanges")} />}
          {sourcesChanged && (
            <details className="history-sources">
              <summary>{t("historySourceChanges")}</summary>
              {[before?.sources ?? [], after?.sources ?? []].map((list, i) => (
                <div key={i}>
                  <h4>{t(i === 0 ? "historyBefore" : "historyAfter")}</h4>
                  {list.map((s, k) => (
                    <div key={k}>
                      <code>{sourceText(s)}</code>
                      {s.excerpt && <pre>{s.excerpt}</pre>}
                    </div>
                  ))}
                </div>
              ))}
            </details>
          )}
          {nothing && <p className="history-note">{t(JSON.stringify(before) === JSON.stringify(after) ? "historySameVersion" : "historyMetadataChanged")}</p>}
        </div>
      )}
    </article>
  );
}
