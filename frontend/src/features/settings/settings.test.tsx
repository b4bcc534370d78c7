// @vitest-environment jsdom
import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { readFileSync } from "node:fs";
import { beforeEach, describe, expect, it } from "vitest";
import type { FakeBridge } from "../../api/fake";
import { fakeForEachTest, installAppFake, NO_AI_SETTINGS } from "../../api/fakeApp";
import { AppShell } from "../shell/AppShell";
import { profileOf, shownEffort } from "./reasoning";
import { layOutFacesAhead } from "./SettingsDialog";
import { chooseOption } from "../../ui/dropdownTesting";

let fake: FakeBridge;

const OFFLINE = { ...NO_AI_SETTINGS, preferences: { lastProject: null, provider: "offline" } };
const CONNECTED = {
  ...OFFLINE,
  preferences: { provider: "openai", model: "fake-one", effort: "ultra" },
  connectedProviders: ["openai"],
  aiConnected: true,
};
const MODELS = [
  { slug: "fake-one", displayName: "Fake One", reasoning: { levels: ["low", "medium", "high"], defaultEffort: "high" } },
  { slug: "fake-two", displayName: "Fake Two", reasoning: { levels: ["high"], defaultEffort: "high" } },
];

fakeForEachTest(
  () =>
    (fake = installAppFake(OFFLINE)
      .answer("chatgpt_status", { active: null, accounts: [] })
      .answer("ai_models", MODELS)
      // The settings dialog lists the MCP servers too.
      .answer("mcp_servers", [])),
);

// The frame's buttons are enabled once the settings are loaded.
async function press(name: string) {
  const button = await screen.findByRole("button", { name });
  await waitFor(() => expect(button.hasAttribute("disabled")).toBe(false), { timeout: 5000 });
  fireEvent.click(button);
}


describe("reasoning profiles", () => {
  it("reads the catalogue by exact name or a dated prefix, and picks the effort shown", () => {
    expect(profileOf("openai", "gpt-5.5").levels).toEqual(["none", "low", "medium", "high", "xhigh"]);
    expect(profileOf("chatgpt", "gpt-5.5-2026-01-01").levels).toEqual(["none", "low", "medium", "high", "xhigh"]);
    expect(profileOf("openai", "gpt-5.55").levels).toEqual([]);
    expect(profileOf("openai", "unknown-model").levels).toEqual([]);
    const cases: [string[], string | null, string | null | undefined, string | null][] = [
      [["low", "medium", "high"], "high", "ultra", "high"],
      [["low", "medium", "high"], null, "ultra", "medium"],
      [["low", "high"], null, null, "low"],
      [["low", "high"], "high", "low", "low"],
      [[], null, "high", null],
    ];
    for (const [levels, defaultEffort, stored, shown] of cases)
      expect(shownEffort({ levels, defaultEffort }, stored)).toBe(shown);
  });
});

