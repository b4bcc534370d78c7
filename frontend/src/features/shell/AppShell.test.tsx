// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ProjectSummary, StoredProject } from "../../api";
import type { FakeBridge } from "../../api/fake";
import { installAppFake, NO_AI_SETTINGS, OPENAI_SETTINGS } from "../../api/fakeApp";
import { AppShell } from "./AppShell";
import { beginStartup, takeStartup } from "./startup";
import { mapStatusText } from "../canvas/status";
import { writeProjectView } from "../../state/viewState";

// Passed through, to count the workspace's draws: its status line is written once in each.
vi.mock("../canvas/status", async (actual) => {
  const real = await actual<typeof import("../canvas/status")>();
  return { ...real, mapStatusText: vi.fn(real.mapStatusText) };
});

let fake: FakeBridge;

function summary(id: string, cardCount = 2): ProjectSummary {
  return { id, title: `Map ${id}`, cardCount, hasRepository: false, access: "owner" };
}

function stored(id: string, route: string[] = []): StoredProject {
  return {
    project: {
      schemaVersion: 1,
      projectId: id,
      title: `Map ${id}`,
      rootCardId: "root",
      cards: [
        { id: "root", title: `Root of ${id}`, body: "See [next](card:next).", children: ["next"], sources: [] },
        { id: "next", title: "Next", body: "Done.", sources: [] },
      ],
    },
    route,
    stale: [],
    folders: [],
  } as StoredProject;
}

beforeEach(() => {
  fake = installAppFake(NO_AI_SETTINGS, [summary("a"), summary("b"), summary("empty", 0)])
    .answer("get_project", (c) => stored(String(c.args.id)))
    .answer("save_route", null)
    // The settings dialog lists the MCP servers.
    .answer("mcp_servers", []);
});

afterEach(() => {
  cleanup();
  fake.uninstall();
  vi.useRealTimers();
});

const openEntry = () => document.querySelector<HTMLElement>(".library-entry-open")?.dataset.project;

