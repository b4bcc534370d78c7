// @vitest-environment jsdom
// The canvas: which card shows the actions row, and what a project opens with.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { StoredProject } from "../../api";
import { layoutMap } from "../../state/layout/layout";
import { mapGraph } from "../../state/mapGraph";
import { MapCanvas, type CanvasNavigation, type MapCanvasProps } from "./MapCanvas";
import { outsideView } from "./RelationsLayer";
import { fullHeights } from "./placement";
import { sizeTheCanvas, threeCardMap } from "./canvasTesting";

beforeEach(() => sizeTheCanvas());
afterEach(cleanup);

const show = (s: StoredProject, extra: Partial<MapCanvasProps> = {}) => {
  const cards: string[] = [];
  const utils = render(
    <MapCanvas project={s} activeId={s.route.at(-1) ?? null} busy={false} readOnly={false} preset={4} reset={0} onCard={(id) => cards.push(id)} expandAll={false} {...extra} />,
  );
  return { ...utils, cards };
};
const rows = () => [...document.querySelectorAll<HTMLElement>(".map-card")].filter((c) => c.querySelector(".map-card-actions")).map((c) => c.dataset.cardId);
const canvas = () => document.querySelector<HTMLElement>(".map-canvas")!;

describe("the actions row", () => {
  it("is not on the active root while nothing is focused; a click focuses a card and its row shows", async () => {
    show(threeCardMap(["root"]));
    await waitFor(() => expect(document.querySelectorAll(".canvas-card").length).toBe(3));
    expect(canvas().dataset.focused).toBeUndefined();
    expect(rows()).toEqual([]);
    expect(document.querySelector('.map-card[data-card-id="root"]')?.getAttribute("aria-current")).toBeNull();
    fireEvent.click(document.querySelector('.map-card[data-card-id="root"] .map-card-title')!);
    await waitFor(() => expect(rows()).toEqual(["root"]));
    expect(canvas().dataset.inFocus).toBe("true");
  });

  it("moves with the focus, never staying on the active card", async () => {
    const { cards } = show(threeCardMap(["root", "a"]));
    // The active card that is not the root opens focused.
    await waitFor(() => expect(rows()).toEqual(["a"]));
    fireEvent.click(document.querySelector('.map-card[data-card-id="b"] .map-card-title')!);
    await waitFor(() => expect(rows()).toEqual(["b"]));
    expect(cards).toEqual(["b"]);
    // Escape unfocuses: the active card "a" shows no row either.
    fireEvent.keyDown(document.querySelector('.map-card[data-card-id="b"]')!, { key: "Escape" });
    await waitFor(() => expect(rows()).toEqual([]));
  });
});

