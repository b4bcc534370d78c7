// @vitest-environment jsdom
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { StoredProject } from "../../api";
import { FakeBridge } from "../../api/fake";
import { fakeForEachTest, stubWebView } from "../../api/fakeApp";
import { readIndex, readQueue } from "../../state/chatStore";
import { AppShell } from "../shell/AppShell";
import { canSubmit, folderPrompt, initialChoice, memoryKey, recall, remember, forgetFolderMemory, startComposerShown, type ComposerState } from "./folderTasks";
import { createWithFirstMessage } from "./creation";
import { leaveSharedLink, projectStorageKeys } from "./removal";
import { scopeLabel } from "./ScopeButton";
import { chooseOption } from "../../ui/dropdownTesting";
import { ShellContext, type Shell } from "../shell/context";
import type { PendingTurn } from "../chat/useAssistant";
import { FoldersDialog } from "./FoldersDialog";

const DIAGRAM =
  "Build a separate diagram tree from the files in each selected folder. Show the main components with headings, icons and directed links.";

describe("the folder task rules", () => {
  it("fills the templates with the trimmed notes and trims the result", () => {
    const cases: [Parameters<typeof folderPrompt>, string][] = [
      [["diagram", "   "], DIAGRAM],
      [["diagram", "  the parser  "], `${DIAGRAM} the parser`],
      [["ask", "  where?  "], "Study the selected folders and answer using their source files.\n\nwhere?"],
      [["ask", ""], "Study the selected folders and answer using their source files."],
      [["link", "api"], "Find actual integration points between the selected branches. Verify them in the available files and add links between the relevant cards. api"],
    ];
    for (const [args, expected] of cases) expect(folderPrompt(...args)).toBe(expected);
  });

  it("needs a question for ask only, and a folder or a branch for every task", () => {
    const cases: [Parameters<typeof canSubmit>, boolean][] = [
      [["ask", "  ", 1, 0], false],
      [["ask", "why", 1, 0], true],
      [["ask", "why", 0, 0], false],
      [["diagram", "", 1, 0], true],
      [["plan", "", 0, 0], false],
      [["link", "", 0, 2], true],
    ];
    for (const [args, expected] of cases) expect(canSubmit(...args), JSON.stringify(args)).toBe(expected);
  });

  it("chooses the first folders by variant, memory and the chat's scope", () => {
    const folders = ["a", "b", "c"].map((id) => ({ id, name: id, path: `/w/${id}` }));
    const remembered = { task: "plan" as const, notes: "", folderIds: ["c", "gone"] };
    const cases: [Parameters<typeof initialChoice>[0], string[]][] = [
      [{ variant: "scope", folders }, ["a", "b", "c"]],
      [{ variant: "scope", folders, chatScope: ["b"], remembered }, ["b"]],
      [{ variant: "default", folders }, ["a"]],
      [{ variant: "default", folders, chatScope: ["c", "b"] }, ["b", "c"]],
      [{ variant: "default", folders, chatScope: ["b"], remembered }, ["c"]],
      [{ variant: "branches", folders, cited: null }, ["a", "b", "c"]],
      [{ variant: "branches", folders, cited: ["b"] }, ["b"]],
    ];
    for (const [input, expected] of cases) expect(initialChoice(input), JSON.stringify(input)).toEqual(expected);
  });

  it("keeps twelve keys, the oldest dropped first, with sorted branch ids", () => {
    forgetFolderMemory();
    expect(memoryKey(null, ["b", "a"])).toBe('["draft",["a","b"]]');
    for (let i = 0; i < 13; i++) remember(memoryKey(`p${i}`, []), { task: "ask", notes: String(i), folderIds: [] });
    expect(recall(memoryKey("p0", []))).toBeUndefined();
    expect(recall(memoryKey("p1", []))?.notes).toBe("1");
    expect(recall(memoryKey("p12", []))?.notes).toBe("12");
  });

  it("shows the start composer in reading mode on the draft, an empty map or an open empty chat", () => {
    const base: ComposerState = { mode: "reading", isDraft: false, project: {} as StoredProject, shownCards: 3, readingOpen: false, chatBusy: false };
    const cases: [Partial<ComposerState>, boolean][] = [
      [{}, false],
      [{ isDraft: true, shownCards: 0 }, true],
      [{ shownCards: 0 }, true],
      [{ readingOpen: true }, true],
      [{ readingOpen: true, chatBusy: true }, false],
      [{ isDraft: true, mode: "scheme" }, false],
      [{ project: null, isDraft: true }, false],
    ];
    for (const [change, expected] of cases) expect(startComposerShown({ ...base, ...change }), JSON.stringify(change)).toBe(expected);
  });

  it("names the chat's scope by its folders, all of them when none is remembered", () => {
    const folders = [{ id: "primary", name: "app" }, { id: "f2", name: "lib" }];
    expect(scopeLabel(folders, undefined, "Map only")).toBe("app, lib");
    expect(scopeLabel(folders, ["f2"], "Map only")).toBe("lib");
    expect(scopeLabel(folders, [], "Map only")).toBe("Map only");
  });
});

