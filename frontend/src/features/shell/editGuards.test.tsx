// @vitest-environment jsdom
// The study mode switch (a placeholder map's canvas, the current mode, a read-only project) and
// what an open card editor holds back: other projects, the mode switch, the history button and
// synchronisation, which reads the open project again once the editor closes.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { ProjectAccess, ProjectSummary, StoredProject } from "../../api";
import type { FakeBridge } from "../../api/fake";
import { installAppFake, NO_AI_SETTINGS } from "../../api/fakeApp";
import { sizeTheCanvas, threeCardMap } from "../canvas/canvasTesting";
import { AppShell } from "./AppShell";

let fake: FakeBridge;

const summary = (id: string, cardCount = 3, icon: string | null = null): ProjectSummary =>
  ({ id, title: `Map ${id}`, cardCount, hasRepository: false, access: "owner", icon }) as ProjectSummary;

const placeholder = (access: ProjectAccess = "owner", positioned = false): StoredProject =>
  ({
    project: {
      schemaVersion: 1,
      projectId: "p",
      title: "Map p",
      rootCardId: "overview",
      cards: [
        positioned
          ? { id: "overview", title: "Map p", body: "", position: { x: 0, y: 0 }, sources: [] }
          : { id: "overview", title: "Map p", body: "Start research to build the project map.", sources: [] },
      ],
    },
    route: [],
    stale: [],
    folders: [],
    access,
  }) as unknown as StoredProject;

const withRootIcon = (stored: StoredProject, icon: string): StoredProject => ({
  ...stored,
  project: { ...stored.project, cards: stored.project.cards.map((c) => (c.id === stored.project.rootCardId ? { ...c, layerIcon: icon } : c)) },
});

afterEach(() => {
  cleanup();
  fake.uninstall();
  localStorage.clear();
});

const button = (name: string) => screen.getByRole<HTMLButtonElement>("button", { name });
const pressed = () => [...document.querySelectorAll(".segmented button")].find((b) => b.getAttribute("aria-pressed") === "true")?.textContent;
const openEntry = () => document.querySelector<HTMLElement>(".library-entry-open")?.dataset.project;

describe("the study mode switch", () => {
  beforeEach(() => {
    fake = installAppFake({ ...NO_AI_SETTINGS, preferences: { lastProject: "p" } }, [summary("p", 1)])
      .answer("save_route", null)
      .answer("mcp_servers", []);
    sizeTheCanvas();
  });

  it.each([
    ["owner", true],
    ["edit", true],
    ["view", false],
    ["revoked", false],
  ] as const)("on a placeholder map with access %s opens the canvas first: %s", async (access, opens) => {
    fake.answer("get_project", placeholder(access));
    let release!: (p: StoredProject) => void;
    fake.answer("edit_diagram", () => new Promise((r) => (release = r)));
    render(<AppShell />);
    await waitFor(() => expect(pressed()).toBe("Chat"));
    fireEvent.click(button("Diagram"));
    if (!opens) {
      await waitFor(() => expect(pressed()).toBe("Diagram"));
      expect(fake.callsOf("edit_diagram")).toHaveLength(0);
      expect(document.querySelector(".canvas-create-blank")).toBeNull();
      return;
    }
    await waitFor(() => expect(document.querySelector("#map-status")?.textContent).toBe("Saving diagram…"));
    expect(fake.last("edit_diagram")?.args).toEqual({ id: "p", edit: { openCanvas: true } });
    // Nothing else starts meanwhile: the switch is disabled and the mode stays.
    expect(button("Chat").disabled).toBe(true);
    expect(pressed()).toBe("Chat");
    await act(async () => release(placeholder(access, true)));
    await waitFor(() => expect(pressed()).toBe("Diagram"));
    // The blank canvas offers its first card.
    await waitFor(() => expect(document.querySelector(".canvas-create-blank")?.textContent).toBe("Create card"));
    expect(JSON.parse(localStorage.getItem("zembrook.project-view.p")!).mode).toBe("scheme");
  });

  it("keeps the mode and shows the failure when the canvas cannot be opened", async () => {
    fake.answer("get_project", placeholder()).fail("edit_diagram", "Проект не найден");
    render(<AppShell />);
    await waitFor(() => expect(pressed()).toBe("Chat"));
    fireEvent.click(button("Diagram"));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("Project not found"));
    expect(pressed()).toBe("Chat");
    expect(button("Diagram").disabled).toBe(false);
  });

  it("does nothing for the current mode", async () => {
    fake.answer("get_project", threeCardMap(["root"]));
    render(<AppShell />);
    await waitFor(() => expect(pressed()).toBe("Chat"));
    // The view is stored when the project opens; choosing the current mode leaves it as it is.
    await waitFor(() => expect(localStorage.getItem("zembrook.project-view.m")).not.toBeNull());
    const opened = localStorage.getItem("zembrook.project-view.m");
    expect(JSON.parse(opened!).mode).toBe("reading");
    localStorage.setItem("zembrook.project-view.m", "untouched");
    fireEvent.click(button("Chat"));
    expect(localStorage.getItem("zembrook.project-view.m")).toBe("untouched");
    fireEvent.click(button("Diagram"));
    await waitFor(() => expect(JSON.parse(localStorage.getItem("zembrook.project-view.m")!).mode).toBe("scheme"));
  });
});