describe("the first view", () => {
  it("fits the whole map at once when places are stored and the root is active", async () => {
    show(threeCardMap(["root"], true));
    await waitFor(() => expect(document.querySelectorAll(".canvas-card").length).toBe(3));
    // Three cards in a row 1,680 wide: 0.9 × 1200 ÷ 1680.
    expect(Number(canvas().dataset.scale)).toBeCloseTo((0.9 * 1200) / 1680, 3);
    expect(canvas().dataset.focused).toBeUndefined();
  });

  it("shows the active card near the top at once, focused, and a restored view instead when there is one", async () => {
    const { unmount } = show(threeCardMap(["root", "a"], true));
    await waitFor(() => expect(canvas().dataset.focused).toBe("a"));
    expect(Number(canvas().dataset.scale)).toBeCloseTo(0.7, 4);
    const world = document.querySelector<HTMLElement>(".map-canvas-world")!;
    // Card "a" at x 600: centred (600 − (600 + 240) × 0.7), its top at 0.23 × 800.
    expect(world.style.transform).toBe(`translate(${600 - 840 * 0.7}px, ${0.23 * 800}px) scale(0.7)`);
    unmount();
    let asked = 0;
    show(threeCardMap(["root", "a"], true), {
      takeRestoredView: () => {
        asked++;
        return { center: { x: 100, y: 50 }, scale: 0.5 };
      },
    });
    await waitFor(() => expect(canvas().dataset.scale).toBe("0.5000"));
    await act(async () => {});
    expect(asked).toBe(1);
    expect(canvas().dataset.focused).toBeUndefined();
    expect(document.querySelector<HTMLElement>(".map-canvas-world")!.style.transform).toBe("translate(550px, 375px) scale(0.5)");
  });

  it("keeps the focused card where it was on the screen while measured heights move the places", async () => {
    // No stored places: the cards here measure far shorter than estimated, so the layout moves
    // them once their sizes arrive; the camera follows the focused card "b".
    const siblings = threeCardMap(["root", "b"]);
    // "a" and "b" both children of the root: "b" stands under "a", which shrinks when measured
    // (every card unfolds, so every card measures itself).
    siblings.project.cards = siblings.project.cards.map((c) => (c.id === "root" ? { ...c, children: ["a", "b"] } : c.id === "a" ? { ...c, children: undefined } : c));
    show(siblings, { expandAll: true });
    const screenTop = () => {
      const card = document.querySelector<HTMLElement>('.canvas-card[data-card-id="b"]')!;
      const [, y, scale] = document.querySelector<HTMLElement>(".map-canvas-world")!.style.transform.match(/-?[\d.]+/g)!.map(Number);
      return { world: parseFloat(card.style.top), screen: y + parseFloat(card.style.top) * scale };
    };
    // Where "b" stood by the estimates, when the first view put its top at 0.23 × height.
    const estimated = layoutMap(siblings.project, mapGraph(siblings.project), fullHeights(siblings.project.cards, new Map()), 4).positions.get("b")!;
    await waitFor(() => expect(canvas().dataset.focused).toBe("b"));
    await waitFor(() => expect(screenTop().world).not.toBe(estimated.y));
    expect(screenTop().screen).toBeCloseTo(0.23 * 800, 6);
  });

  it("moves the camera by half a change of the canvas size", async () => {
    show(threeCardMap(["root"]));
    const world = () => document.querySelector<HTMLElement>(".map-canvas-world")!.style.transform.match(/-?[\d.]+/g)!.map(Number);
    await waitFor(() => expect(document.querySelectorAll(".canvas-card").length).toBe(3));
    const [x, y, scale] = world();
    for (const [key, value] of [["clientWidth", 1000], ["clientHeight", 700]] as const)
      Object.defineProperty(HTMLElement.prototype, key, { configurable: true, get() { return (this as HTMLElement).classList.contains("map-canvas") ? value : 0; } });
    act(() => void window.dispatchEvent(new Event("resize")));
    await waitFor(() => expect(world()[0]).toBeCloseTo(x - 100, 6));
    expect(world()[1]).toBeCloseTo(y - 50, 6);
    expect(world()[2]).toBe(scale);
  });
});

describe("the navigation handle for the card search", () => {
  const handle = () => {
    const ref: { current: CanvasNavigation | null } = { current: null };
    return ref;
  };
  const connect = (id: string) =>
    fireEvent.click(document.querySelector(`.canvas-card[data-card-id="${id}"] .canvas-card-tool[aria-label$="Connect to a card"]`)!);

  it("says where the search may look: nothing while a card is edited or a menu is open, all cards else, the source left out while picking", async () => {
    const ref = handle();
    const props = { onDiagramEdit: async () => {}, navigationRef: ref, onFindCard: () => {} };
    const { rerender } = show(threeCardMap(["root"], true), props);
    await waitFor(() => expect(document.querySelectorAll(".canvas-card").length).toBe(3));
    expect(ref.current!.searchScope()).toEqual({ exclude: null });
    connect("a");
    await waitFor(() => expect(document.querySelector(".canvas-pick-banner")).not.toBeNull());
    expect(ref.current!.searchScope()).toEqual({ exclude: "a" });
    fireEvent.keyDown(canvas(), { key: "Escape" });
    fireEvent.contextMenu(canvas(), { clientX: 50, clientY: 50 });
    await waitFor(() => expect(document.querySelector(".canvas-menu")).not.toBeNull());
    expect(ref.current!.searchScope()).toBeNull();
    fireEvent.keyDown(canvas(), { key: "Escape" });
    await waitFor(() => expect(document.querySelector(".canvas-menu")).toBeNull());
    const s = threeCardMap(["root"], true);
    rerender(<MapCanvas project={s} activeId="root" busy={false} readOnly={false} preset={4} reset={0} onCard={() => {}} expandAll={false} editingId="b" {...props} />);
    expect(ref.current!.searchScope()).toBeNull();
  });

  it("starting a connection from the focused card unfocuses it: no shade lies over the targets", async () => {
    show(threeCardMap(["root", "a"], true), { onDiagramEdit: async () => {} });
    await waitFor(() => expect(canvas().dataset.focused).toBe("a"));
    await waitFor(() => expect(canvas().dataset.inFocus).toBe("true"));
    connect("a");
    await waitFor(() => expect(document.querySelector(".canvas-pick-banner")).not.toBeNull());
    expect(canvas().dataset.focused).toBeUndefined();
    await waitFor(() => expect(canvas().dataset.inFocus).toBeUndefined());
  });

  it("focuses a found card, and while picking brings an off-screen target into view and opens the link form for it", async () => {
    const ref = handle();
    const { cards } = show(threeCardMap(["root"], true), { onDiagramEdit: async () => {}, navigationRef: ref, onFindCard: () => {} });
    await waitFor(() => expect(document.querySelectorAll(".canvas-card").length).toBe(3));
    act(() => ref.current!.focusCard("b"));
    await waitFor(() => expect(canvas().dataset.focused).toBe("b"));
    expect(cards).toEqual(["b"]);
    fireEvent.keyDown(canvas(), { key: "0" });
    await waitFor(() => expect(canvas().dataset.focused).toBeUndefined());
    connect("a");
    await waitFor(() => expect(document.querySelector(".canvas-pick-banner")).not.toBeNull());
    // The map is panned far off the screen; the target comes back at the same scale, centred,
    // its top at 0.36 × 800.
    fireEvent.wheel(canvas(), { deltaY: 100000 });
    const scale = Number(canvas().dataset.scale);
    act(() => ref.current!.focusCard("b"));
    await waitFor(() => expect(document.querySelector(".canvas-panel[aria-label='Edit connection']")).not.toBeNull());
    const [x, y, k] = document.querySelector<HTMLElement>(".map-canvas-world")!.style.transform.match(/-?[\d.]+/g)!.map(Number);
    expect([x, y, k]).toEqual([expect.closeTo(600 - 1440 * k, 6), 0.36 * 800, expect.closeTo(scale, 4)]);
    expect(cards).toEqual(["b"]);
  });
});

