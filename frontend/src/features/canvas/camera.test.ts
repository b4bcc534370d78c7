import { describe, expect, it } from "vitest";
import { ACTION_ROW, frameCard, gridShift, viewMetrics, zoomLimits } from "./draw";
import { foldValue, revealStep, shadeStrength } from "./reveal";
import { cameraStep } from "./useCamera";

describe("framing a focused card", () => {
  // width, height, card height → expected scale
  const cases: [string, number, number, number, number][] = [
    ["a short card in a wide view keeps the focus width", 1400, 900, 300, 550 / 480],
    ["a narrow view narrows the card to 90 % of it", 400, 900, 200, (0.9 * 400) / 480],
    ["a tall card is fitted between the focus edges", 1400, 700, 900, (700 - 24) / (900 + ACTION_ROW)],
  ];
  it.each(cases)("%s", (_, width, height, h, scale) => {
    const at = { x: 300, y: -200 };
    const cam = frameCard(at, h, viewMetrics(width, height));
    expect(cam.scale).toBeCloseTo(scale, 9);
    // Centred horizontally.
    expect(cam.x + (at.x + 240) * cam.scale).toBeCloseTo(width / 2, 9);
    // Card and action row lie inside the focus band, centred when there is room.
    const top = cam.y + at.y * cam.scale;
    const bottom = top + (h + ACTION_ROW) * cam.scale;
    expect(top).toBeGreaterThanOrEqual(12 - 1e-9);
    expect(bottom).toBeLessThanOrEqual(height - 12 + 1e-9);
    if ((h + ACTION_ROW) * scale < height - 24) expect(top).toBeCloseTo((height - (h + ACTION_ROW) * scale) / 2, 9);
  });

  it("keeps the card under the map footer's top", () => {
    const view = viewMetrics(1000, 800, 600);
    expect(view.focusBottom).toBe(588);
    const cam = frameCard({ x: 0, y: 0 }, 500, view);
    expect(cam.scale).toBeCloseTo(576 / 547, 9);
    expect(cam.y).toBe(12);
  });

  it("never divides by an empty focus band", () => {
    const cam = frameCard({ x: 0, y: 0 }, 100, viewMetrics(600, 10));
    expect(Number.isFinite(cam.scale) && cam.scale > 0).toBe(true);
  });
});

describe("zoom limits", () => {
  it.each([
    [0.5, 900, 0.008, 4],
    [0.002, 900, 0.002, 4],
    [0.3, 2400, 0.008, 10],
  ])("fit %f in a %i px view", (fit, width, min, max) => {
    expect(zoomLimits(fit, width)).toEqual({ min, max });
  });
});

describe("background grid parallax", () => {
  it("follows 0.15 of a pan", () => {
    const d = gridShift({ x: 0, y: 0, scale: 1 }, { x: 100, y: -40, scale: 1 }, 800, 600);
    expect(d.x).toBeCloseTo(15, 9);
    expect(d.y).toBeCloseTo(-6, 9);
  });
  it("does not move when zooming about the centre", () => {
    const from = { x: 10, y: 20, scale: 1 };
    const k = 2;
    const to = { scale: 2, x: 400 - (400 - from.x) * k, y: 300 - (300 - from.y) * k };
    const d = gridShift(from, to, 800, 600);
    expect(d.x).toBeCloseTo(0, 9);
    expect(d.y).toBeCloseTo(0, 9);
  });
  it("damps the movement of a zoom about another point by ln(1 + r) ÷ r", () => {
    const from = { x: 0, y: 0, scale: 1 };
    // Zooming in by 2 about the top-left corner: the centre zoom would move the origin by −400.
    const d = gridShift(from, { x: 0, y: 0, scale: 2 }, 800, 600, { x: 10, y: 0 });
    expect(d.x).toBeCloseTo((400 - 10) * 0.05 * Math.log(2) + 0.15 * 10, 9);
    expect(d.y).toBeCloseTo(300 * 0.05 * Math.log(2), 9);
  });
});

describe("reveal", () => {
  it("closes 1 − e^(−Δt ÷ 70) of the way each frame", () => {
    expect(revealStep(0, 1, 70, 70)).toBeCloseTo(1 - Math.exp(-1), 12);
    expect(revealStep(1, 0, 16, 70)).toBeCloseTo(Math.exp(-16 / 70), 12);
  });
  it("folds the previous card as (1 − t)²", () => {
    expect(foldValue(0.8, 0)).toBeCloseTo(0.8, 12);
    expect(foldValue(0.8, 0.5)).toBeCloseTo(0.2, 12);
    expect(foldValue(0.8, 1.5)).toBe(0);
  });
  it.each([
    [0.5, 0],
    [0.55, 0],
    [0.775, 0.5],
    [1, 1],
  ])("shade at reveal %f is %f", (reveal, strength) => {
    expect(shadeStrength(reveal)).toBeCloseTo(strength, 9);
  });
});

describe("a glide of the camera", () => {
  const from = { x: 0, y: 0, scale: 1 };
  const to = { x: 100, y: -50, scale: 2 };
  it("closes 1 − e^(−Δt ÷ 86) of the distance a frame, the frame time capped at 60 ms", () => {
    const k = 1 - Math.exp(-16 / 86);
    const step = cameraStep(from, to, { x: 0, y: 0 }, { x: 10, y: 0 }, 16);
    expect(step.done).toBe(false);
    expect(step.camera.x).toBeCloseTo(100 * k, 9);
    expect(step.camera.scale).toBeCloseTo(1 + k, 9);
    expect(step.grid.x).toBeCloseTo(10 * k, 9);
    expect(cameraStep(from, to, { x: 0, y: 0 }, { x: 0, y: 0 }, 500).camera.x).toBeCloseTo(100 * (1 - Math.exp(-60 / 86)), 9);
  });

  it("stands at the target once within its tolerances", () => {
    const near = { x: 99.9, y: -49.9, scale: 2 - 0.00001 };
    expect(cameraStep(near, to, { x: 5, y: 5 }, { x: 5.01, y: 5 }, 16)).toEqual({ camera: to, grid: { x: 5.01, y: 5 }, done: true });
    expect(cameraStep({ ...near, x: 90 }, to, { x: 5, y: 5 }, { x: 5, y: 5 }, 16).done).toBe(false);
  });
});
