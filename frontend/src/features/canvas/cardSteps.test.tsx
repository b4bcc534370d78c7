// @vitest-environment jsdom
// A focused card's way on from the map: its previous and next buttons and the mouse's back and
// forward buttons step along the lines, and its Research action opens the study of that card.
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { FakeBridge } from "../../api/fake";
import { installAppFake, OPENAI_SETTINGS } from "../../api/fakeApp";
import { AppShell } from "../shell/AppShell";
import { sizeTheCanvas, threeCardMap } from "./canvasTesting";

let fake: FakeBridge;

beforeEach(() => {
  fake = installAppFake({ ...OPENAI_SETTINGS, preferences: { ...OPENAI_SETTINGS.preferences, lastProject: "m" } }, [
    { id: "m", title: "Map m", cardCount: 3, hasRepository: false, access: "owner" },
  ])
    .answer("get_project", threeCardMap(["root", "a"]))
    .answer("save_route", null)
    .answer("mcp_servers", [])
    .answer("get_card_prompts", [])
    .answer("ai_models", [])
    .answer("provider_limits", null);
  localStorage.setItem("zembrook.project-view.m", JSON.stringify({ mode: "scheme", preset: 4, selectedIds: [], branchRoots: [], version: 2 }));
  sizeTheCanvas();
});

afterEach(() => {
  cleanup();
  fake.uninstall();
});

const canvas = () => document.querySelector<HTMLElement>(".map-canvas");
// The action row shows once the focused card has unfolded; the first one waits for the
// canvas's own code to load, which takes longer than the default second on a busy machine.
const WAIT = { timeout: 5000 };
const rowOf = (id: string) => waitFor(() => expect(document.querySelector(`.map-card[data-card-id="${id}"] .map-card-actions:not([inert])`)).toBeTruthy(), WAIT);
const mouseButton = (button: 3 | 4) => fireEvent.mouseUp(window, { button });

describe("a focused card on the map", () => {
  it("steps to its previous and next card by its buttons and by the mouse's back and forward", async () => {
    render(<AppShell />);
    await rowOf("a");
    fireEvent.click(screen.getByRole("button", { name: "Next card" }));
    await waitFor(() => expect(canvas()?.dataset.focused).toBe("b"));
    await rowOf("b");
    expect(document.querySelector("#map-status")?.textContent).toBe("3 cards · layer 3");
    // The last card has no next: the row offers only the way back.
    expect(screen.queryByRole("button", { name: "Next card" })).toBeNull();
    mouseButton(3);
    await waitFor(() => expect(canvas()?.dataset.focused).toBe("a"));
    mouseButton(3);
    await waitFor(() => expect(canvas()?.dataset.focused).toBe("root"));
    mouseButton(4);
    await waitFor(() => expect(canvas()?.dataset.focused).toBe("a"));
    expect(document.querySelector("#map-status")?.textContent).toBe("3 cards · layer 2");
  });

  it("opens the topic study of the card from its Research action", async () => {
    render(<AppShell />);
    await rowOf("a");
    fireEvent.click(screen.getByRole("button", { name: "Research" }));
    await waitFor(() => expect(document.querySelector("dialog[open] .modal-header")?.textContent).toContain("Research card"));
    // The card's step label as the hint, once the dialog's code has loaded.
    await waitFor(() => expect(document.querySelector("dialog[open]")?.textContent).toContain("Alpha"));
  });
});