describe("an open card editor", () => {
  beforeEach(() => {
    fake = installAppFake({ ...NO_AI_SETTINGS, preferences: { lastProject: "m" } }, [summary("m", 3, "database"), summary("other")])
      .answer("get_project", (c) => (c.args.id === "m" ? withRootIcon(threeCardMap(["root", "a"]), "service") : { ...threeCardMap([]), project: { ...threeCardMap([]).project, projectId: "other", title: "Map other" } }))
      .answer("save_route", null)
      .answer("mcp_servers", [])
      .answer("account_profile", { id: "u1", name: "ada", email: "a@x" })
      .answer("list_conflicts", [])
      .answer("account_sync_pending", false)
      .answer("sync_now", 0);
    localStorage.setItem("zembrook.project-view.m", JSON.stringify({ mode: "scheme", preset: 4, selectedIds: [], branchRoots: [], version: 2 }));
    sizeTheCanvas();
  });

  const startEditing = async () => {
    await waitFor(() => expect(document.querySelector('.map-card[data-card-id="a"] .map-card-actions')).toBeTruthy());
    fireEvent.click(button("Edit card"));
    await waitFor(() => expect(document.querySelector(".map-card-editing")).toBeTruthy());
  };
  const cancelEditing = async () => {
    fireEvent.click(document.querySelector<HTMLElement>(".map-card-editing .map-card-actions .button:not(.button-primary)")!);
    await waitFor(() => expect(document.querySelector(".map-card-editing")).toBeNull());
  };

  it("disables the mode switch, the history and the sync button and ignores other projects", async () => {
    render(<AppShell />);
    await waitFor(() => expect(button("Synced")).toBeTruthy());
    await startEditing();
    for (const name of ["Chat", "Diagram", "Project change history", "Synced"]) expect(button(name).disabled, name).toBe(true);
    const reads = fake.callsOf("get_project").length;
    // A library entry and a forwarded import of another project change nothing.
    fireEvent.click(document.querySelector<HTMLElement>('[data-project="other"] .library-open')!);
    await act(async () => fake.emitEvent("pellumbrax-import", { id: "other", error: null }));
    await waitFor(() => expect(fake.callsOf("list_projects").length).toBeGreaterThan(2));
    await act(async () => new Promise((r) => setTimeout(r, 50)));
    expect(openEntry()).toBe("m");
    expect(document.querySelector(".map-card-editing")).toBeTruthy();
    expect(fake.callsOf("get_project").slice(reads).every((c) => c.args.id === "other")).toBe(true);
    // The online event starts no synchronisation while the card is edited.
    const syncs = fake.callsOf("sync_now").length;
    await act(async () => window.dispatchEvent(new Event("online")));
    expect(fake.callsOf("sync_now")).toHaveLength(syncs);
    await cancelEditing();
    expect(button("Diagram").disabled).toBe(false);
    await act(async () => window.dispatchEvent(new Event("online")));
    await waitFor(() => expect(fake.callsOf("sync_now")).toHaveLength(syncs + 1));
  });

  // The mouse's back and forward buttons would move the focus off the edited card and take its
  // Save and Discard buttons with it.
  it("holds back the mouse's back and forward buttons, which step the focused card again once it closes", async () => {
    render(<AppShell />);
    await startEditing();
    const routes = fake.callsOf("save_route").length;
    for (const button of [3, 4]) fireEvent.mouseUp(window, { button });
    await act(async () => new Promise((r) => setTimeout(r, 50)));
    const editor = document.querySelector('.map-card-editing[data-card-id="a"]')!;
    expect(editor.classList.contains("map-card-focused")).toBe(true);
    expect([...editor.querySelectorAll(".map-card-actions .button")].map((b) => b.textContent)).toEqual(["Save card", "Discard changes"]);
    expect(document.querySelectorAll(".map-card-focused")).toHaveLength(1);
    expect(fake.callsOf("save_route")).toHaveLength(routes);
    await cancelEditing();
    fireEvent.mouseUp(window, { button: 3 });
    await waitFor(() => expect(document.querySelector(".map-card-focused")?.getAttribute("data-card-id")).toBe("root"));
  });

  it("holds back a synchronisation's new version until the editor closes, then reads the project again", async () => {
    let finish!: (changed: number) => void;
    fake.answer("sync_now", () => new Promise((r) => (finish = r)));
    render(<AppShell />);
    await waitFor(() => expect(button("Syncing…")).toBeTruthy());
    await startEditing();
    const reads = fake.callsOf("get_project").length;
    const changed = withRootIcon(threeCardMap(["root", "a"]), "service");
    changed.project.cards[1] = { ...changed.project.cards[1], title: "Alpha changed elsewhere" };
    fake.answer("get_project", changed);
    await act(async () => finish(1));
    await waitFor(() => expect(button("Synced")).toBeTruthy());
    expect(fake.callsOf("get_project")).toHaveLength(reads);
    expect(document.querySelector(".map-card-editing")).toBeTruthy();
    await cancelEditing();
    await waitFor(() => expect(fake.callsOf("get_project")).toHaveLength(reads + 1));
    expect(fake.last("get_project")?.args).toEqual({ id: "m" });
    await waitFor(() => expect(document.querySelector('.map-card[data-card-id="a"] .map-card-heading')?.textContent).toContain("Alpha changed elsewhere"));
  });

  it("shows the project's icon in the library and the root card's icon by the workspace name", async () => {
    render(<AppShell />);
    await waitFor(() => expect(openEntry()).toBe("m"));
    const icon = (id: string) => document.querySelector(`[data-project="${id}"] .library-icon svg`)?.getAttribute("data-icon");
    expect([icon("m"), icon("other")]).toEqual(["database", "layers"]);
    expect(document.querySelector(".workspace-name svg")?.getAttribute("data-icon")).toBe("service");
    expect(document.querySelector(".workspace-name")?.textContent).toBe("Map m");
  });
});

