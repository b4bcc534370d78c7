import { describe, expect, it } from "vitest";
import { movedEnough, nearestCard, pinchCamera, pinchStart, wheelAction, type WheelInput, type WheelState } from "./gestures";

describe("a press that moves", () => {
  it.each([
    ["still", false, 0, 0, false],
    ["3 px across and 2 down, under 4 px", false, 3, 2, false],
    ["exactly 4 px", false, 0, -4, true],
    ["3 px each way, over 4 px", false, 3, 3, true],
    ["back under 4 px once moved", true, 1, 0, true],
  ])("%s", (_name, moved, dx, dy, expected) => {
    expect(movedEnough(moved, dx, dy)).toBe(expected);
  });
});

describe("a wheel turn", () => {
  const calm: WheelState = { size: { width: 800, height: 600 }, areaSelecting: false, touchPanMoved: false, pinching: false, editing: false };
  const wheel = (deltaX: number, deltaY: number, deltaMode = 0, ctrlKey = false): WheelInput => ({ deltaX, deltaY, deltaMode, ctrlKey });
  it.each<[string, WheelInput, Partial<WheelState>, ReturnType<typeof wheelAction>]>([
    ["in pixels pans by them", wheel(10, -30), {}, { kind: "pan", dx: -10, dy: 30 }],
    ["in lines pans 16 px a line", wheel(1, 2, 1), {}, { kind: "pan", dx: -16, dy: -32 }],
    ["in pages pans the canvas's width across and its height down", wheel(1, 0.5, 2), {}, { kind: "pan", dx: -800, dy: -300 }],
    ["while a card is edited does not pan", wheel(0, 40), { editing: true }, { kind: "ignore" }],
    ["with Ctrl zooms even while a card is edited", wheel(0, -10, 0, true), { editing: true }, { kind: "zoom", factor: Math.exp(0.1) }],
    ["with Ctrl in lines zooms by the lines' pixels", wheel(0, 1, 1, true), {}, { kind: "zoom", factor: Math.exp(-0.16) }],
    ["with Ctrl zooms in by e^0.25 at the most", wheel(0, -500, 0, true), {}, { kind: "zoom", factor: Math.exp(0.25) }],
    ["with Ctrl a page down zooms out by e^0.25 at the most", wheel(0, 1, 2, true), {}, { kind: "zoom", factor: Math.exp(-0.25) }],
    ["during an area selection does nothing", wheel(0, 40, 0, true), { areaSelecting: true }, { kind: "ignore" }],
    ["during a moved touch pan does nothing", wheel(0, 40), { touchPanMoved: true }, { kind: "ignore" }],
    ["during a pinch does nothing", wheel(0, 40), { pinching: true }, { kind: "ignore" }],
  ])("%s", (_name, e, state, action) => {
    const got = wheelAction(e, { ...calm, ...state });
    if (action.kind === "zoom" && got.kind === "zoom") expect(got.factor).toBeCloseTo(action.factor, 12);
    else expect(got).toEqual(action);
  });
});

describe("a pinch", () => {
  const camera = { x: 100, y: 50, scale: 1 };
  const free = (s: number) => s;
  const start = pinchStart({ x: 100, y: 100 }, { x: 200, y: 100 }, camera);

  it("begins at the two points' centre and distance", () => {
    expect(start).toEqual({ distance: 100, centre: { x: 150, y: 100 }, camera });
    expect(pinchStart({ x: 5, y: 5 }, { x: 5, y: 5 }, camera).distance).toBe(1);
  });

  it.each([
    ["spread to twice the distance doubles the scale about the centre", { x: 50, y: 100 }, { x: 250, y: 100 }, free, { scale: 2, x: 50, y: 0 }, { x: 150, y: 100 }],
    ["moved together keeps the scale and follows the centre", { x: 130, y: 120 }, { x: 230, y: 120 }, free, { scale: 1, x: 130, y: 70 }, { x: 180, y: 120 }],
    ["beyond the zoom limit stops at it", { x: 0, y: 100 }, { x: 300, y: 100 }, (s: number) => Math.min(s, 1.5), { scale: 1.5, x: 75, y: 25 }, { x: 150, y: 100 }],
  ])("%s", (_name, a, b, clamp, next, centre) => {
    const got = pinchCamera(start, a, b, clamp);
    expect(got.centre).toEqual(centre);
    expect(got.camera.scale).toBeCloseTo(next.scale, 12);
    expect(got.camera.x).toBeCloseTo(next.x, 9);
    expect(got.camera.y).toBeCloseTo(next.y, 9);
  });
});

describe("the card a click far out lands next to", () => {
  const rects = [
    { id: "a", x: 0, y: 0, width: 20, height: 10 },
    { id: "b", x: 40, y: 0, width: 20, height: 10 },
  ];
  it.each([
    ["inside a card", { x: 10, y: 5 }, "a"],
    ["8 px beside a card", { x: 28, y: 5 }, "a"],
    ["nearer the second of two", { x: 35, y: 5 }, "b"],
    ["6 px past a corner both ways, 8.5 px from it", { x: 26, y: 16 }, null],
    ["more than 8 px from every card", { x: 10, y: 30 }, null],
  ])("%s", (_name, at, id) => {
    expect(nearestCard(rects, at)).toBe(id);
  });
});
