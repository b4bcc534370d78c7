// @vitest-environment jsdom
import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { StoredProject } from "../../api";
import type { FakeBridge } from "../../api/fake";
import { fakeForEachTest, installAppFake, NO_AI_SETTINGS } from "../../api/fakeApp";
import { AppShell } from "../shell/AppShell";
import { ShellContext, type Shell } from "../shell/context";
import { RemoveDialog } from "./ProjectDialogs";
import { createFromDraft } from "./creation";
import { mergeDraftFolders } from "./FoldersDialog";
import { exportEntries } from "./exportEntries";

let fake: FakeBridge;
// Drawing the whole frame takes some seconds on a loaded machine.
const FRAME_TEST_MS = 20_000;

function stored(id: string, title = `Map ${id}`, extra: Partial<StoredProject> = {}): StoredProject {
  return {
    project: {
      schemaVersion: 1,
      projectId: id,
      title,
      rootCardId: "root",
      cards: [{ id: "root", title: "Root", body: "", sources: [] }],
    },
    route: [],
    stale: [],
    folders: [],
    ...extra,
  } as StoredProject;
}

fakeForEachTest(
  () =>
    (fake = installAppFake(NO_AI_SETTINGS, [{ id: "a", title: "Map a", cardCount: 1, hasRepository: false, access: "owner" }])
      .answer("get_project", (c) => stored(String(c.args.id)))
      .answer("save_route", null)),
);

async function menuItem(name: string) {
  const actions = await screen.findByRole("button", { name: "Actions for “Map a”" }, { timeout: 5000 });
  await waitFor(() => expect(actions.hasAttribute("disabled")).toBe(false), { timeout: 5000 });
  fireEvent.click(actions);
  fireEvent.click(screen.getByRole("menuitem", { name }));
}

describe("creating a project from the draft", () => {
  it("creates with the first folder, binds the others, and removes the project when binding fails", async () => {
    const folders = [
      { id: "/w/one", name: "one", path: "/w/one" },
      { id: "/w/two", name: "two", path: "/w/two" },
    ];
    fake.answer("create_project", stored("new")).answer("bind_repositories", stored("new", "Map new"));
    await createFromDraft(folders, "New project");
    expect(fake.calls.filter((c) => c.kind === "invoke").map((c) => [c.name, c.args])).toEqual([
      ["create_project", { path: "/w/one", title: "New project", edit: null, language: "en" }],
      ["bind_repositories", { id: "new", paths: ["/w/two"] }],
    ]);
    fake.fail("bind_repositories", "Folder not found").answer("remove_project", null);
    await expect(createFromDraft(folders, "New project")).rejects.toBe("Folder not found");
    expect(fake.last("remove_project")?.args).toEqual({ id: "new" });
  });
});

describe("the draft's folders", () => {
  it("keeps the place of a path already chosen and appends new ones in order", () => {
    const f = (path: string) => ({ id: path, name: path.slice(3), path });
    expect(mergeDraftFolders([f("/w/a"), f("/w/b")], [f("/w/c"), f("/w/a"), f("/w/d")]).map((x) => x.path)).toEqual([
      "/w/a",
      "/w/b",
      "/w/c",
      "/w/d",
    ]);
  });
});

describe("export entries", () => {
  it("labels sources of a two-folder project with the folder's name and sorts them", () => {
    const project = stored("p", "P", {
      folders: [
        { id: "primary", name: "app", path: "/w/app" },
        { id: "f2", name: "lib", path: "/w/lib" },
      ],
    });
    project.project.cards[0].sources = [
      { path: "src/z.ts" },
      { path: "a.c", folderId: "f2" },
      { path: "src/z.ts" },
    ];
    expect(exportEntries(project, "en")).toEqual([
      { id: "src/z.ts", label: "app/src/z.ts" },
      { id: "f2:a.c", label: "lib/a.c" },
    ]);
  });
});

