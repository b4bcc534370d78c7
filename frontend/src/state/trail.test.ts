import { describe, expect, it } from "vitest";
import { back, forwardCandidate, jump, navigate, openCard, stepForward, trailRules } from "./trail";

const isCard = (id: string) => id !== "gone";
const noRoots = () => false;

describe("the trail rules", () => {
  it("cuts back at a repeated id and keeps the first and the last 79 of a long trail", () => {
    expect(trailRules(["a", "b", "c", "b", "d"])).toEqual(["a", "b", "d"]);
    const ids = Array.from({ length: 81 }, (_, i) => `c${i}`);
    const kept = trailRules(ids);
    expect(kept).toHaveLength(80);
    expect(kept).toEqual(["c0", ...ids.slice(2)]);
  });
});

describe("the trail steps", () => {
  const abc = { route: ["a", "b", "c"], forward: [] };

  it("back on [a, b, c] gives [a, b] with c forward; opening d then gives [a, b, d] and no forward", () => {
    const backed = back(abc)!;
    expect(backed).toEqual({ route: ["a", "b"], forward: ["c"] });
    expect(openCard(backed, "d", isCard, noRoots)).toEqual({ route: ["a", "b", "d"], forward: [] });
  });

  it("opening a card already on the trail cuts back to it as a back step would", () => {
    expect(openCard(abc, "b", isCard, noRoots)).toEqual({ route: ["a", "b"], forward: ["c"] });
  });

  it("opening a root of the map graph that is not on the trail starts a trail of its own", () => {
    expect(openCard(abc, "r", isCard, (id) => id === "r")?.route).toEqual(["r"]);
    expect(openCard(abc, "a", isCard, (id) => id === "a")?.route).toEqual(["a"]);
  });

  it("ignores the active card, unknown cards, an empty trail and an unchanged one", () => {
    expect(openCard(abc, "c", isCard, noRoots)).toBeNull();
    expect(openCard(abc, "gone", isCard, noRoots)).toBeNull();
    expect(navigate(abc, [])).toBeNull();
    expect(navigate(abc, ["a", "b", "c"])).toBeNull();
    expect(back({ route: ["a"], forward: [] })).toBeNull();
  });

  it("forward goes to the first candidate that is a card and not on the trail", () => {
    const trail = { route: ["a"], forward: ["gone", "a", "b", "c"] };
    expect(forwardCandidate(trail, isCard)).toBe(2);
    expect(stepForward(trail, isCard)).toEqual({ route: ["a", "b"], forward: ["c"] });
    expect(stepForward({ route: ["a"], forward: [] }, isCard)).toBeNull();
  });

  it("jumping moves the later entries to the front of the forward list, in order", () => {
    const trail = { route: ["a", "b", "c", "d"], forward: ["x"] };
    const jumped = jump(trail, 0)!;
    expect(jumped).toEqual({ route: ["a"], forward: ["b", "c", "d", "x"] });
    expect(stepForward(jumped, isCard)?.route).toEqual(["a", "b"]);
    expect(jump(trail, 3)).toBeNull();
  });

  it("navigating to a prefix keeps the dropped entries forward; elsewhere the forward list empties", () => {
    expect(navigate({ route: ["a", "b", "c"], forward: ["z"] }, ["a"])).toEqual({ route: ["a"], forward: ["b", "c", "z"] });
    expect(navigate({ route: ["a", "b"], forward: ["z"] }, ["a", "q"])).toEqual({ route: ["a", "q"], forward: [] });
    expect(navigate({ route: ["a", "b"], forward: ["z"] }, ["a", "q"], true)).toEqual({ route: ["a", "q"], forward: ["z"] });
  });
});