// ---- in the frame ----

// Drawing the whole frame takes some seconds on a loaded machine.
const FRAME_TEST_MS = 20_000;

let fake: FakeBridge;

function settings(aiConnected: boolean) {
  return { preferences: { lastProject: null }, connectedProviders: [], oauthProviders: [], googleOauthReady: false, aiConnected, mobile: false };
}

const FOLDERS = [
  { id: "primary", name: "app", path: "/w/app" },
  { id: "f2", name: "lib", path: "/w/lib" },
  { id: "f3", name: "docs", path: "/w/docs" },
];

function stored(id: string, extra: Partial<StoredProject> = {}): StoredProject {
  return {
    project: {
      schemaVersion: 1,
      projectId: id,
      title: `Map ${id}`,
      rootCardId: "root",
      cards: [
        { id: "root", title: "Root", body: "Root body", sources: [] },
        { id: "c1", title: "One", body: "One body", sources: [] },
      ],
    },
    route: ["root"],
    stale: [],
    folders: [],
    ...extra,
  } as StoredProject;
}

const entry = (id: string) => ({ id, title: `Map ${id}`, cardCount: 2, hasRepository: false, access: "owner" });

function setUp(aiConnected: boolean, projects: StoredProject[]) {
  fake
    .answer("get_settings", settings(aiConnected))
    .answer("list_projects", projects.map((p) => entry(p.project.projectId)))
    .answer("take_startup_import", null)
    .fail("account_profile", "Not available yet: account")
    .answer("get_project", (c) => projects.find((p) => p.project.projectId === c.args.id) ?? stored(String(c.args.id)))
    .answer("save_route", null)
    .answer("reading_questions", {})
    .answer("map_assist", { reply: { type: "answer", text: "Answered." }, error: null, changeId: null, chatIcon: null, files: [] });
}

fakeForEachTest(() => {
  stubWebView();
  sessionStorage.clear();
  forgetFolderMemory();
  return (fake = new FakeBridge().install());
});

async function openFolders() {
  const button = await screen.findByRole("button", { name: /^Project folders/ }, { timeout: 5000 });
  await waitFor(() => expect(button.hasAttribute("disabled")).toBe(false), { timeout: 5000 });
  fireEvent.click(button);
  return (await screen.findByText("Folders for AI", { selector: "legend" }, { timeout: 5000 })).closest("dialog")!;
}