describe("the new-card form", () => {
  it("offers the icon, starting at \"component\", and sends the one chosen", async () => {
    const edits: unknown[] = [];
    show(threeCardMap(["root"], true), { onDiagramEdit: async (edit) => void edits.push(edit) });
    await waitFor(() => expect(document.querySelectorAll(".canvas-card").length).toBe(3));
    fireEvent.contextMenu(canvas(), { clientX: 50, clientY: 50 });
    fireEvent.click(await screen.findByRole("menuitem", { name: "Create card" }));
    const form = await screen.findByRole("form", { name: "Create card" });
    const picker = within(form).getByRole("combobox", { name: "Card icon" });
    expect(picker.textContent).toBe("Component");
    fireEvent.change(within(form).getByRole("textbox", { name: "Card title" }), { target: { value: "  First  " } });
    fireEvent.submit(form);
    await waitFor(() => expect(edits).toHaveLength(1));
    expect(edits[0]).toMatchObject({ cards: [{ title: "First", icon: "component" }] });
    fireEvent.contextMenu(canvas(), { clientX: 50, clientY: 50 });
    fireEvent.click(await screen.findByRole("menuitem", { name: "Create card" }));
    const again = await screen.findByRole("form", { name: "Create card" });
    fireEvent.click(within(again).getByRole("combobox", { name: "Card icon" }));
    fireEvent.change(screen.getByRole("searchbox", { name: "Search options" }), { target: { value: "database" } });
    fireEvent.click(screen.getAllByRole("option")[0]);
    fireEvent.change(within(again).getByRole("textbox", { name: "Card title" }), { target: { value: "Second" } });
    fireEvent.submit(again);
    await waitFor(() => expect(edits).toHaveLength(2));
    expect(edits[1]).toMatchObject({ cards: [{ title: "Second", icon: "database" }] });
  });
});