describe("the application view", () => {
  it("asks for settings, projects, the start-up import and the profile at once, then opens the stored workspace", async () => {
    localStorage.setItem('pellumbrax.project-chats.["desktop",null,null].workspace', JSON.stringify({ projectId: "b" }));
    const gates: (() => void)[] = [];
    fake.answer("list_projects", () => new Promise((r) => gates.push(() => r([summary("a"), summary("b"), summary("empty", 0)]))));
    render(<AppShell />);
    expect(screen.getByText("Opening library…")).toBeTruthy();
    await waitFor(() => expect(fake.callsOf("list_projects")).toHaveLength(1));
    // All four were asked before the list was answered.
    expect(fake.calls.map((c) => c.name).slice(0, 4).sort()).toEqual(
      ["account_profile", "get_settings", "list_projects", "take_startup_import"],
    );
    await act(async () => gates[0]());
    await waitFor(() => expect(openEntry()).toBe("b"));
    // An empty project without a conversation is not listed.
    expect(document.querySelectorAll(".library-entry")).toHaveLength(2);
    expect(document.querySelector("#map-status")?.textContent).toBe("2 cards · layer 1");
    expect(fake.callsOf("list_conflicts")).toHaveLength(0);
  });

  it("applies start-up answers read before its first draw in that draw, asking nothing twice", async () => {
    localStorage.setItem('pellumbrax.project-chats.["desktop",null,null].workspace', JSON.stringify({ projectId: "b" }));
    const read = beginStartup();
    await act(async () => void (await read.promise));
    // Everything the page ever holds, to see that no loading frame was committed first.
    const seen: string[] = [];
    const note = (records: MutationRecord[]) => {
      for (const r of records) {
        for (const n of [...Array.from(r.addedNodes), ...Array.from(r.removedNodes)]) seen.push(n.textContent ?? "");
        if (r.oldValue) seen.push(r.oldValue);
      }
    };
    const watch = new MutationObserver(note);
    watch.observe(document.body, { childList: true, subtree: true, characterData: true, characterDataOldValue: true });
    render(<AppShell />);
    note(watch.takeRecords());
    watch.disconnect();
    expect(seen.some((t) => t.includes("Opening library…"))).toBe(false);
    // No waiting: the library and the opened project are there at once, without the loading line.
    expect(screen.queryByText("Opening library…")).toBeNull();
    expect(openEntry()).toBe("b");
    expect(document.querySelectorAll(".library-entry")).toHaveLength(2);
    for (const name of ["get_settings", "list_projects", "take_startup_import", "account_profile", "get_project"])
      expect(fake.callsOf(name)).toHaveLength(1);
    // A view drawn later reads start-up afresh.
    cleanup();
    render(<AppShell />);
    await waitFor(() => expect(fake.callsOf("list_projects")).toHaveLength(2));
  });

  it.each([
    ["a stored project, in the diagram mode its view was left in", [summary("a"), summary("b")], "scheme", "Map b"],
    ["the draft of an empty library", [], "reading", "New project"],
  ])("draws the first frame of start-up answers read before it once: %s", async (_name, list, mode, title) => {
    localStorage.setItem('pellumbrax.project-chats.["desktop",null,null].workspace', JSON.stringify({ projectId: "b" }));
    writeProjectView("b", { mode: "scheme", preset: 4, selectedIds: [], branchRoots: [], version: 2 });
    fake.answer("list_projects", list);
    const read = beginStartup();
    await act(async () => void (await read.promise));
    vi.mocked(mapStatusText).mockClear();
    render(<AppShell />);
    expect(vi.mocked(mapStatusText)).toHaveBeenCalledTimes(1);
    expect(document.querySelector(".workspace-name")?.textContent).toBe(title);
    expect(document.querySelector(".workspace-body")?.getAttribute("aria-label")).toBe(mode === "scheme" ? "Diagram" : "Chat");
  });

  it.each([
    ["the chosen project while it is read", [summary("a"), summary("b")], ["b"]],
    ["nothing on an empty library", [], []],
  ])("start-up names %s, so that its view's files can be fetched meanwhile", async (_name, list, named) => {
    localStorage.setItem('pellumbrax.project-chats.["desktop",null,null].workspace', JSON.stringify({ projectId: "b" }));
    fake.answer("list_projects", list);
    const gates: (() => void)[] = [];
    fake.answer("get_project", (c) => new Promise((r) => gates.push(() => r(stored(String(c.args.id))))));
    const opening: string[] = [];
    const read = beginStartup((id) => opening.push(id));
    if (named.length) {
      await waitFor(() => expect(fake.callsOf("get_project")).toHaveLength(1));
      expect(opening).toEqual(named);
      gates[0]();
    }
    await read.promise;
    expect(opening).toEqual(named);
    expect(takeStartup()).toBe(read);
  });

  it("shows the failure of a start-up read before its first draw and ends loading", async () => {
    fake.fail("get_project", "Проект недоступен");
    const read = beginStartup();
    await act(async () => void (await read.promise));
    render(<AppShell />);
    expect(screen.queryByText("Opening library…")).toBeNull();
    expect(screen.getByRole("alert")).toBeTruthy();
    expect(document.querySelectorAll(".library-entry")).toHaveLength(2);
  });

  it("opens a listed start-up import and shows a failed one's error", async () => {
    fake.answer("take_startup_import", { id: "b", error: null });
    const first = render(<AppShell />);
    await waitFor(() => expect(openEntry()).toBe("b"));
    first.unmount();
    localStorage.clear();
    fake.answer("take_startup_import", { id: null, error: "Файл карты недоступен" });
    render(<AppShell />);
    await waitFor(() => expect(openEntry()).toBe("a"));
    expect(screen.getByRole("alert").textContent).toContain("The map file is unavailable");
  });

  it("enters the draft on an empty library and opens a forwarded import, but not while composing a new project", async () => {
    fake.answer("list_projects", []);
    render(<AppShell />);
    await waitFor(() => expect(document.querySelector(".workspace-name")?.textContent).toBe("New project"));
    fake.answer("list_projects", [summary("imported")]);
    await act(async () => fake.emitEvent("pellumbrax-import", { id: "imported", error: null }));
    await waitFor(() => expect(openEntry()).toBe("imported"));
    // The user goes to the new-project draft; a later import only refreshes the library.
    fireEvent.click(screen.getByRole("button", { name: "New project" }));
    fake.answer("list_projects", [summary("imported"), summary("second")]);
    const lists = fake.callsOf("list_projects").length;
    await act(async () => fake.emitEvent("pellumbrax-import", { id: "second", error: null }));
    await waitFor(() => expect(fake.callsOf("list_projects").length).toBe(lists + 1));
    await waitFor(() => expect(document.querySelectorAll(".library-entry")).toHaveLength(2));
    expect(openEntry()).toBeUndefined();
    expect(fake.callsOf("get_project").map((c) => c.args.id)).toEqual(["imported"]);
  });

  it.each([
    ["a draft text", { drafts: { composer: "How does it start?" }, queue: [] }, true],
    ["a queued message", { drafts: {}, queue: [{ id: "q", view: "reading", text: "How?" }] }, true],
    ["nothing", { drafts: {}, queue: [] }, false],
  ])("at start-up the stored start screen holding %s is shown instead of a project", async (_name, input, shown) => {
    const chats = 'pellumbrax.project-chats.["desktop",null,null]';
    localStorage.setItem(`${chats}.workspace`, JSON.stringify({ projectId: null }));
    localStorage.setItem(`${chats}.input.initial`, JSON.stringify(input));
    render(<AppShell />);
    if (!shown) return await waitFor(() => expect(openEntry()).toBe("a"));
    await waitFor(() => expect(document.querySelector(".workspace-name")?.textContent).toBe("New project"));
    // The draft is the user's choice: a forwarded import only refreshes the library.
    fake.answer("list_projects", [summary("a"), summary("b"), summary("imported")]);
    await act(async () => fake.emitEvent("pellumbrax-import", { id: "imported", error: null }));
    await waitFor(() => expect(document.querySelectorAll(".library-entry")).toHaveLength(3));
    expect(openEntry()).toBeUndefined();
    expect(fake.callsOf("get_project")).toHaveLength(0);
  });

  it("shows a failed start-up as one notice and the empty state, whose example opens the demo", async () => {
    fake.fail("list_projects", "Хранилище проектов недоступно");
    fake.answer("open_demo", stored("orders-reference-en"));
    render(<AppShell />);
    await waitFor(() => expect(screen.getByText("Project library")).toBeTruthy());
    expect(screen.getAllByRole("alert")).toHaveLength(1);
    fake.answer("list_projects", [summary("orders-reference-en", 8)]);
    fireEvent.click(screen.getByRole("button", { name: "Open example" }));
    await waitFor(() => expect(openEntry()).toBe("orders-reference-en"));
    expect(fake.last("open_demo")?.args).toEqual({ language: "en" });
  });

  it("shows a project removed meanwhile as 'Project not found' and keeps the open one", async () => {
    render(<AppShell />);
    await waitFor(() => expect(openEntry()).toBe("a"));
    fake.fail("get_project", "Проект не найден");
    fireEvent.click(document.querySelector<HTMLElement>('[data-project="b"] .library-open')!);
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("Project not found"));
    expect(openEntry()).toBe("a");
  });

  it("runs one long operation at a time and cannot close a dialog meanwhile", async () => {
    render(<AppShell />);
    await waitFor(() => expect(openEntry()).toBe("a"));
    fireEvent.click(await screen.findByRole("button", { name: "Settings" }));
    const dialog = () => document.querySelector("dialog");
    await waitFor(() => expect(dialog()?.hasAttribute("open")).toBe(true));
    let release!: (p: StoredProject) => void;
    fake.answer("get_project", () => new Promise((r) => (release = r)));
    fireEvent.click(document.querySelector<HTMLElement>('[data-project="b"] .library-open')!);
    await waitFor(() => expect(document.querySelector("#map-status")?.textContent).toBe("Opening project"));
    // The library is disabled and neither Escape nor the close button closes the dialog.
    expect(document.querySelector<HTMLButtonElement>('[data-project="a"] .library-open')!.disabled).toBe(true);
    fireEvent(dialog()!, new Event("cancel", { cancelable: true }));
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(dialog()).not.toBeNull();
    await act(async () => release(stored("b")));
    await waitFor(() => expect(openEntry()).toBe("b"));
    fireEvent(dialog()!, new Event("cancel", { cancelable: true }));
    await waitFor(() => expect(dialog()).toBeNull());
    expect(fake.last("save_route")?.args).toEqual({ id: "b", route: ["root"] });
  });

  it("follows a card link: the trail ends with the card, shown in the answer pane, and is stored", async () => {
    render(<AppShell />);
    await waitFor(() => expect(openEntry()).toBe("a"));
    const link = await waitFor(() => {
      const el = document.querySelector<HTMLElement>('a.inline-link[data-card="next"]');
      expect(el).not.toBeNull();
      return el!;
    });
    fireEvent.click(link);
    await waitFor(() => expect(document.querySelector(".reading-pane-answer .reading-title")?.textContent).toBe("Next"));
    expect(fake.last("save_route")?.args).toEqual({ id: "a", route: ["root", "next"] });
  });

  it("hands a passage question of the reading view to the map assistant with the card; the reading chat shows the turn", async () => {
    fake.uninstall();
    fake = installAppFake(OPENAI_SETTINGS, [summary("a"), summary("b")])
      .answer("get_project", (c) => stored(String(c.args.id)))
      .answer("save_route", null)
      .answer("reading_questions", {})
      .answer("ai_models", [])
      .answer("map_assist", { reply: { type: "answer", text: "It is the next step." }, error: null, changeId: null, chatIcon: null, files: [] });
    Range.prototype.getClientRects ??= () => [] as unknown as DOMRectList;
    render(<AppShell />);
    await waitFor(() => expect(openEntry()).toBe("a"));
    const text = await waitFor(() => {
      const el = document.querySelector<HTMLElement>('[data-turn="root"] .reading-text[data-question-selectable]');
      expect(el).not.toBeNull();
      return el!;
    });
    expect(document.querySelector(".reading-nav")).not.toBeNull();
    const range = document.createRange();
    range.setStart(text.querySelector("p")!.firstChild!, 0);
    range.setEnd(text.querySelector("p")!.firstChild!, 3);
    window.getSelection()!.removeAllRanges();
    window.getSelection()!.addRange(range);
    fireEvent.mouseUp(text);
    const form = await waitFor(() => {
      const f = document.querySelector<HTMLFormElement>("form.selection-question");
      expect(f).not.toBeNull();
      return f!;
    });
    fireEvent.change(form.querySelector("input")!, { target: { value: "What comes after?" } });
    fireEvent.submit(form);
    await waitFor(() => expect(fake.callsOf("map_assist")).toHaveLength(1));
    expect(fake.last("map_assist")!.args).toMatchObject({
      id: "a",
      focusedCard: "root",
      messages: [{ role: "user", text: "What comes after?\n\nSelected passage:\nSee" }],
    });
    expect(fake.callsOf("ask")).toHaveLength(0);
    await screen.findByText("It is the next step.");
    // The reading chat stands in place of the reading view, without the reading navigation bar.
    expect(document.querySelector(".reading-chat")).not.toBeNull();
    expect(document.querySelector(".reading-pane")).toBeNull();
    expect(document.querySelector(".reading-nav")).toBeNull();
  });

  it("closes an error notice after 9.5 s and another after 4.4 s", async () => {
    fake.fail("list_projects", "boom");
    vi.useFakeTimers({ shouldAdvanceTime: true });
    render(<AppShell />);
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("boom"));
    // Let the notice's effect start its timer, then move the clock.
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    await act(async () => vi.advanceTimersByTime(9000));
    expect(screen.queryByRole("alert")).not.toBeNull();
    await act(async () => vi.advanceTimersByTime(600));
    expect(screen.queryByRole("alert")?.outerHTML ?? null).toBeNull();
    // A notice that is no error: the sign-in handed to the browser.
    fake.answer("account_start_browser_login", null);
    const signIn = screen.getByRole("button", { name: "Sign in to Pellumbrax" });
    expect(signIn.querySelector("svg")?.classList.contains("lucide-user-round")).toBe(true);
    fireEvent.click(signIn);
    const notice = () => document.querySelector(".notice[role=status]");
    await waitFor(() => expect(notice()?.textContent).toBe("Sign in or create an account in your browser."));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    await act(async () => vi.advanceTimersByTime(4300));
    expect(notice()).not.toBeNull();
    await act(async () => vi.advanceTimersByTime(200));
    expect(notice()).toBeNull();
  });

  it("applies a browser sign-in: the badge, the sync button and a first synchronisation; a failed one is a notice", async () => {
    fake.answer("sync_now", 0).answer("list_conflicts", []).answer("account_sync_pending", false);
    render(<AppShell />);
    await waitFor(() => expect(openEntry()).toBe("a"));
    expect(screen.queryByRole("button", { name: "Sync now" })).toBeNull();
    expect(fake.callsOf("sync_now")).toHaveLength(0);
    await act(async () =>
      fake.emitEvent("pellumbrax-browser-sign-in", { profile: { id: "u1", name: "ada", email: "a@x" }, failed: false }),
    );
    await waitFor(() => expect(fake.callsOf("sync_now")).toHaveLength(1));
    expect(screen.getByRole("button", { name: "Pellumbrax profile" }).textContent).toContain("A");
    expect(fake.last("list_conflicts")?.args).toEqual({ id: "a" });
    await waitFor(() => expect(screen.getByRole("button", { name: "Synced" })).toBeTruthy());
    await act(async () => fake.emitEvent("pellumbrax-browser-sign-in", { profile: null, failed: true }));
    expect(screen.getByRole("alert").textContent).toBe("Could not finish signing in. Start again from the app.");
  });

  it("keeps the sidebar width by the keyboard, stored at once", async () => {
    localStorage.setItem("pellumbrax.sidebar-width", "415");
    render(<AppShell />);
    const handle = await screen.findByRole("separator");
    expect(handle.getAttribute("aria-valuenow")).toBe("415");
    fireEvent.keyDown(handle, { key: "ArrowRight" });
    expect(handle.getAttribute("aria-valuenow")).toBe("420");
    fireEvent.keyDown(handle, { key: "Home" });
    expect(localStorage.getItem("pellumbrax.sidebar-width")).toBe("200");
    fireEvent.keyDown(handle, { key: "ArrowLeft" });
    expect(handle.getAttribute("aria-valuenow")).toBe("200");
    fireEvent.keyDown(handle, { key: "End" });
    expect(localStorage.getItem("pellumbrax.sidebar-width")).toBe("420");
  });
});