describe("the project folders dialog", () => {
  it("with three folders: Alt+2 chooses only the second, ask needs a question, diagram sends its template", async () => {
    setUp(true, [stored("a", { folders: FOLDERS })]);
    render(<AppShell />);
    const dialog = await openFolders();
    const checked = () => within(dialog).getAllByRole("checkbox").map((c) => (c as HTMLInputElement).checked);
    expect(checked()).toEqual([true, false, false]);
    expect(within(dialog).getByText("Selected 1 of 3")).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "Select all folders" }));
    expect(checked()).toEqual([true, true, true]);
    expect(within(dialog).getByRole("button", { name: "Clear folder selection" })).toBeTruthy();
    within(dialog).getByRole("button", { name: "Study" }).focus();
    fireEvent.keyDown(document.activeElement!, { key: "2", code: "Digit2", altKey: true });
    expect(checked()).toEqual([false, true, false]);
    expect(within(dialog).getAllByRole("button", { name: "Only this" })[1].getAttribute("title")).toBe("Use only “lib” (Alt+2)");

    // "ask" with blank notes cannot be sent, by the button or by Ctrl+Enter.
    const notes = within(dialog).getByLabelText("Question");
    fireEvent.change(notes, { target: { value: "   " } });
    expect(within(dialog).getByRole("button", { name: "Send question" }).hasAttribute("disabled")).toBe(true);
    fireEvent.keyDown(notes, { key: "Enter", ctrlKey: true });
    expect(fake.callsOf("map_assist")).toHaveLength(0);

    // "diagram" with the same blank notes goes, with the template trimmed and the scope.
    fireEvent.click(within(dialog).getByRole("button", { name: "Diagram" }));
    expect(within(dialog).getByLabelText("Clarification (optional)")).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "Build with AI" }));
    await waitFor(() => expect(fake.callsOf("map_assist")).toHaveLength(1), { timeout: 5000 });
    const args = fake.last("map_assist")!.args as Record<string, unknown>;
    expect(args.messages).toEqual([{ role: "user", text: DIAGRAM }]);
    expect(args).toMatchObject({ folderIds: ["f2"], branchIds: [], linksOnly: false, allowEdits: true });
    await waitFor(() => expect(document.querySelector("dialog.folders-dialog")).toBeNull(), { timeout: 5000 });

    // Opened again: the task and choice are remembered, the notes emptied.
    await screen.findByText("Answered.", undefined, { timeout: 5000 });
    const again = await openFolders();
    expect(within(again).getByRole("button", { name: "Diagram" }).getAttribute("aria-pressed")).toBe("true");
    expect(within(again).getAllByRole("checkbox").map((c) => (c as HTMLInputElement).checked)).toEqual([false, true, false]);
    expect((within(again).getByLabelText("Clarification (optional)") as HTMLTextAreaElement).value).toBe("");
  }, FRAME_TEST_MS);

  it("offers Connect AI instead of the task button while AI is not connected", async () => {
    setUp(false, [stored("a", { folders: FOLDERS })]);
    render(<AppShell />);
    const dialog = await openFolders();
    expect(within(dialog).queryByRole("button", { name: "Send question" })).toBeNull();
    fireEvent.click(within(dialog).getByRole("button", { name: "Connect AI" }));
    await waitFor(() => expect(document.querySelector("dialog.folders-dialog")).toBeNull(), { timeout: 5000 });
  }, FRAME_TEST_MS);
});

describe("the start composer", () => {
  it("in the draft without AI opens the connection dialog and creates nothing", async () => {
    setUp(false, []);
    render(<AppShell />);
    const field = await screen.findByLabelText("First question", undefined, { timeout: 5000 });
    expect(field.getAttribute("placeholder")).toBe("For example, how does data synchronization work?");
    fireEvent.change(field, { target: { value: "How does it start?" } });
    const connect = within(field.closest("section")!).getByRole("button", { name: "Connect AI" });
    await waitFor(() => expect(connect.hasAttribute("disabled")).toBe(false), { timeout: 5000 });
    fireEvent.keyDown(field, { key: "Enter" });
    await waitFor(() => expect(document.querySelector("dialog[open]")).not.toBeNull(), { timeout: 5000 });
    expect(fake.callsOf("create_project")).toHaveLength(0);
  }, FRAME_TEST_MS);

  it("in the draft creates the project, queues the first message in its chat and the assistant sends it", async () => {
    setUp(true, []);
    const created = stored("new", { folders: [] });
    fake.answer("create_project", created);
    render(<AppShell />);
    const field = await screen.findByLabelText("First question", undefined, { timeout: 5000 });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(fake.callsOf("create_project")).toHaveLength(0);
    fireEvent.change(field, { target: { value: "x".repeat(262_145) } });
    fireEvent.keyDown(field, { key: "Enter" });
    await screen.findByText("Your message is too long. Edit it and send it again.", undefined, { timeout: 5000 });
    expect(field.getAttribute("aria-invalid")).toBe("true");
    fireEvent.change(field, { target: { value: "  How does it start?  " } });
    fireEvent.keyDown(field, { key: "Enter", shiftKey: true });
    expect(fake.callsOf("create_project")).toHaveLength(0);
    fake.answer("list_projects", [entry("new")]);
    fireEvent.keyDown(field, { key: "Enter" });
    await waitFor(() => expect(fake.callsOf("map_assist")).toHaveLength(1), { timeout: 5000 });
    expect(fake.last("create_project")?.args).toMatchObject({ path: null, title: "New project" });
    expect((fake.last("map_assist")!.args as { messages: unknown }).messages).toEqual([{ role: "user", text: "How does it start?" }]);
    await screen.findByText("Answered.", undefined, { timeout: 5000 });
    expect(readQueue(null, "new", readIndex(null, "new").active)).toEqual([]);
  }, FRAME_TEST_MS);

  it("with a stored project of two folders sends the question with the chosen folder as scope", async () => {
    const empty = stored("a", { folders: FOLDERS.slice(0, 2) });
    empty.project.cards = [{ id: "root", title: "Root", body: "", position: { x: 0, y: 0 }, sources: [] }] as StoredProject["project"]["cards"];
    setUp(true, [empty]);
    render(<AppShell />);
    const field = await screen.findByLabelText("First question", undefined, { timeout: 5000 });
    expect(field.getAttribute("placeholder")).toBe("For example, how does the app handle requests?");
    chooseOption(screen.getByRole("combobox", { name: "Folders for AI" }), FOLDERS[1].name);
    fireEvent.change(field, { target: { value: "Where is the parser?" } });
    await act(async () => fireEvent.keyDown(field, { key: "Enter", ctrlKey: true }));
    await waitFor(() => expect(fake.callsOf("map_assist")).toHaveLength(1), { timeout: 5000 });
    expect(fake.last("map_assist")!.args).toMatchObject({ folderIds: ["f2"], messages: [{ role: "user", text: "Where is the parser?" }] });
  }, FRAME_TEST_MS);
});