describe("the project dialogs", () => {
  it("refuses a blank title and sends the trimmed one", async () => {
    fake.answer("rename_project", (c) => stored("a", String(c.args.title)));
    render(<AppShell />);
    await menuItem("Rename");
    const field = await screen.findByLabelText("Project name", undefined, { timeout: 5000 });
    const dialog = field.closest("dialog")!;
    const save = within(dialog).getByRole("button", { name: "Save" });
    fireEvent.change(field, { target: { value: "   " } });
    expect(save.hasAttribute("disabled")).toBe(true);
    fireEvent.submit(field.closest("form")!);
    expect(fake.callsOf("rename_project")).toHaveLength(0);
    fireEvent.change(field, { target: { value: "  T  " } });
    fireEvent.click(save);
    await waitFor(() => expect(fake.last("rename_project")?.args).toEqual({ id: "a", title: "T" }), { timeout: 5000 });
    await waitFor(() => expect(document.querySelector("dialog[open]")).toBeNull(), { timeout: 5000 });
  }, FRAME_TEST_MS);

  it("exports exactly what the back end answers, and a cancelled save keeps the dialog open", async () => {
    fake.answer("export_project", '{"exact":"text"}').answer("dialog.save", null).answer("fs.write_text_file", null);
    render(<AppShell />);
    await menuItem("Export");
    fireEvent.click(await screen.findByRole("button", { name: "Save JSON" }, { timeout: 5000 }));
    await waitFor(() => expect(fake.callsOf("dialog.save")).toHaveLength(1), { timeout: 5000 });
    expect(fake.last("export_project")?.args).toEqual({ id: "a", includedPaths: [] });
    expect(fake.callsOf("fs.write_text_file")).toHaveLength(0);
    expect(screen.getByRole("button", { name: "Save JSON" })).toBeTruthy();
    fake.answer("dialog.save", "/tmp/out.json");
    fireEvent.click(screen.getByRole("button", { name: "Save JSON" }));
    await waitFor(() => expect(fake.callsOf("fs.write_text_file")).toHaveLength(1), { timeout: 5000 });
    expect(fake.last("fs.write_text_file")?.args).toEqual({ path: "/tmp/out.json", contents: '{"exact":"text"}' });
    expect(fake.last("dialog.save")?.args).toMatchObject({ defaultPath: "a.json" });
    await screen.findByText("Map saved", undefined, { timeout: 5000 });
  }, FRAME_TEST_MS);

  it("removes the open project and opens a new-project draft when the library is empty", async () => {
    fake.answer("remove_project", null);
    render(<AppShell />);
    await menuItem("Remove");
    await screen.findByText("Remove “Map a” from the library on this device?", undefined, { timeout: 5000 });
    fake.answer("list_projects", []);
    fireEvent.click(screen.getByRole("button", { name: "Remove" }));
    await screen.findByText("Project removed from the library", undefined, { timeout: 5000 });
    expect(fake.last("remove_project")?.args).toEqual({ id: "a" });
  }, FRAME_TEST_MS);
});

describe("removing a project while signed in", () => {
  it.each([
    ["a failure of the service becomes an error notice after the removal's own", false],
    ["a removal at the service says nothing more", true],
  ])("does not wait for the service's copies of the chats: %s", async (_name, works) => {
    let answer: (ok: boolean) => void = () => {};
    fake.answer("remove_project", null).answer("project_chat_request", () => new Promise((resolve, reject) => (answer = (ok) => (ok ? resolve({}) : reject("Not available yet: account")))));
    const shell = {
      busy: "",
      profile: { id: "acc-1" },
      runOperation: <T,>(_label: string, work: () => Promise<T>) => work(),
      projectRemoved: vi.fn(async () => {}),
      showNotice: vi.fn(),
      showFailure: vi.fn(),
    } as unknown as Shell;
    const closed = vi.fn();
    render(
      <ShellContext.Provider value={shell}>
        <RemoveDialog overlay={{ kind: "remove", payload: { entry: { id: "a", title: "Map a" } } }} onClose={closed} />
      </ShellContext.Provider>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Remove" }));
    await waitFor(() => expect(shell.showNotice).toHaveBeenCalledWith("Project removed from the library"));
    expect(closed).toHaveBeenCalled();
    expect(fake.last("project_chat_request")?.args).toEqual({ request: { action: "removeProject", accountId: "acc-1", projectId: "a" } });
    expect(shell.showFailure).not.toHaveBeenCalled();
    answer(works);
    if (works) {
      await new Promise((r) => setTimeout(r, 20));
      expect(shell.showFailure).not.toHaveBeenCalled();
    } else await waitFor(() => expect(shell.showFailure).toHaveBeenCalledWith("Not available yet: account"));
  });
});
