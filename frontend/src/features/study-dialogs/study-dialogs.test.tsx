// @vitest-environment jsdom
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { StoredProject } from "../../api";
import type { FakeBridge, RecordedCall } from "../../api/fake";
import { fakeForEachTest, installAppFake, OPENAI_SETTINGS } from "../../api/fakeApp";
import { AppShell } from "../shell/AppShell";
import { ShellContext, type Shell } from "../shell/context";
import { chooseOption, optionLabels } from "../../ui/dropdownTesting";
import { researchNotice, TopicDialog } from "./StudyDialogs";

let fake: FakeBridge;
const WAIT = { timeout: 5000 };

function project(topic: string | null = null): StoredProject {
  return {
    project: {
      schemaVersion: 1,
      projectId: "p",
      title: "Engine",
      topic,
      rootCardId: "root",
      cards: [
        { id: "root", title: "Engine", body: "Body", children: ["step"], sources: [] },
        { id: "step", title: "Step", body: "Body", sources: [] },
      ],
    },
    route: [],
    stale: [],
    folders: [{ id: "f1", name: "engine", path: "/w/engine" }],
  } as StoredProject;
}

const RESULT = {
  project: project(),
  indexedFiles: 4,
  indexedCards: 5,
  depth: 3,
  model: "gpt-5.5",
  effort: "medium",
  focusId: null,
  pendingBranches: 3,
  webSearchUnavailable: true,
  expansionError: "Model did not answer",
};

fakeForEachTest(
  () =>
    (fake = installAppFake(OPENAI_SETTINGS, [{ id: "p", title: "Engine", cardCount: 2, hasRepository: true, access: "owner" }])
      .answer("get_project", () => project())
      .answer("ai_models", [])
      .answer("save_route", null)),
);