describe("the folders dialog while its message is on the way", () => {
  it("shows the assistant's activity, else that the map request is being worked on", async () => {
    let finish: () => void = () => {};
    const shellWith = (pending: Partial<PendingTurn> | null) =>
      ({
        busy: "",
        draft: stored("draft", { folders: FOLDERS.slice(0, 1) }),
        settings: settings(true),
        startFromDraft: () => new Promise<void>((resolve) => (finish = resolve)),
        assistant: { pending, rememberedScope: () => undefined, rememberScope: () => {} },
      }) as unknown as Shell;
    const dialog = (pending: Partial<PendingTurn> | null) => (
      <ShellContext.Provider value={shellWith(pending)}>
        <FoldersDialog overlay={{ kind: "bind" }} onClose={() => {}} />
      </ShellContext.Provider>
    );
    const shown = render(dialog(null));
    fireEvent.change(await screen.findByLabelText("Question"), { target: { value: "Where does it start?" } });
    fireEvent.click(screen.getByRole("button", { name: "Send question" }));
    const status = () => document.querySelector(".folders-status")?.textContent;
    await waitFor(() => expect(status()).toBe("Working on the map request…"));
    shown.rerender(dialog({ activity: "readingFiles" }));
    expect(status()).toBe("Reading files in the selected folders…");
    await act(async () => finish());
    expect(status()).toBeUndefined();
  });
});

describe("the draft's first message", () => {
  it("maps the draft's folders to the new ids by path and queues the message; an owner change fails the step", async () => {
    const draftFolders = [
      { id: "/w/app", name: "app", path: "/w/app" },
      { id: "/w/lib", name: "lib", path: "/w/lib" },
    ];
    fake.answer("create_project", stored("n")).answer("bind_repositories", stored("n", { folders: [FOLDERS[0], { id: "f2", name: "lib", path: "/w/lib" }] }));
    const applied: string[] = [];
    const deps = {
      folders: draftFolders,
      runOperation: <T,>(_label: string, work: () => Promise<T>) => work(),
      ownerNow: () => null,
      applyProject: (p: StoredProject) => void applied.push(p.project.projectId),
      refreshLibrary: async () => [],
      showNotice: () => {},
    };
    await createWithFirstMessage(deps, "  Draw it  ", { folderIds: ["/w/lib"], branchIds: [], linksOnly: false, allowEdits: true });
    expect(fake.last("create_project")?.args).toMatchObject({ path: "/w/app", title: "New project" });
    expect(fake.last("bind_repositories")?.args).toEqual({ id: "n", paths: ["/w/lib"] });
    const [queued] = readQueue(null, "n", readIndex(null, "n").active);
    expect(queued).toMatchObject({ view: "reading", text: "Draw it", scope: { folderIds: ["f2"], allowEdits: true } });
    expect(queued.id).toMatch(/^[0-9a-f-]{36}$/);
    expect(applied).toEqual(["n"]);

    // Signed in as another account while the project was being created.
    let asked = 0;
    const changing = { ...deps, folders: [], ownerNow: () => (asked++ === 0 ? null : "x") };
    localStorage.clear();
    await expect(createWithFirstMessage(changing, "Q", undefined)).rejects.toBe("Wait for the current operation to finish");
    expect(applied).toEqual(["n"]);
  }, FRAME_TEST_MS);
});

