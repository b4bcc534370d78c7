// @vitest-environment jsdom
// The assistant chat in the application view against the recording bridge: a queued message
// runs a turn through map_assist, and what the turn's reply leaves in the chat.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { StoredProject, TurnResult } from "../../api";
import type { FakeBridge, RecordedCall } from "../../api/fake";
import { installAppFake, OPENAI_SETTINGS } from "../../api/fakeApp";
import { readIndex, readTranscript, writeDraft, writeIndex, writeQueue, writeTranscript, type ChatMessage } from "../../state/chatStore";
import { projectViewKey } from "../../state/viewState";
import { AppShell } from "../shell/AppShell";
import { ClarificationDialog } from "./AssistantDialogs";
import type { Assistant } from "./useAssistant";

let fake: FakeBridge;
const WAIT = { timeout: 5000 };

function project(): StoredProject {
  return {
    project: {
      schemaVersion: 1,
      projectId: "p",
      title: "Engine",
      topic: null,
      rootCardId: "root",
      cards: [
        { id: "root", title: "Engine", body: "Body", children: ["step"], sources: [] },
        { id: "step", title: "Step", body: "Body", sources: [] },
      ],
    },
    route: [],
    stale: [],
    folders: [],
  } as StoredProject;
}

const result = (reply: TurnResult["reply"], extra: Partial<TurnResult> = {}): TurnResult => ({
  reply,
  error: null,
  changeId: null,
  chatIcon: null,
  files: [],
  ...extra,
});

// Answers the calls of map_assist in order, each with the next function of `turns`.
function scriptTurns(turns: ((call: RecordedCall) => unknown)[]): RecordedCall[] {
  const seen: RecordedCall[] = [];
  fake.answer("map_assist", (call: RecordedCall) => {
    seen.push(call);
    const next = turns.shift();
    if (!next) throw "no turn scripted";
    return next(call);
  });
  return seen;
}

// A reading question waiting in the queue of the first chat: the open project sends it at once.
function queueQuestion(text: string) {
  writeQueue(null, "p", "initial", [{ id: "q1", view: "reading", text }]);
}

const stored = (): ChatMessage[] => readTranscript(null, "p", "initial");

beforeEach(() => {
  fake = installAppFake(OPENAI_SETTINGS, [{ id: "p", title: "Engine", cardCount: 2, hasRepository: false, access: "owner" }])
    .answer("get_project", () => project())
    .answer("ai_models", [])
    .answer("save_route", null)
    .answer("control_map_assist", null);
});

afterEach(() => {
  cleanup();
  fake.uninstall();
});

