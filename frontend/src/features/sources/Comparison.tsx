// The comparison of a cited excerpt's snapshot with the file as it is now, and below the
// differences the review of the cards the change affects.

import { Check } from "lucide-react";
import { useMemo, useRef, useState } from "react";
import type { SourceView, StoredProject } from "../../api";
import { useLanguage } from "../../i18n";
import { compareExcerpt } from "../../state/excerptCompare";
import { stepLabel } from "../../state/mapGraph";
import {
  affectedCards,
  anchorCards,
  checkedItems,
  dependencyPath,
  markReviewed,
  reviewItem,
  reviewVersion,
  type AffectedCard,
  type ReviewVersion,
} from "../../state/sourceReview";
import type { FileCitation, Fragment } from "./catalog";
import { DiffView } from "./DiffView";
import { reviewMark, reviewProgress } from "./review";
import type { ReviewMark, ViewState } from "./viewState";

interface ComparisonProps {
  stored: StoredProject;
  folderPath: string | null;
  fragment: Fragment;
  snapshot: FileCitation["source"];
  snapshotText: string;
  current: SourceView;
  state: ViewState;
  update: (patch: Partial<ViewState>) => void;
  openCard: (id: string, mark?: ReviewMark) => void;
  onOpenLine?: (line: number) => void;
}

export function Comparison({ stored, folderPath, fragment, snapshot, snapshotText, current, state, update, openCard, onOpenLine }: ComparisonProps) {
  const { t } = useLanguage();
  const result = useMemo(() => compareExcerpt(snapshot, snapshotText, current.source, current.content), [snapshot, snapshotText, current]);
  const anchors = useMemo(() => anchorCards(fragment.citations, snapshot), [fragment, snapshot]);
  const affected = useMemo(() => affectedCards(stored.project.cards, anchors), [stored.project.cards, anchors]);
  const review = useRef<HTMLElement>(null);
  switch (result.kind) {
    case "range-unavailable":
      return <p className="sources-message">{t("sourcesRangeUnavailable")}</p>;
    case "moved":
      return <p className="sources-message sources-same">{t("sourcesMoved", result.from, result.to)}</p>;
    case "no-visible-difference":
      return <p className="sources-message sources-same">{t("sourcesNoVisibleDifference")}</p>;
    case "no-difference":
      return <p className="sources-message sources-same">{t("sourcesNoDifference")}</p>;
  }
  const version = reviewVersion(stored.project.projectId, folderPath, snapshot, snapshotText, current.source, current.content);
  return (
    <>
      <DiffView
        diff={result.diff}
        partial={current.source.excerpt == null}
        onOpenLine={onOpenLine}
        initialBlock={state.diffHunk}
        onBlock={(b) => update({ diffHunk: b })}
        extra={
          affected.length > 0 ? (
            <button type="button" className="button button-quiet" onClick={() => review.current?.scrollIntoView({ block: "start" })}>
              {t("sourcesReviewJump")}
            </button>
          ) : undefined
        }
      />
      {affected.length > 0 && (
        <Review
          key={`${version.scope}\n${version.revision}`}
          ref={review}
          version={version}
          affected={affected}
          expanded={state.expandedImpact}
          onExpand={(id) => update({ expandedImpact: state.expandedImpact === id ? undefined : id })}
          openCard={openCard}
        />
      )}
    </>
  );
}

interface ReviewProps {
  ref: React.Ref<HTMLElement>;
  version: ReviewVersion;
  affected: AffectedCard[];
  expanded?: string;
  onExpand: (id: string) => void;
  openCard: (id: string, mark?: ReviewMark) => void;
}

// The cards to recheck for this compared version, with marks kept on this device.
function Review({ ref, version, affected, expanded, onExpand, openCard }: ReviewProps) {
  const { t } = useLanguage();
  const [checked, setChecked] = useState(() => checkedItems(version));
  const { done, finished, firstOpen } = reviewProgress(affected, checked);
  const open = (a: AffectedCard) => openCard(a.card.id, reviewMark(version, checked, a));
  return (
    <section ref={ref} className="sources-review" aria-label={t("sourcesAffected")}>
      <h4>{t("sourcesAffected")}</h4>
      <div className="sources-review-status">
        <span role="status">{finished ? t("sourcesReviewFinished") : t("sourcesReviewProgress", done, affected.length)}</span>
        <button type="button" className="button button-quiet" disabled={!firstOpen} onClick={() => firstOpen && open(firstOpen)}>
          {finished ? <Check size={15} aria-hidden /> : null}
          {t("sourcesReviewNext")}
        </button>
      </div>
      <progress className="sources-review-bar" aria-label={t("sourcesReviewLabel")} max={affected.length} value={done} />
      <ul>
        {affected.map((a) => {
          const item = reviewItem(a);
          const path = expanded === a.card.id ? dependencyPath(affected, a.card.id) : null;
          return (
            <li key={a.card.id} className="sources-review-card" data-card={a.card.id}>
              <input
                type="checkbox"
                aria-label={t("sourcesReviewMark", stepLabel(a.card))}
                checked={checked.has(item)}
                onChange={(e) => setChecked(markReviewed(version, item, e.target.checked))}
              />
              <span className="sources-review-name">
                <button type="button" className="sources-reference-open" aria-label={`${t("openInReading")} · ${stepLabel(a.card)}`} onClick={() => open(a)}>
                  {stepLabel(a.card)}
                </button>
                <span className="sources-entry-address">{a.via ? t("sourcesAffectedVia", stepLabel(a.via)) : t("sourcesReviewAnchor")}</span>
              </span>
              {a.via && (
                <button type="button" className="button button-quiet sources-steps" aria-expanded={!!path} onClick={() => onExpand(a.card.id)}>
                  {a.distance === 1 ? t("sourcesDirectDependency") : t("sourcesDependencySteps", a.distance)}
                </button>
              )}
              {path && (
                <ol className="sources-path" aria-label={t("sourcesDependencyPath", stepLabel(a.card))}>
                  {path.map((c) => (
                    <li key={c.id}>
                      <button type="button" className="button button-quiet" onClick={() => openCard(c.id)}>
                        {stepLabel(c)}
                      </button>
                    </li>
                  ))}
                </ol>
              )}
            </li>
          );
        })}
      </ul>
    </section>
  );
}