describe("removing a project", () => {
  it("leaves a joined shared project first, known by its link's id; other projects need no leaving", async () => {
    fake.answer("project_link_request", null);
    const project = "link-0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
    const links = new Map([[project, { id: "L1" }]]);
    expect(await leaveSharedLink(project, links)).toBe(true);
    expect(fake.last("project_link_request")?.args).toEqual({ request: { action: "leave", id: "L1" } });
    expect(await leaveSharedLink("a", new Map([["a", { id: "L2" }]]))).toBe(false);
    expect(await leaveSharedLink("link-11111111-2222-4333-8444-555555555555", links)).toBe(false);
    expect(fake.callsOf("project_link_request")).toHaveLength(1);
  });

  it("keeps the open project when another is removed, and clears the removed one's stored state", async () => {
    setUp(false, [stored("a"), stored("b")]);
    fake.answer("remove_project", null);
    const keys = projectStorageKeys("b");
    for (const k of keys.local) localStorage.setItem(k, "x");
    for (const k of keys.session) sessionStorage.setItem(k, "x");
    localStorage.setItem("zembrook.review.a", "kept");
    render(<AppShell />);
    await waitFor(() => expect(document.querySelector(".library-entry-open")?.getAttribute("data-project")).toBe("a"), { timeout: 5000 });
    const actions = await screen.findByRole("button", { name: "Actions for “Map b”" }, { timeout: 5000 });
    await waitFor(() => expect(actions.hasAttribute("disabled")).toBe(false), { timeout: 5000 });
    fireEvent.click(actions);
    fireEvent.click(screen.getByRole("menuitem", { name: "Remove" }));
    fake.answer("list_projects", [entry("a")]);
    fireEvent.click(await screen.findByRole("button", { name: "Remove" }, { timeout: 5000 }));
    await screen.findByText("Project removed from the library", undefined, { timeout: 5000 });
    expect(fake.last("remove_project")?.args).toEqual({ id: "b" });
    expect(document.querySelector(".library-entry-open")?.getAttribute("data-project")).toBe("a");
    expect(keys.local.filter((k) => localStorage.getItem(k) !== null)).toEqual([]);
    expect(keys.session.filter((k) => sessionStorage.getItem(k) !== null)).toEqual([]);
    expect(localStorage.getItem("zembrook.review.a")).toBe("kept");
    expect(keys.session).toEqual(["zembrook.sources.b", "zembrook.sources-selection.b", "zembrook.review.activity.b"]);
    expect(keys.local).toEqual(["zembrook.source-review.b", "zembrook.review.b", "zembrook.review-selection.b", "zembrook.reconstruction.b", "zembrook.project-view.b"]);
  }, FRAME_TEST_MS);

  it("opens the new-project draft with its start composer when the last project goes", async () => {
    setUp(false, [stored("a")]);
    fake.answer("remove_project", null);
    render(<AppShell />);
    const actions = await screen.findByRole("button", { name: "Actions for “Map a”" }, { timeout: 5000 });
    await waitFor(() => expect(actions.hasAttribute("disabled")).toBe(false), { timeout: 5000 });
    fireEvent.click(actions);
    fireEvent.click(screen.getByRole("menuitem", { name: "Remove" }));
    fake.answer("list_projects", []);
    fireEvent.click(await screen.findByRole("button", { name: "Remove" }, { timeout: 5000 }));
    await screen.findByText("Project removed from the library", undefined, { timeout: 5000 });
    expect(screen.getByRole("region", { name: "Project start" })).toBeTruthy();
    expect(document.querySelector(".library-entry-open")).toBeNull();
  }, FRAME_TEST_MS);
});
