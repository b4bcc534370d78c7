// @vitest-environment jsdom
// What a pan touches: the world's transform and the grid, and no card element, whose handlers
// still act on the latest state afterwards.
import { act, cleanup, fireEvent, render, waitFor } from "@testing-library/react";
import { createElement } from "react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { MapCanvas } from "./MapCanvas";
import { sizeTheCanvas, threeCardMap } from "./canvasTesting";

const drawn = vi.hoisted(() => new Map<string, number>());
vi.mock("../cards/MapCard", async (importOriginal) => {
  const real = await importOriginal<typeof import("../cards/MapCard")>();
  return {
    ...real,
    MapCard: (props: Parameters<typeof real.MapCard>[0]) => {
      drawn.set(props.card.id, (drawn.get(props.card.id) ?? 0) + 1);
      return createElement(real.MapCard, props);
    },
  };
});

beforeEach(() => {
  sizeTheCanvas();
  drawn.clear();
});
afterEach(cleanup);

it("a pan moves the world and the grid, draws no card again and restyles none; a card clicked afterwards is focused", async () => {
  const cards: string[] = [];
  render(<MapCanvas project={threeCardMap(["root"], true)} activeId="root" busy={false} readOnly={false} preset={4} reset={0} onCard={(id) => cards.push(id)} expandAll={false} onDiagramEdit={async () => {}} />);
  await waitFor(() => expect(document.querySelectorAll(".canvas-card").length).toBe(3));
  await act(async () => {});
  const canvas = document.querySelector<HTMLElement>(".map-canvas")!;
  const world = document.querySelector<HTMLElement>(".map-canvas-world")!;
  const grid = document.querySelector<HTMLElement>(".map-canvas-grid")!;
  const before = { drawn: new Map(drawn), world: world.style.transform, grid: grid.style.getPropertyValue("--grid-offset-x") };
  for (let i = 0; i < 5; i++) {
    fireEvent.wheel(canvas, { deltaX: 7, deltaY: 3 });
    await act(async () => {});
  }
  expect(world.style.transform).not.toBe(before.world);
  expect(grid.style.getPropertyValue("--grid-offset-x")).not.toBe(before.grid);
  // Set on the canvas, the grid's offset would be inherited by every card.
  expect(canvas.style.getPropertyValue("--grid-offset-x")).toBe("");
  expect(drawn).toEqual(before.drawn);
  fireEvent.click(document.querySelector('.map-card[data-card-id="b"] .map-card-title')!);
  await waitFor(() => expect(canvas.dataset.focused).toBe("b"));
  expect(cards).toEqual(["b"]);
});