describe("the research dialog", () => {
  it("sends the depth, the untrimmed question and the folder; shows translated progress and the closing notice", { timeout: 20000 }, async () => {
    let finish: (v: unknown) => void = () => {};
    let call: RecordedCall | undefined;
    fake.answer("research_project", (c) => {
      call = c;
      return new Promise((resolve) => (finish = resolve));
    });
    render(<AppShell />);
    const button = await screen.findByRole("button", { name: "Research" }, WAIT);
    await waitFor(() => expect(button.hasAttribute("disabled")).toBe(false), WAIT);
    fireEvent.click(button);
    const depth = await screen.findByLabelText("Research depth", undefined, WAIT);
    expect(screen.getByText("The entire answer goes in one card, with no subcards.")).toBeTruthy();
    fireEvent.change(depth, { target: { value: "3" } });
    expect(screen.getByText("The main answer stays detailed. Additional layers explore examples and related topics.")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Clarification (optional)"), { target: { value: "  how does it start?  " } });
    fireEvent.click(screen.getAllByRole("button", { name: "Research" }).find((b) => b.getAttribute("type") === "submit")!);
    await waitFor(() => expect(call).toBeTruthy(), WAIT);
    const { onProgress, onPreview, ...args } = call!.args;
    expect(args).toEqual({
      id: "p",
      input: { depth: 3, deepResearch: false, question: "  how does it start?  ", folderId: "f1", language: "en" },
    });
    expect(onProgress).toBeTruthy();
    expect(onPreview).toBeTruthy();
    await waitFor(() => expect(document.querySelector(".progress-status")?.textContent).toBe("Preparing data0%"), WAIT);
    act(() => {
      call!.send("onProgress", { percent: 42.4, message: "Reading project files", cards: 2, files: 7 });
      call!.send("onPreview", { title: "Start-up", body: "The **engine** starts." });
    });
    expect(screen.getByText("Files read — 7 · Cards prepared — 2")).toBeTruthy();
    expect(screen.getByText("42%")).toBeTruthy();
    expect(screen.getByRole("progressbar", { name: "Research progress" })).toBeTruthy();
    expect(screen.getByText("Start-up")).toBeTruthy();
    await act(async () => finish(RESULT));
    const notice =
      "Cards added — 5 · branches remaining at the requested depth — 3 · Research completed without web sources · The main answer was saved. Additional details could not be added. Model did not answer";
    expect(await screen.findByText(notice, undefined, WAIT)).toBeTruthy();
    expect(document.querySelector("dialog[open]")).toBeNull();
  });

  it("keeps the form and its text after a failure, and a late progress message does not reopen the panel", { timeout: 20000 }, async () => {
    let call: RecordedCall | undefined;
    fake.answer("research_project", (c) => {
      call = c;
      return Promise.reject("Not available yet: research");
    });
    render(<AppShell />);
    const button = await screen.findByRole("button", { name: "Research" }, WAIT);
    await waitFor(() => expect(button.hasAttribute("disabled")).toBe(false), WAIT);
    fireEvent.click(button);
    const field = await screen.findByLabelText("Clarification (optional)", undefined, WAIT);
    fireEvent.change(field, { target: { value: "q" } });
    fireEvent.submit(field.closest("form")!);
    expect((await screen.findByRole("alert", {}, WAIT)).textContent).not.toBe("");
    act(() => call!.send("onProgress", { percent: 50, message: "late", cards: 0, files: 0 }));
    expect(screen.queryByRole("progressbar")).toBeNull();
    expect((screen.getByLabelText("Clarification (optional)") as HTMLTextAreaElement).value).toBe("q");
  });

  it.each([
    [2, false],
    [9, true],
  ])("offers %i folders in a choice that starts on the first and is searchable above 8: %s", { timeout: 20000 }, async (count, searchable) => {
    const folders = Array.from({ length: count }, (_, i) => ({ id: `f${i + 1}`, name: `folder${i + 1}`, path: `/w/folder${i + 1}` }));
    fake.answer("get_project", () => ({ ...project(), folders })).answer("research_project", RESULT);
    render(<AppShell />);
    const button = await screen.findByRole("button", { name: "Research" }, WAIT);
    await waitFor(() => expect(button.hasAttribute("disabled")).toBe(false), WAIT);
    fireEvent.click(button);
    const choice = await screen.findByRole("combobox", { name: "Folders for AI" }, WAIT);
    expect(choice.textContent).toContain("folder1");
    expect(optionLabels(choice)).toEqual(folders.map((f) => f.name));
    act(() => fireEvent.click(choice));
    expect(screen.queryByLabelText("Search options") !== null).toBe(searchable);
    act(() => fireEvent.click(choice));
    chooseOption(choice, "folder2");
    fireEvent.click(screen.getAllByRole("button", { name: "Research" }).find((b) => b.getAttribute("type") === "submit")!);
    await waitFor(() => expect(fake.callsOf("research_project")).toHaveLength(1), WAIT);
    expect(fake.last("research_project")!.args.input).toMatchObject({ folderId: "f2" });
  });

  it("builds the closing notice from its parts", () => {
    expect(researchNotice(2, { pendingBranches: 0, webSearchUnavailable: false, expansionError: null })).toBe("Cards added — 2");
  });
});

describe("the topic dialog", () => {
  // The root's two steps form a flat route walked by its sequence; "deep" has a card below it.
  function routeProject(): StoredProject {
    const stored = project();
    stored.project.cards = [
      { id: "root", title: "Engine", body: "Body", children: ["step", "next"], sequence: ["step", "next"], sources: [] },
      { id: "step", title: "Step", layerTitle: "Parsing", body: "Body", sources: [] },
      { id: "next", title: "Next", body: "Body", sources: [] },
    ];
    return stored;
  }

  function renderTopic(stored: StoredProject, cardId: string) {
    const shell = {
      runOperation: <T,>(_label: string, work: () => Promise<T>) => work(),
      busy: "",
      openProject: stored,
      applyProject: () => {},
      applySettings: () => {},
      refreshLibrary: async () => [],
      showNotice: () => {},
      syncAfterChange: () => {},
    } as unknown as Shell;
    render(
      <ShellContext.Provider value={shell}>
        <TopicDialog overlay={{ kind: "topic", payload: { cardId, selection: "", start: false } }} onClose={() => {}} />
      </ShellContext.Provider>,
    );
  }

  it("on a project with folders and no topic sends research_project with the card and wider", async () => {
    fake.answer("research_project", RESULT);
    renderTopic(routeProject(), "step");
    const wider = await screen.findByLabelText("Expand the current level", undefined, WAIT);
    fireEvent.click(wider);
    fireEvent.change(screen.getByLabelText("Clarification (optional)"), { target: { value: " more " } });
    fireEvent.click(screen.getByRole("button", { name: "Add cards" }));
    await waitFor(() => expect(fake.callsOf("research_project")).toHaveLength(1), WAIT);
    const { onProgress: _p, onPreview: _q, ...args } = fake.last("research_project")!.args;
    expect(args).toEqual({
      id: "p",
      input: { depth: 1, deepResearch: false, cardId: "step", question: " more ", wider: true, language: "en" },
    });
    expect(fake.callsOf("study_topic")).toHaveLength(0);
  });

  it.each<[string, () => StoredProject, string, string, boolean]>([
    ["a step of a flat route, named by its layer", routeProject, "step", "Parsing", true],
    ["a step without a layer, named by its title", routeProject, "next", "Next", true],
    ["the root card", routeProject, "root", "Engine", false],
    ["the only child, with no route to widen", project, "step", "Step", false],
  ])("names the card and offers widening only for a flat route step: %s", async (_name, stored, cardId, label, widening) => {
    renderTopic(stored(), cardId);
    await screen.findByLabelText("Clarification (optional)", undefined, WAIT);
    expect(document.querySelector(".study-card")?.textContent).toBe(label);
    expect(screen.queryByLabelText("Expand the current level") !== null).toBe(widening);
    expect(screen.queryByLabelText("Add subtopics to the card") !== null).toBe(widening);
  });
});