describe("the top bar and the frame", () => {
  const open = (access: ProjectAccess) => ({ ...threeCardMap(["root", "a"]), access }) as StoredProject;
  beforeEach(() => {
    fake = installAppFake({ ...NO_AI_SETTINGS, preferences: { lastProject: "m" } }, [summary("m")])
      .answer("save_route", null)
      .answer("mcp_servers", []);
    localStorage.setItem("zembrook.project-view.m", JSON.stringify({ mode: "scheme", preset: 4, selectedIds: [], branchRoots: [], version: 2 }));
    sizeTheCanvas();
  });

  it.each([
    ["edit", true],
    ["view", false],
    ["revoked", false],
  ] as const)("with access %s offers card editing on the canvas: %s", async (access, editable) => {
    fake.answer("get_project", open(access));
    render(<AppShell />);
    await waitFor(() => expect(document.querySelector('.map-card[data-card-id="a"] .map-card-actions')).toBeTruthy());
    expect(!!screen.queryByRole("button", { name: "Edit card" })).toBe(editable);
    expect(document.querySelectorAll(".canvas-card-tools").length > 0).toBe(editable);
    expect(!!document.querySelector(".canvas-create-blank, .status-actions [aria-label='Create card']")).toBe(editable);
  });

  it("loads the history list when the history button is pointed at or focused, and the dialog reuses it", async () => {
    fake.answer("get_project", open("owner")).answer("project_history", []);
    render(<AppShell />);
    const history = await screen.findByRole("button", { name: "Project change history" });
    fireEvent.focus(history);
    fireEvent.pointerEnter(history);
    await waitFor(() => expect(fake.callsOf("project_history")).toHaveLength(1));
    expect(fake.last("project_history")?.args).toEqual({ id: "m" });
    fireEvent.click(history);
    await waitFor(() => expect(document.querySelector("dialog[open]")).toBeTruthy());
    await act(async () => new Promise((r) => setTimeout(r, 50)));
    expect(fake.callsOf("project_history")).toHaveLength(1);
  });

  it("forgets the open project's conflicts when the new-project draft starts", async () => {
    fake
      .answer("get_project", open("owner"))
      .answer("account_profile", { id: "u1", name: "ada", email: "a@x" })
      .answer("account_sync_pending", false)
      .answer("sync_now", 0)
      .answer("list_conflicts", [{ id: "c1", projectId: "m", label: "Alpha", alternative: { cards: {} } }]);
    render(<AppShell />);
    expect(await screen.findByRole("button", { name: "Card versions" })).toBeTruthy();
    fireEvent.click(button("New project"));
    await waitFor(() => expect(document.querySelector(".workspace-name")?.textContent).toBe("New project"));
    expect(screen.queryByRole("button", { name: "Card versions" })).toBeNull();
  });
});
