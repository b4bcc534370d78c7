// @vitest-environment jsdom
// The map footer in the diagram: the expand toggle, the status line and which buttons a card
// being edited leaves usable.
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { FakeBridge } from "../../api/fake";
import { installAppFake, NO_AI_SETTINGS } from "../../api/fakeApp";
import { sizeTheCanvas, threeCardMap } from "../canvas/canvasTesting";
import { AppShell } from "./AppShell";

let fake: FakeBridge;

const STORED = threeCardMap(["root", "a"]);

beforeEach(() => {
  fake = installAppFake({ ...NO_AI_SETTINGS, preferences: { lastProject: "m" } }, [{ id: "m", title: "Map m", cardCount: 3, hasRepository: false, access: "owner" }])
    .answer("get_project", STORED)
    .answer("save_route", null)
    .answer("mcp_servers", []);
  localStorage.setItem("zembrook.project-view.m", JSON.stringify({ mode: "scheme", preset: 4, selectedIds: [], branchRoots: [], version: 2 }));
  sizeTheCanvas();
});

afterEach(() => {
  cleanup();
  fake.uninstall();
});

const button = (name: string) => screen.getByRole("button", { name });

describe("the map footer", () => {
  it("reads the card count and the active card's layer, and toggles all cards unfolding", async () => {
    render(<AppShell />);
    await waitFor(() => expect(document.querySelector("#map-status")?.textContent).toBe("3 cards · layer 2"));
    const toggle = button("Always expand cards");
    expect(toggle.getAttribute("aria-pressed")).toBe("true");
    expect(toggle.title).toBe("Restore card collapsing");
    // Every card near the view shows its body while all unfold.
    await waitFor(() => expect(document.querySelectorAll(".canvas-card .map-card[data-shown]").length).toBe(3));
    fireEvent.click(toggle);
    expect(toggle.getAttribute("aria-pressed")).toBe("false");
    expect(toggle.title).toBe("Expand all cards");
    // Folded: only the focused card shows more than its heading. The map opened on its active
    // card "a", which is not the root, so that card is focused.
    await waitFor(() => expect([...document.querySelectorAll<HTMLElement>(".map-card[data-shown]")].map((c) => c.dataset.cardId)).toEqual(["a"]));
    expect(document.querySelectorAll(".canvas-card .map-card-heading").length).toBe(3);
    fireEvent.click(toggle);
    await waitFor(() => expect(document.querySelectorAll(".map-card[data-shown]").length).toBe(3));
  });

  it("while a card is edited leaves only the expand toggle, the map chat and the details usable", async () => {
    render(<AppShell />);
    await waitFor(() => expect(document.querySelector('.map-card[data-card-id="a"] .map-card-actions')).toBeTruthy());
    const footer = document.querySelector(".status-actions")!;
    const enabled = () =>
      [...footer.querySelectorAll("button")]
        .filter((b) => !b.disabled)
        .map((b) => b.getAttribute("aria-label") ?? b.textContent)
        .sort();
    const all = enabled();
    expect(all).toEqual(["Always expand cards", "Card details", "Create card", "Find a card", "Map chat", "Show entire map"]);
    fireEvent.click(button("Edit card"));
    await waitFor(() => expect(document.querySelector(".map-card-editing")).toBeTruthy());
    expect(enabled()).toEqual(["Always expand cards", "Card details", "Map chat"]);
    fireEvent.click(button("Always expand cards"));
    // The edited card stays unfolded with the others folded.
    await waitFor(() => expect([...document.querySelectorAll(".map-card[data-shown]")].map((c) => c.getAttribute("data-card-id"))).toEqual(["a"]));
  });

  it("opens the map chat from the footer and closes the card details; the top bar has no map chat of its own", async () => {
    render(<AppShell />);
    await waitFor(() => expect(button("Map chat")).toBeTruthy());
    fireEvent.click(button("Card details"));
    await waitFor(() => expect(document.querySelector(".card-details")).toBeTruthy());
    fireEvent.click(button("Map chat"));
    await waitFor(() => expect(document.querySelector(".chat-panel-scheme")).toBeTruthy());
    expect(document.querySelector(".card-details")).toBeNull();
    expect(button("Map chat").getAttribute("aria-pressed")).toBe("true");
    expect(button("Card details").getAttribute("aria-pressed")).toBe("false");
    expect([...document.querySelectorAll(".top-bar button")].map((b) => b.textContent)).not.toContain("Map chat");
    fireEvent.click(button("Map chat"));
    await waitFor(() => expect(document.querySelector(".chat-panel-scheme")).toBeNull());
  });

  it("keeps the view the diagram was left with and shows it again on coming back", async () => {
    render(<AppShell />);
    const canvas = () => document.querySelector<HTMLElement>(".map-canvas");
    await waitFor(() => expect(canvas()?.dataset.focused).toBe("a"));
    const opened = Number(canvas()!.dataset.scale);
    fireEvent.keyDown(canvas()!, { key: "-" });
    await waitFor(() => expect(canvas()!.dataset.moving).toBeUndefined());
    const left = { scale: canvas()!.dataset.scale, world: document.querySelector<HTMLElement>(".map-canvas-world")!.style.transform };
    expect(Number(left.scale)).toBeCloseTo(opened / 1.22, 3);
    fireEvent.click(button("Chat"));
    await waitFor(() => expect(canvas()).toBeNull());
    fireEvent.click(button("Diagram"));
    await waitFor(() => expect(canvas()?.dataset.scale).toBe(left.scale));
    const numbers = (t: string) => t.match(/-?[\d.]+/g)!.map(Number);
    const back = numbers(document.querySelector<HTMLElement>(".map-canvas-world")!.style.transform);
    numbers(left.world).forEach((v, i) => expect(back[i]).toBeCloseTo(v, 6));
    // A restored view focuses nothing.
    expect(canvas()!.dataset.focused).toBeUndefined();
  });
});

describe("the map footer of a blank canvas", () => {
  it("offers the toolbar without the card search", async () => {
    const blank = threeCardMap(["root"]);
    blank.project.cards = [{ ...blank.project.cards[0], body: "", children: [], position: { x: 0, y: 0 } }];
    fake.answer("get_project", blank);
    render(<AppShell />);
    await waitFor(() => expect(document.querySelector("#map-status")?.textContent).toBe("0 cards · layer 1"));
    const shown = [...document.querySelectorAll(".status-actions button")].map((b) => b.getAttribute("aria-label") ?? b.textContent).sort();
    expect(shown).toEqual(["Always expand cards", "Card details", "Create card", "Map chat", "Show entire map"]);
  });
});
