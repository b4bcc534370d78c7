// Where the review of the cards a changed excerpt affects stands: how many are checked, whether
// all are, the next one to open, and the mark a card opened from the review carries.

import { reviewItem, type AffectedCard, type ReviewVersion } from "../../state/sourceReview";
import type { ReviewMark } from "./viewState";

export function reviewProgress(affected: readonly AffectedCard[], checked: ReadonlySet<string>) {
  const done = affected.filter((a) => checked.has(reviewItem(a))).length;
  return { done, finished: done === affected.length, firstOpen: affected.find((a) => !checked.has(reviewItem(a))) };
}

// A card not yet checked goes to reading mode with its mark, to be checked on return.
export function reviewMark(version: ReviewVersion, checked: ReadonlySet<string>, affected: AffectedCard): ReviewMark | undefined {
  const item = reviewItem(affected);
  return checked.has(item) ? undefined : { version, item };
}
