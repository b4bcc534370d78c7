import { describe, expect, it } from "vitest";
import type { Project } from "../../api";
import { mapGraph } from "../../state/mapGraph";
import { fitScale, viewMetrics } from "./draw";
import { activeLayer, mapStatusText } from "./status";
import { fitHeights, stacking, unfoldedCards, visibleHeights } from "./unfold";

describe("which cards unfold", () => {
  const near = ["a", "b", "c"];
  const focused = { id: "b", value: 0.4 };
  const fold = { id: "a", value: 0.3 };
  // expandAll, compact, editing → card → reveal
  const cases: [string, boolean, boolean, string | null, Record<string, number>][] = [
    ["all cards near the view, whole, while all unfold", true, false, null, { a: 1, b: 1, c: 1 }],
    ["the edited card far away unfolds with them", true, false, "z", { a: 1, b: 1, c: 1, z: 1 }],
    ["without it: the folding card, the focused one at its reveal", false, false, null, { a: 0.3, b: 0.4 }],
    ["the edited card at 0 until it is focused", false, false, "c", { a: 0.3, b: 0.4, c: 0 }],
    ["the compact overview unfolds only the focused card, even with all set to unfold", true, true, null, { b: 0.4 }],
    ["and the edited card, but not the folding one", false, true, "c", { b: 0.4, c: 0 }],
  ];
  it.each(cases)("%s", (_, expandAll, compact, editingId, expected) => {
    expect(Object.fromEntries(unfoldedCards({ expandAll, compact, near, focused, fold, editingId }))).toEqual(expected);
  });

  it("shows a card's heading when folded, its full height when whole and between while it opens", () => {
    const headings = new Map([["a", 60], ["b", 60], ["c", 40]]);
    const full = new Map([["a", 260], ["b", 160], ["c", 40]]);
    const reveals = new Map([["a", 0.5]]);
    expect(Object.fromEntries(visibleHeights(["a", "b", "c"], headings, full, false, reveals))).toEqual({ a: 160, b: 60, c: 40 });
    expect(Object.fromEntries(visibleHeights(["a", "b", "c"], headings, full, true, reveals))).toEqual({ a: 260, b: 160, c: 40 });
  });

  it("stacks the unfolded cards by reveal under the shade, the focused card over it once it shows, a dragged one over all", () => {
    const reveals = new Map([["a", 1], ["b", 0.2], ["c", 0.6]]);
    const under = stacking(reveals, "a", false, null);
    expect(Object.fromEntries(under.z)).toEqual({ b: 3, c: 5, a: 7 });
    expect(under.shade).toBe(8);
    const over = stacking(reveals, "c", true, "x");
    expect(over.z.get("c")).toBe(9);
    expect(over.z.get("x")).toBeGreaterThan(9);
  });
});

describe("fitting the whole map", () => {
  const positions = new Map([["a", { x: 0, y: 0 }], ["b", { x: 0, y: 400 }]]);
  const full = new Map([["a", 300], ["b", 600]]);
  const view = viewMetrics(1000, 800);
  // The box reaches the bottom of the lower card: its full height, or 110 while cards fold.
  it.each([
    [true, 1000],
    [false, 510],
  ])("with all cards unfolding %s the box is %i high", (expandAll, boxHeight) => {
    const cam = fitScale(positions, fitHeights(expandAll, full), view);
    expect(cam.scale).toBeCloseTo(Math.min(0.8, (0.9 * 1000) / 480, Math.min(776, 0.78 * 800) / boxHeight), 9);
  });
  it("keeps the map above the top of the map footer", () => {
    const cam = fitScale(positions, fitHeights(true, full), viewMetrics(1000, 800, 500));
    expect(cam.scale).toBeCloseTo(476 / 1000, 9);
    expect(cam.y + 1000 * cam.scale).toBeLessThanOrEqual(488 + 1e-9);
  });
});

describe("the status line", () => {
  const project = (count: number): Project =>
    ({
      schemaVersion: 1,
      projectId: "p",
      title: "P",
      rootCardId: "c0",
      cards: Array.from({ length: count }, (_, i) => ({ id: `c${i}`, title: `Card ${i}`, body: `Body ${i}.`, children: i === 0 ? ["c1"] : i === 1 ? ["c2"] : [] })),
    }) as Project;
  const levels = mapGraph(project(8)).levels;
  it.each([
    ["en", 8, "c1", "8 cards · layer 2"],
    ["en", 21, "c0", "21 cards · layer 1"],
    ["ru", 21, "c2", "21 карточка · слой 3"],
    ["ru", 3, "c1", "3 карточки · слой 2"],
    ["ru", 8, "c1", "8 карточек · слой 2"],
  ] as const)("%s, %i cards, active %s: %s", (language, count, active, expected) => {
    expect(mapStatusText(language, "", project(count), levels, active, 5)).toBe(expected);
  });
  it("counts 0 cards on a blank canvas and a placeholder map", () => {
    const blank = { schemaVersion: 1, projectId: "b", title: "B", rootCardId: "r", cards: [{ id: "r", title: "B", body: "", position: { x: 0, y: 0 } }] } as Project;
    expect(mapStatusText("en", "", blank, new Map([["r", 0]]), "r", 1)).toBe("0 cards · layer 1");
    expect(mapStatusText("ru", "", blank, new Map([["r", 0]]), "r", 1)).toBe("0 карточек · слой 1");
  });
  it("takes the trail's length for a card without depth, and shows the busy text instead", () => {
    expect(activeLayer(levels, "gone", 4)).toBe(4);
    expect(activeLayer(levels, null, 0)).toBe(0);
    expect(mapStatusText("en", "diagramCreating", project(8), levels, "c1", 2)).toBe("Saving diagram…");
    expect(mapStatusText("ru", "diagramCreating", project(8), levels, "c1", 2)).toBe("Сохраняем схему…");
    expect(mapStatusText("en", "Cards added: 3", project(8), levels, "c1", 2)).toBe("Cards added: 3");
  });
});