describe("the settings dialog", () => {
  it.each([
    ["names the known, signed-out active account", "acct-2", "acct-2"],
    ["names no account when none is active", null, undefined],
  ])("signing in to ChatGPT %s", async (_, active, sent) => {
    fake
      .answer("chatgpt_status", { active, accounts: active ? [{ id: active, label: "work", signedIn: false, planEnabled: true }] : [] })
      .answer("chatgpt_login", { active: "acct-2", accounts: [{ id: "acct-2", label: "work", signedIn: true, planEnabled: true }] });
    render(<AppShell />);
    await press("Settings");
    const row = (await screen.findByText("ChatGPT", undefined, { timeout: 5000 })).closest<HTMLElement>("li")!;
    await waitFor(() => expect(fake.callsOf("chatgpt_status").length).toBeGreaterThan(0));
    // The status is read once the dialog opens; the button is pressed after its answer.
    await new Promise((r) => setTimeout(r, 0));
    fireEvent.click(within(row).getByRole("button", { name: "Connect" }));
    await waitFor(() => expect(fake.callsOf("chatgpt_login")).toHaveLength(1));
    expect(fake.last("chatgpt_login")?.args.account).toBe(sent);
  });

  it("connects a key with the trimmed key, takes the returned view and lists the models", async () => {
    fake.answer("ai_connect", CONNECTED);
    render(<AppShell />);
    await press("Settings");
    const row = (await screen.findByText("OpenAI", undefined, { timeout: 5000 })).closest<HTMLElement>("li")!;
    fireEvent.click(within(row).getByRole("button", { name: "Connect" }));
    const key = within(row).getByLabelText("OpenAI API key");
    const submit = () => within(row).getAllByRole("button", { name: "Connect" }).find((b) => b.getAttribute("type") === "submit")!;
    fireEvent.change(key, { target: { value: "   " } });
    expect(submit().hasAttribute("disabled")).toBe(true);
    fireEvent.change(key, { target: { value: "  sk-test  " } });
    fireEvent.click(submit());
    await within(row).findByText("Connected", undefined, { timeout: 5000 });
    expect(fake.last("ai_connect")?.args).toEqual({ provider: "openai", key: "sk-test" });
    // The picker in the sidebar shows the model and the effort its profile allows.
    const trigger = await screen.findByRole("button", { name: "AI model · Fake One" }, { timeout: 5000 });
    expect(screen.getByRole("button", { name: "Reasoning effort · High" })).toBeTruthy();
    fireEvent.click(trigger);
    const popup = screen.getByRole("group", { name: "Model selection" });
    expect(within(popup).getAllByRole("button").map((b) => b.textContent)).toEqual(["Fake One", "Fake Two"]);
  });

  it("shows a failing connection under its row and keeps the row as it was", async () => {
    fake.fail("ai_connect", "AI_PROVIDER_UNAUTHORIZED");
    render(<AppShell />);
    // The sidebar's button: the new-project draft's start composer offers one too.
    const sidebar = await waitFor(
      () => {
        const footer = document.querySelector<HTMLElement>(".sidebar-footer");
        expect(footer).not.toBeNull();
        return footer!;
      },
      { timeout: 5000 },
    );
    fireEvent.click(await within(sidebar).findByRole("button", { name: "Connect AI" }, { timeout: 5000 }));
    const dialog = await screen.findByRole("dialog", { name: "Connect AI" }, { timeout: 5000 });
    await within(dialog).findByText("AI integrations");
    expect(within(dialog).queryByText("Appearance theme")).toBeNull();
    const row = (await screen.findByText("Claude", undefined, { timeout: 5000 })).closest<HTMLElement>("li")!;
    fireEvent.click(within(row).getByRole("button", { name: "Connect" }));
    fireEvent.change(within(row).getByLabelText("Claude API key"), { target: { value: "bad" } });
    fireEvent.submit(within(row).getByLabelText("Claude API key").closest("form")!);
    expect((await within(row).findByRole("alert")).textContent).not.toBe("");
    expect(within(row).queryByText("Connected")).toBeNull();
  });

  it("sends the tool access and shows what the back end answers", async () => {
    fake.answer("set_tool_access", "sensitive");
    render(<AppShell />);
    await press("Settings");
    await screen.findByText("AI integrations", undefined, { timeout: 5000 });
    const select = await screen.findByLabelText("Tool access", undefined, { timeout: 5000 });
    chooseOption(select, "Sensitive actions only");
    await waitFor(() => expect(select.textContent).toBe("Sensitive actions only"), { timeout: 5000 });
    expect(fake.last("set_tool_access")?.args).toEqual({ access: "sensitive" });
    expect(screen.getByText("Applies to built-in chat tools on this device.")).toBeTruthy();
  });

  it("applies a theme at once and names the desktop's theme in the automatic choice", async () => {
    render(<AppShell />);
    await press("Settings");
    expect(((await screen.findByLabelText("Auto (Light)", undefined, { timeout: 5000 })) as HTMLInputElement).checked).toBe(true);
    fireEvent.click(screen.getByLabelText("Ocean"));
    expect(document.documentElement.dataset.theme).toBe("ocean");
    expect((screen.getByLabelText("Ocean") as HTMLInputElement).checked).toBe(true);
  });
});