describe("the clarification dialog", () => {
  it("sends the chosen option and the typed text as the answer, with the clarifying question in the history", { timeout: 20000 }, async () => {
    const seen = scriptTurns([
      () => result({ type: "clarify", question: "Which part?", options: ["The start", "The end"] }),
      () => result({ type: "answer", text: "The start is simple." }),
    ]);
    queueQuestion("Explain it");
    render(<AppShell />);
    const dialog = await screen.findByRole("dialog", { name: "Clarification about the map" }, WAIT);
    fireEvent.click(within(dialog).getByLabelText("The start"));
    fireEvent.change(within(dialog).getByLabelText("Your own answer or extra details"), { target: { value: " briefly " } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Send question" }));
    await waitFor(() => expect(seen.length).toBe(2), WAIT);
    const sent = seen[1].args.messages as { role: string; text: string }[];
    expect(sent.slice(-2)).toEqual([
      { role: "assistant", text: "Which part?\n1. The start\n2. The end" },
      { role: "user", text: "The start\nbriefly" },
    ]);
    await waitFor(() => expect(stored().map((m) => m.text).pop()).toBe("The start is simple."), WAIT);
    expect(dialog.isConnected && dialog.hasAttribute("open")).toBe(false);
  });

  // A turn that cannot start (another long operation took the frame meanwhile) leaves the
  // dialog open with its reason and the typed answer.
  it("shows a turn that cannot start inside the dialog and keeps the answer", async () => {
    const assistant = {
      clarification: { question: "Which part?", options: [], card: null, scope: {}, view: "reading", history: [], projectId: "p" },
      runTurn: vi.fn(() => Promise.reject("Wait for the current operation to finish")),
      closeClarification: vi.fn(),
    } as unknown as Assistant;
    render(<ClarificationDialog assistant={assistant} busy={false} />);
    const field = screen.getByLabelText("Your own answer or extra details") as HTMLTextAreaElement;
    fireEvent.change(field, { target: { value: "the start" } });
    const send = screen.getByRole("button", { name: "Send question" });
    fireEvent.click(send);
    expect((await screen.findByRole("alert", {}, WAIT)).textContent).toBe("Wait for the current operation to finish");
    expect(assistant.runTurn).toHaveBeenCalledTimes(1);
    expect(assistant.closeClarification).not.toHaveBeenCalled();
    expect(field.value).toBe("the start");
    expect(send.hasAttribute("disabled")).toBe(false);
  });
});

describe("a cancelled turn", () => {
  it("keeps the reply's change id and title change in its interrupted message, which offers the review", { timeout: 20000 }, async () => {
    let finish: (value: unknown) => void = () => {};
    const seen = scriptTurns([
      (call) => {
        call.send("onReady", null);
        return new Promise((resolve) => (finish = resolve));
      },
      () => result({ type: "answer", text: "Second answer." }),
    ]);
    queueQuestion("Rename the project");
    render(<AppShell />);
    fireEvent.click(await screen.findByRole("button", { name: "Stop" }, WAIT));
    const phases = () => fake.callsOf("control_map_assist").map((c) => c.args.phase);
    await waitFor(() => expect(phases()).toEqual(["paused"]), WAIT);
    // A message sent while the turn is paused cancels it and goes next.
    const composer = document.querySelector<HTMLTextAreaElement>(".chat-panel-reading .chat-composer textarea")!;
    fireEvent.change(composer, { target: { value: "Something else" } });
    fireEvent.keyDown(composer, { key: "Enter" });
    await waitFor(() => expect(phases()).toEqual(["paused", "cancelled"]), WAIT);
    const titleChange = { from: "Engine", to: "Motor" };
    await act(async () => finish(result({ type: "answer", text: "Renamed." }, { changeId: "ch1", titleChange })));
    await waitFor(() => expect(seen.length).toBe(2), WAIT);
    await waitFor(() => expect(stored().map((m) => m.text).pop()).toBe("Second answer."), WAIT);
    const kept = stored().filter((m) => m.interrupted);
    expect(kept).toEqual([{ role: "assistant", text: "", interrupted: true, changeId: "ch1", titleChange }]);
    const article = document.querySelector(".chat-panel-reading .chat-interrupted")!;
    expect(within(article as HTMLElement).getByRole("button", { name: "Review changes" })).toBeTruthy();
  });
});

describe("a view-only project", () => {
  // The interface's own guard: the back end would refuse edits too, but nothing asks for them.
  it("sends a queued message that allows edits with allowEdits and linksOnly false", { timeout: 20000 }, async () => {
    const seen = scriptTurns([() => result({ type: "answer", text: "Read only." })]);
    fake
      .answer("list_projects", [{ id: "p", title: "Engine", cardCount: 2, hasRepository: false, access: "view" }])
      .answer("get_project", () => ({ ...project(), access: "view" }));
    writeQueue(null, "p", "initial", [{ id: "q1", view: "reading", text: "Add a card", scope: { branchIds: [], allowEdits: true, linksOnly: true } }]);
    render(<AppShell />);
    await waitFor(() => expect(seen.length).toBe(1), WAIT);
    expect(seen[0].args).toMatchObject({ allowEdits: false, linksOnly: false });
    await waitFor(() => expect(stored().map((m) => m.text).pop()).toBe("Read only."), WAIT);
    expect(stored()[0].request?.scope).toMatchObject({ allowEdits: false, linksOnly: false });
  });
});

describe("resuming a stopped turn", () => {
  // A chat whose running turn was stopped by closing its tab, reopened: Resume asks again and
  // keeps the stopped turn's record, whose changes stay on disk and must stay reviewable.
  it("asks the unanswered message again and keeps the Work stopped record with its review", { timeout: 20000 }, async () => {
    const seen = scriptTurns([() => result({ type: "answer", text: "Done now." })]);
    const question: ChatMessage = { id: "u1", role: "user", text: "Build a map", request: { view: "reading", scope: { branchIds: [], allowEdits: true, linksOnly: false } } };
    const stopped: ChatMessage = { role: "assistant", text: "", interrupted: true, changeId: "ch1", progress: "Writing cards" };
    writeTranscript(null, "p", "initial", [{ role: "user", text: "Hello" }, { role: "assistant", text: "Hi." }, question, stopped]);
    render(<AppShell />);
    fireEvent.click(await screen.findByRole("button", { name: "Resume" }, WAIT));
    await waitFor(() => expect(seen.length).toBe(1), WAIT);
    expect(seen[0].args.messages).toEqual([
      { role: "user", text: "Hello" },
      { role: "assistant", text: "Hi." },
      { role: "user", text: "Build a map" },
    ]);
    expect(seen[0].args.allowEdits).toBe(true);
    await waitFor(() => expect(stored().map((m) => m.text).pop()).toBe("Done now."), WAIT);
    expect(stored().slice(0, 4)).toEqual([{ role: "user", text: "Hello" }, { role: "assistant", text: "Hi." }, question, stopped]);
    const article = document.querySelector(".chat-panel-reading .chat-interrupted")!;
    expect(within(article as HTMLElement).getByText("Work stopped")).toBeTruthy();
    expect(within(article as HTMLElement).getByRole("button", { name: "Review changes" })).toBeTruthy();
  });
});

describe("the reading chat in the top bar", () => {
  it("offers Back to cards while the chat is open and Open conversation once it is closed", { timeout: 20000 }, async () => {
    scriptTurns([() => result({ type: "answer", text: "It starts here." })]);
    queueQuestion("Where does it start?");
    render(<AppShell />);
    await waitFor(() => expect(stored().map((m) => m.text).pop()).toBe("It starts here."), WAIT);
    const bar = () => within(document.querySelector<HTMLElement>(".top-bar")!);
    fireEvent.click(await bar().findByRole("button", { name: "Back to cards" }, WAIT));
    expect(document.querySelector(".chat-panel-reading")).toBeNull();
    expect(bar().queryByRole("button", { name: "Back to cards" })).toBeNull();
    fireEvent.click(bar().getByRole("button", { name: "Open conversation" }));
    expect(document.querySelector(".chat-panel-reading")).not.toBeNull();
    expect(bar().queryByRole("button", { name: "Open conversation" })).toBeNull();
  });
});

describe("the transcript", () => {
  it("draws user messages through the Markdown view like the answers", { timeout: 20000 }, async () => {
    scriptTurns([() => result({ type: "answer", text: "See **this**." })]);
    queueQuestion("Why `main` here?\n\nSelected passage:\n- [docs](https://example.com)");
    render(<AppShell />);
    await waitFor(() => expect(stored().map((m) => m.text).pop()).toBe("See **this**."), WAIT);
    const user = document.querySelector(".chat-panel-reading .chat-user .chat-text")!;
    expect(user.querySelector(".chat-markdown .inline-code")?.textContent).toBe("main");
    expect(user.querySelector(".chat-markdown li a")?.textContent).toBe("docs");
    expect(document.querySelector(".chat-panel-reading .chat-assistant .chat-markdown strong")?.textContent).toBe("this");
  });
});

describe("opening a project", () => {
  it.each([
    ["a card question's draft", "reading", "reading:step", false, false],
    ["a composer draft", "reading", "composer", true, false],
    ["a composer draft, left in scheme mode", "scheme", "composer", true, true],
  ])("with %s shows the reading chat and the map chat as they were left", { timeout: 20000 }, async (_name, mode, field, reading, map) => {
    globalThis.ResizeObserver ??= class {
      observe() {}
      unobserve() {}
      disconnect() {}
    } as unknown as typeof ResizeObserver;
    localStorage.setItem(projectViewKey("p"), JSON.stringify({ mode, preset: 4, selectedIds: [], branchRoots: [], version: 2 }));
    writeDraft(null, "p", "initial", "Half a question", field);
    render(<AppShell />);
    await waitFor(() => expect(document.querySelector("#map-status")?.textContent).toContain("card"), WAIT);
    if (mode === "scheme") await waitFor(() => expect(document.querySelector(".map-canvas")).not.toBeNull(), WAIT);
    expect(!!document.querySelector(".chat-panel-scheme")).toBe(map);
    // An empty chat shows as the start composer under the chat tabs.
    if (mode === "reading") expect(!!document.querySelector(".reading-chat")).toBe(reading);
    else {
      // Back in reading mode the reading chat stands in place of the cards.
      fireEvent.click(screen.getByRole("button", { name: "Chat" }));
      await waitFor(() => expect(!!document.querySelector(".reading-chat")).toBe(reading), WAIT);
    }
  });
});

describe("the reading card", () => {
  it("is the card of the turn that opened the reading chat, until another chat is chosen", { timeout: 20000 }, async () => {
    const seen = scriptTurns([
      () => result({ type: "answer", text: "About the step." }),
      () => result({ type: "answer", text: "Still the step." }),
      () => result({ type: "answer", text: "About the map." }),
    ]);
    // A question asked about a card that is not the trail's last one.
    writeQueue(null, "p", "initial", [{ id: "q1", view: "reading", text: "What is this step?", card: "step" }]);
    render(<AppShell />);
    const followUp = async (text: string, count: number) => {
      const composer = await waitFor(() => document.querySelector<HTMLTextAreaElement>(".chat-panel-reading .chat-composer textarea")!, WAIT);
      await waitFor(() => expect(composer.disabled).toBe(false), WAIT);
      fireEvent.change(composer, { target: { value: text } });
      fireEvent.keyDown(composer, { key: "Enter" });
      await waitFor(() => expect(seen.length).toBe(count), WAIT);
    };
    await waitFor(() => expect(stored().map((m) => m.text).pop()).toBe("About the step."), WAIT);
    await followUp("And then?", 2);
    await waitFor(() => expect(stored().map((m) => m.text).pop()).toBe("Still the step."), WAIT);
    fireEvent.click(screen.getByRole("button", { name: "New chat" }));
    fireEvent.click(await screen.findByRole("tab", { name: "What is this step?" }, WAIT));
    await followUp("And the map?", 3);
    expect(seen.map((c) => c.args.focusedCard)).toEqual(["step", "step", "root"]);
  });
});

describe("Ctrl+Shift+T", () => {
  it("restores the most recently closed chat of the listed projects, opening its project, by the key's place too", { timeout: 20000 }, async () => {
    const hour = 60 * 60_000;
    const now = Date.now();
    // A closed chat in each project: the open one's is the oldest, the revoked one's the newest.
    const closed = (projectId: string, ago: number) => {
      writeIndex(null, projectId, { active: "initial", entries: [{ id: "initial", title: "" }, { id: "old", title: `Old in ${projectId}`, closedAt: now - ago }] });
      writeTranscript(null, projectId, "old", [{ role: "user", text: `Question in ${projectId}` }]);
    };
    closed("p", 3 * hour);
    closed("p2", hour);
    closed("gone", 0.5 * hour);
    fake
      .answer("list_projects", [
        { id: "p", title: "Engine", cardCount: 2, hasRepository: false, access: "owner" },
        { id: "p2", title: "Gearbox", cardCount: 2, hasRepository: false, access: "owner" },
        { id: "gone", title: "Gone", cardCount: 2, hasRepository: false, access: "revoked" },
      ])
      .answer("get_project", (c: RecordedCall) => {
        const stored = project();
        return { ...stored, project: { ...stored.project, projectId: String(c.args.id) } };
      });
    render(<AppShell />);
    await waitFor(() => expect(document.querySelector(".library-entry-open")?.getAttribute("data-project")).toBe("p"), WAIT);
    // A Russian layout: the key types "Е".
    const press = () => fireEvent.keyDown(window, { key: "Е", code: "KeyT", ctrlKey: true, shiftKey: true });
    press();
    await waitFor(() => expect(document.querySelector(".library-entry-open")?.getAttribute("data-project")).toBe("p2"), WAIT);
    await waitFor(() => expect(screen.getByRole("tab", { name: "Old in p2" }).getAttribute("aria-selected")).toBe("true"), WAIT);
    expect(readIndex(null, "p2").active).toBe("old");
    expect(document.querySelector(".chat-panel-reading .chat-user")?.textContent).toBe("Question in p2");
    press();
    await waitFor(() => expect(document.querySelector(".library-entry-open")?.getAttribute("data-project")).toBe("p"), WAIT);
    await waitFor(() => expect(readIndex(null, "p").active).toBe("old"), WAIT);
    expect(readIndex(null, "gone").entries.find((e) => e.id === "old")?.closedAt).toBeDefined();
  });
});

describe("the chat tabs", () => {
  it("name each tab's close button and keep only the tabs in the tab list", { timeout: 20000 }, async () => {
    writeIndex(null, "p", { active: "initial", entries: [{ id: "initial", title: "First" }, { id: "second", title: "" }] });
    writeTranscript(null, "p", "initial", [{ role: "user", text: "Hello" }]);
    render(<AppShell />);
    const list = await screen.findByRole("tablist", { name: "Chats in Engine" }, WAIT);
    expect(screen.getAllByRole("tab").map((tab) => tab.textContent)).toEqual(["First", "New chat"]);
    expect(list.getAttribute("aria-owns")!.split(" ").map((id) => document.getElementById(id)?.textContent)).toEqual(["First", "New chat"]);
    const close = screen.getByRole("button", { name: "Close chat “New chat”" });
    expect(close.tabIndex).toBe(-1);
    fireEvent.click(close);
    await waitFor(() => expect(screen.getAllByRole("tab").map((tab) => tab.textContent)).toEqual(["First"]), WAIT);
    expect(screen.getByRole("button", { name: "Close chat “First”" })).toBeTruthy();
  });
});

describe("the start screen's chat tabs", () => {
  it("stand above the start composer; each chat keeps its own draft", { timeout: 20000 }, async () => {
    localStorage.setItem('pellumbrax.project-chats.["desktop",null,null].workspace', JSON.stringify({ projectId: null }));
    writeDraft(null, null, "initial", "A first question");
    render(<AppShell />);
    const list = await screen.findByRole("tablist", { name: "Chats in New project" }, WAIT);
    const composer = () => document.querySelector<HTMLTextAreaElement>(".reading-chat .start-composer textarea")!;
    expect(list).toBeTruthy();
    expect(composer().value).toBe("A first question");
    fireEvent.click(screen.getByRole("button", { name: "New chat" }));
    await waitFor(() => expect(screen.getAllByRole("tab")).toHaveLength(2), WAIT);
    expect(readIndex(null, null).active).not.toBe("initial");
    await waitFor(() => expect(composer().value).toBe(""), WAIT);
    fireEvent.click(screen.getAllByRole("tab")[0]);
    await waitFor(() => expect(composer().value).toBe("A first question"), WAIT);
    // An empty chat closes at once and is not kept.
    fireEvent.click(screen.getAllByRole("button", { name: "Close chat “New chat”" })[1]);
    await waitFor(() => expect(screen.getAllByRole("tab")).toHaveLength(1), WAIT);
    expect(readIndex(null, null).entries).toHaveLength(1);
  });
});