describe("pointer, wheel and keys", () => {
  // The document has no pointer events of its own.
  if (!("PointerEvent" in window))
    Object.assign(window, {
      PointerEvent: class extends MouseEvent {
        pointerId: number;
        pointerType: string;
        constructor(type: string, init: PointerEventInit = {}) {
          super(type, init);
          this.pointerId = init.pointerId ?? 1;
          this.pointerType = init.pointerType ?? "mouse";
        }
      },
    });
  const world = () => document.querySelector<HTMLElement>(".map-canvas-world")!.style.transform.match(/-?[\d.]+/g)!.map(Number);

  it("a press on the grip that moves under 4 px keeps the focus; moving on unfocuses", async () => {
    show(threeCardMap(["root", "a"], true), { onDiagramEdit: async () => {} });
    await waitFor(() => expect(canvas().dataset.focused).toBe("a"));
    const grip = document.querySelector('.canvas-card[data-card-id="a"] .canvas-card-grip')!;
    const at = (type: string, x: number) => fireEvent[type as "pointerDown"](type === "pointerDown" ? grip : canvas(), { pointerId: 3, button: 0, clientX: x, clientY: 100 });
    at("pointerDown", 100);
    at("pointerMove", 103);
    at("pointerUp", 103);
    await act(async () => {});
    expect(canvas().dataset.focused).toBe("a");
    at("pointerDown", 100);
    at("pointerMove", 105);
    await waitFor(() => expect(canvas().dataset.focused).toBeUndefined());
  });

  it.each([
    ["lines", 1, 16, 16],
    ["pages", 2, 1200, 800],
  ])("a wheel turn in %s pans by its unit across and down", async (_name, deltaMode, across, down) => {
    show(threeCardMap(["root"], true));
    await waitFor(() => expect(document.querySelectorAll(".canvas-card").length).toBe(3));
    const [x, y] = world();
    fireEvent.wheel(canvas(), { deltaMode, deltaX: 1, deltaY: 0 });
    expect(world()[0]).toBeCloseTo(x - across, 6);
    fireEvent.wheel(canvas(), { deltaMode, deltaX: 0, deltaY: 1 });
    expect(world()[1]).toBeCloseTo(y - down, 6);
  });

  it("ignores the wheel while an area is selected", async () => {
    const selection = { ids: [], branchRoots: [], change: () => {} };
    show(threeCardMap(["root"], true), { selection });
    await waitFor(() => expect(document.querySelectorAll(".canvas-card").length).toBe(3));
    const before = world();
    fireEvent.pointerDown(document.querySelector(".map-canvas-surface")!, { pointerId: 4, button: 0, shiftKey: true, clientX: 5, clientY: 5 });
    fireEvent.wheel(canvas(), { deltaX: 50, deltaY: 50 });
    expect(world()).toEqual(before);
  });

  it("pinches with two touch points about their centre, and ignores the wheel meanwhile", async () => {
    show(threeCardMap(["root"], true));
    await waitFor(() => expect(document.querySelectorAll(".canvas-card").length).toBe(3));
    const [x, y, scale] = world();
    const surface = document.querySelector(".map-canvas-surface")!;
    const touch = (type: "pointerDown" | "pointerMove" | "pointerUp", pointerId: number, clientX: number) =>
      fireEvent[type](type === "pointerDown" ? surface : canvas(), { pointerId, pointerType: "touch", button: 0, clientX, clientY: 400 });
    touch("pointerDown", 1, 500);
    touch("pointerDown", 2, 700);
    // 200 px apart spread to 300, the centre moved from 600 to 650.
    touch("pointerMove", 2, 800);
    const pinched = world();
    expect(pinched[2]).toBeCloseTo(1.5 * scale, 6);
    expect(pinched[0]).toBeCloseTo(650 - (600 - x) * 1.5, 6);
    expect(pinched[1]).toBeCloseTo(400 - (400 - y) * 1.5, 6);
    fireEvent.wheel(canvas(), { deltaX: 50, deltaY: 50 });
    expect(world()).toEqual(pinched);
    touch("pointerUp", 2, 800);
    fireEvent.wheel(canvas(), { deltaX: 50, deltaY: 0 });
    expect(world()[0]).toBeCloseTo(pinched[0] - 50, 6);
  });

  it("is marked while Shift is held, until it is released or the window loses the focus", async () => {
    show(threeCardMap(["root"], true));
    await waitFor(() => expect(document.querySelectorAll(".canvas-card").length).toBe(3));
    fireEvent.keyDown(window, { key: "Shift", shiftKey: true });
    expect(canvas().dataset.shift).toBe("true");
    fireEvent.keyUp(window, { key: "Shift", shiftKey: false });
    expect(canvas().dataset.shift).toBeUndefined();
    fireEvent.keyDown(document.body, { key: "Shift", shiftKey: true });
    expect(canvas().dataset.shift).toBe("true");
    fireEvent.blur(window);
    expect(canvas().dataset.shift).toBeUndefined();
  });

  it.each([
    ["both ends left of the view by more than 10 px", { x: -11, y: 50 }, { x: -300, y: 500 }, true],
    ["one end 10 px left, the other far left", { x: -10, y: 50 }, { x: -300, y: 500 }, false],
    ["both below the view", { x: 50, y: 811 }, { x: 900, y: 2000 }, true],
    ["across the view from left to right", { x: -500, y: 50 }, { x: 1800, y: 60 }, false],
    ["left and above, on different sides", { x: -500, y: 50 }, { x: 50, y: -500 }, false],
  ])("a relation with %s is drawn: %s", (_name, a, b, outside) => {
    expect(outsideView(a, b, 1200, 800)).toBe(outside);
  });
});