describe("the reasoning effort slider", () => {
  // jsdom has no pointer events: mouse events under their name carry the coordinates and buttons.
  beforeEach(() => {
    if (!("PointerEvent" in window)) Object.assign(window, { PointerEvent: class extends MouseEvent {} });
  });
  async function openSlider() {
    fake.uninstall();
    fake = installAppFake(CONNECTED)
      .answer("chatgpt_status", { active: null, accounts: [] })
      .answer("ai_models", MODELS)
      .answer("mcp_servers", [])
      .answer("set_effort", (call) => ({ ...CONNECTED, preferences: { ...CONNECTED.preferences, effort: call.args.effort } }));
    render(<AppShell />);
    fireEvent.click(await screen.findByRole("button", { name: "Reasoning effort · High" }, { timeout: 5000 }));
    const slider = screen.getByRole("slider", { name: "Reasoning effort" });
    // jsdom lays nothing out: a track of 200 px from the left edge, Low, Medium and High at 0, 100 and 200.
    slider.querySelector(".discrete-slider-track")!.getBoundingClientRect = () => ({ left: 0, width: 200, top: 0, height: 4, right: 200, bottom: 4, x: 0, y: 0, toJSON: () => ({}) });
    return slider;
  }
  const efforts = () => fake.callsOf("set_effort").map((c) => c.args.effort);

  it("marks the inner positions and commits a key at once", async () => {
    const slider = await openSlider();
    expect(slider.querySelectorAll(".discrete-slider-mark")).toHaveLength(1);
    expect(slider.getAttribute("aria-valuetext")).toBe("High");
    fireEvent.keyDown(slider, { key: "End" });
    expect(efforts()).toEqual([]);
    fireEvent.keyDown(slider, { key: "Home" });
    await waitFor(() => expect(efforts()).toEqual(["low"]));
    await waitFor(() => expect(screen.getByRole("button", { name: "Reasoning effort · Low" })).toBeTruthy());
  });

  it.each([
    ["a release commits the nearest position", (s: HTMLElement) => fireEvent.pointerUp(s, { clientX: 110, button: 0 }), ["medium"]],
    ["a cancelled pointer commits nothing", (s: HTMLElement) => fireEvent.pointerCancel(s), []],
    ["a move without a pressed button commits nothing", (s: HTMLElement) => fireEvent.pointerMove(s, { clientX: 10, buttons: 0 }), []],
    ["the window losing the focus commits nothing", () => fireEvent.blur(window), []],
  ])("dragging: %s", async (_, end, committed) => {
    const slider = await openSlider();
    // Pressed on the thumb (High, at 200 px) and moved near Medium: shown, not yet sent.
    fireEvent.pointerDown(slider, { clientX: 196, button: 0, buttons: 1 });
    fireEvent.pointerMove(slider, { clientX: 106, buttons: 1 });
    expect(slider.getAttribute("aria-valuetext")).toBe("Medium");
    expect(efforts()).toEqual([]);
    end(slider);
    fireEvent.pointerUp(slider, { clientX: 110, button: 0 });
    await waitFor(() => expect(efforts()).toEqual(committed));
    if (!committed.length) expect(slider.getAttribute("aria-valuetext")).toBe("High");
  });
});

describe("the dialog's faces laid out ahead", () => {
  it("lays out every face the dialog's style sheets give, hidden from everyone, and leaves nothing in the page", async () => {
    const root = document.createElement("div");
    document.body.append(root);
    const added: Element[] = [];
    const watch = new MutationObserver((records) => records.forEach((r) => r.addedNodes.forEach((n) => added.push(n as Element))));
    watch.observe(root, { childList: true });
    layOutFacesAhead(root);
    await Promise.resolve();
    watch.disconnect();
    expect(root.childNodes).toHaveLength(0);
    expect(added).toHaveLength(1);
    const box = added[0] as HTMLElement;
    expect(box.getAttribute("aria-hidden")).toBe("true");
    expect(box.style.visibility).toBe("hidden");
    const sheets = ["./settings.css", "../../styles.css"].map((f) => readFileSync(new URL(f, import.meta.url), "utf8")).join("\n");
    const classes = [...box.querySelectorAll("span")].map((s) => s.className);
    expect(classes).toContain("modal-title");
    for (const name of classes) expect(sheets, name).toMatch(new RegExp(`\\.${name}[\\s,{:]`));
    root.remove();
  });
});
