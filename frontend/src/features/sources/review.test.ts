import { describe, expect, it } from "vitest";
import type { Card } from "../../api";
import { reviewItem, type AffectedCard } from "../../state/sourceReview";
import { reviewMark, reviewProgress } from "./review";

const card = (id: string) => ({ id, title: id, body: "", sources: [] }) as unknown as Card;
const anchor: AffectedCard = { card: card("a"), distance: 0 };
const dependant: AffectedCard = { card: card("b"), via: card("a"), distance: 1 };
const version = { projectId: "p", scope: "s", revision: "r" };

describe("the review of affected cards", () => {
  it("counts the checked cards, finishes when all are, and opens the first one left with its mark", () => {
    expect(reviewProgress([anchor, dependant], new Set())).toEqual({ done: 0, finished: false, firstOpen: anchor });
    expect(reviewProgress([anchor, dependant], new Set([reviewItem(anchor)]))).toEqual({ done: 1, finished: false, firstOpen: dependant });
    expect(reviewProgress([anchor, dependant], new Set([reviewItem(anchor), reviewItem(dependant)]))).toEqual({ done: 2, finished: true, firstOpen: undefined });
    expect(reviewMark(version, new Set(), dependant)).toEqual({ version, item: reviewItem(dependant) });
    expect(reviewMark(version, new Set([reviewItem(dependant)]), dependant)).toBeUndefined();
  });
});
