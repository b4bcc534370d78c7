// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, renderHook, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Card, StoredProject } from "../../api";
import type { FakeBridge, RecordedCall } from "../../api/fake";
import { fakeForEachTest, installAppFake, OPENAI_SETTINGS } from "../../api/fakeApp";
import { AppShell } from "../shell/AppShell";
import { ShellContext, type Shell } from "../shell/context";
import { CardDetails } from "../details/CardDetails";
import { ChangedSourceCheck, checksSources } from "./changedSources";
import { PromptsDialog, QuestionDialog, RefreshDialog, RegenerateDialog, SequenceDialog } from "./OperationDialogs";
import { displayedSteps, moveStep, stepCandidates, toggleStep } from "./stepOrder";
import { useCardPrompts } from "./useStudyState";
import { QUESTION_LIMIT_BYTES } from "./questionField";
import { trailToFocus } from "./StudyDialogs";

let fake: FakeBridge;
const WAIT = { timeout: 5000 };

const card = (id: string, extra: Partial<Card> = {}): Card => ({ id, title: id.toUpperCase(), body: "Body", sources: [], ...extra }) as Card;

// root → a → (a1, a2 → a21); root → b; a question card q under root.
function stored(extra: { stale?: string[]; cards?: Card[]; sha?: boolean } = {}): StoredProject {
  const sources = extra.sha ? [{ path: "src/main.c", sha256: "ab" }] : [];
  return {
    project: {
      schemaVersion: 1,
      projectId: "p",
      title: "Engine",
      topic: null,
      rootCardId: "root",
      cards: extra.cards ?? [
        card("root", { children: ["a", "b"], sources }),
        card("a", { children: ["a1", "a2"] }),
        card("a1"),
        card("a2", { children: ["a21"] }),
        card("a21"),
        card("b"),
        card("q", { origin: { parentId: "root", selection: "", question: "why?" } }),
      ],
    },
    route: [],
    stale: extra.stale ?? [],
    folders: [{ id: "f1", name: "engine", path: "/w/engine" }],
  } as StoredProject;
}

function stubShell(open: StoredProject, over: Partial<Shell> = {}) {
  const notices: { text: string; error: boolean }[] = [];
  const applied: StoredProject[] = [];
  let busy = "";
  const shell = {
    runOperation: async <T,>(label: string, work: () => Promise<T>) => {
      if (busy) throw "Wait for the current operation to finish";
      busy = label;
      try {
        return await work();
      } finally {
        busy = "";
      }
    },
    busy: "",
    openProject: open,
    settings: OPENAI_SETTINGS,
    applyProject: (s: StoredProject) => void applied.push(s),
    applySettings: () => {},
    refreshLibrary: async () => [],
    showNotice: (text: string, error = false) => void notices.push({ text, error }),
    showFailure: (f: unknown) => void notices.push({ text: String(f), error: true }),
    syncAfterChange: () => {},
    openOverlay: () => {},
    ...over,
  } as unknown as Shell;
  return { shell, notices, applied };
}

fakeForEachTest(() => (fake = installAppFake(OPENAI_SETTINGS)));
afterEach(() => vi.useRealTimers());

describe("the regeneration dialog", () => {
  // card, its slider's maximum, cards to update at the maximum
  const cases: [string, number, number][] = [
    ["a21", 0, 1],
    ["a2", 1, 2],
    ["a", 2, 4],
  ];
  it.each(cases)("on %s reaches depth %i and counts %i cards there", async (cardId, maximum, count) => {
    const { shell } = stubShell(stored());
    render(
      <ShellContext.Provider value={shell}>
        <RegenerateDialog overlay={{ kind: "regenerate", payload: { cardId } }} onClose={() => {}} />
      </ShellContext.Provider>,
    );
    const slider = (await screen.findByLabelText("Regeneration depth", undefined, WAIT)) as HTMLInputElement;
    expect(slider.value).toBe("0");
    expect(slider.max).toBe(String(maximum));
    expect(slider.disabled).toBe(maximum === 0);
    expect(screen.getByText("Cards to update — 1")).toBeTruthy();
    expect(screen.getByText("A depth of 0 refreshes only the selected card.")).toBeTruthy();
    fireEvent.change(slider, { target: { value: String(maximum) } });
    expect(screen.getByText(`Cards to update — ${count}`)).toBeTruthy();
  });

  it("sends the card, depth, deep research and note; a branch ends in “Branch updated”", async () => {
    let call: RecordedCall | undefined;
    let finish: (v: unknown) => void = () => {};
    fake.answer("regenerate", (c) => {
      call = c;
      return new Promise((resolve) => (finish = resolve));
    });
    const closed = vi.fn();
    const { shell, notices, applied } = stubShell(stored());
    render(
      <ShellContext.Provider value={shell}>
        <RegenerateDialog overlay={{ kind: "regenerate", payload: { cardId: "a" } }} onClose={closed} />
      </ShellContext.Provider>,
    );
    fireEvent.change(await screen.findByLabelText("Regeneration depth", undefined, WAIT), { target: { value: "2" } });
    fireEvent.click(screen.getByLabelText("Deep research"));
    fireEvent.change(screen.getByLabelText("Note for the model"), { target: { value: " shorter " } });
    fireEvent.click(screen.getByRole("button", { name: "Regenerate" }));
    await waitFor(() => expect(call).toBeTruthy(), WAIT);
    const { onProgress, ...args } = call!.args;
    expect(args).toEqual({ id: "p", cardId: "a", depth: 2, deepResearch: true, note: " shorter ", language: "en" });
    expect(onProgress).toBeTruthy();
    act(() => call!.send("onProgress", { percent: 30, message: "preparingData", cards: 2, files: 0 }));
    expect(screen.getByRole("progressbar", { name: "Regeneration progress" })).toBeTruthy();
    expect(screen.getByText("Cards updated — 2")).toBeTruthy();
    await act(async () => finish(stored()));
    expect(closed).toHaveBeenCalled();
    expect(applied).toHaveLength(1);
    expect(notices).toEqual([{ text: "Branch updated", error: false }]);
  });

  it("keeps the form after a failure and drops a later progress message", async () => {
    let call: RecordedCall | undefined;
    fake.answer("regenerate", (c) => {
      call = c;
      return Promise.reject("Not available yet: regenerate");
    });
    const { shell } = stubShell(stored());
    render(
      <ShellContext.Provider value={shell}>
        <RegenerateDialog overlay={{ kind: "regenerate", payload: { cardId: "b" } }} onClose={() => {}} />
      </ShellContext.Provider>,
    );
    fireEvent.change(await screen.findByLabelText("Note for the model", undefined, WAIT), { target: { value: "n" } });
    fireEvent.click(screen.getByRole("button", { name: "Regenerate" }));
    expect((await screen.findByRole("alert", {}, WAIT)).textContent).not.toBe("");
    act(() => call!.send("onProgress", { percent: 80, message: "late", cards: 1, files: 0 }));
    expect(screen.queryByRole("progressbar")).toBeNull();
    expect((screen.getByLabelText("Note for the model") as HTMLTextAreaElement).value).toBe("n");
  });

  it("the quick form regenerates the card alone at once under its busy label; a failure is an error notice", async () => {
    let finish: (v: unknown) => void = () => {};
    fake.answer("regenerate", () => new Promise((resolve) => (finish = resolve)));
    const closed = vi.fn();
    const { shell, notices } = stubShell(stored());
    render(
      <ShellContext.Provider value={shell}>
        <RegenerateDialog overlay={{ kind: "regenerate", payload: { cardId: "a", quick: true } }} onClose={closed} />
      </ShellContext.Provider>,
    );
    expect(await screen.findByRole("heading", { name: "Regenerating card" }, WAIT)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Close" })).toBeNull();
    await waitFor(() => expect(fake.callsOf("regenerate")).toHaveLength(1), WAIT);
    const { onProgress: _p, ...args } = fake.last("regenerate")!.args;
    expect(args).toEqual({ id: "p", cardId: "a", depth: 0, deepResearch: false, note: "", language: "en" });
    await act(async () => finish(stored()));
    expect(notices).toEqual([{ text: "Card updated", error: false }]);
    expect(closed).toHaveBeenCalled();

    cleanup();
    fake.fail("regenerate", "Not available yet: regenerate");
    const failed = stubShell(stored());
    render(
      <ShellContext.Provider value={failed.shell}>
        <RegenerateDialog overlay={{ kind: "regenerate", payload: { cardId: "a", quick: true } }} onClose={() => {}} />
      </ShellContext.Provider>,
    );
    await waitFor(() => expect(failed.notices).toHaveLength(1), WAIT);
    expect(failed.notices[0].error).toBe(true);
  });
});

describe("the refresh", () => {
  const result = (stale: string[], errors: string[]) => ({
    project: stored({ stale }),
    checked: 4,
    updated: 2,
    relocated: 1,
    errors,
  });

  it("with nothing left stale and no errors shows only the summary notice", async () => {
    fake.answer("refresh_project", result([], []));
    const closed = vi.fn();
    const { shell, notices, applied } = stubShell(stored());
    render(
      <ShellContext.Provider value={shell}>
        <RefreshDialog overlay={{ kind: "refresh" }} onClose={closed} />
      </ShellContext.Provider>,
    );
    await waitFor(() => expect(notices).toEqual([{ text: "Checked 4 · updated 2 · links adjusted 1", error: false }]), WAIT);
    expect(applied).toHaveLength(1);
    expect(closed).toHaveBeenCalled();
    const { onProgress, ...args } = fake.last("refresh_project")!.args;
    expect(args).toEqual({ id: "p", language: "en" });
    expect(onProgress).toBeTruthy();
  });

  it("with a stale card opens the result listing it, the errors collapsed under Details", async () => {
    fake.answer("refresh_project", result(["a2"], ["Could not read src/gone.c"]));
    const { shell, notices } = stubShell(stored());
    render(
      <ShellContext.Provider value={shell}>
        <RefreshDialog overlay={{ kind: "refresh" }} onClose={() => {}} />
      </ShellContext.Provider>,
    );
    expect(await screen.findByText("Needs attention", undefined, WAIT)).toBeTruthy();
    expect(screen.getByRole("heading", { name: "Project refresh" })).toBeTruthy();
    expect(screen.getByText("Checked 4 · updated 2 · links adjusted 1")).toBeTruthy();
    expect([...document.querySelectorAll(".refresh-stale li")].map((li) => li.textContent)).toEqual(["A2"]);
    const details = document.querySelector("details.refresh-errors") as HTMLDetailsElement;
    expect(details.open).toBe(false);
    expect(details.querySelector("summary")?.textContent).toBe("Details");
    expect(details.textContent).toContain("Could not read src/gone.c");
    expect(notices).toEqual([]);
  });

  it("a failure is an error notice", async () => {
    fake.fail("refresh_project", "Not available yet: refresh");
    const closed = vi.fn();
    const { shell, notices } = stubShell(stored());
    render(
      <ShellContext.Provider value={shell}>
        <RefreshDialog overlay={{ kind: "refresh" }} onClose={closed} />
      </ShellContext.Provider>,
    );
    await waitFor(() => expect(notices).toHaveLength(1), WAIT);
    expect(notices[0].error).toBe(true);
    expect(closed).toHaveBeenCalled();
  });
});

describe("the changed-source check", () => {
  function schedule(answers: (string[] | Error)[], hidden = () => false) {
    const sent: boolean[] = [];
    const results: string[][] = [];
    const pending: (() => void)[] = [];
    const check = new ChangedSourceCheck({
      check: (recheck) => {
        sent.push(recheck);
        const answer = answers.shift() ?? [];
        return new Promise((resolve, reject) => pending.push(() => (answer instanceof Error ? reject(answer) : resolve(answer))));
      },
      hidden,
      onResult: (ids) => void results.push(ids),
    });
    const answerAll = async () => {
      while (pending.length) pending.shift()!();
      await Promise.resolve();
      await Promise.resolve();
    };
    return { check, sent, results, answerAll };
  }

  it("rechecks at once, then every sixth tick; a check waits for the previous answer", async () => {
    const s = schedule([]);
    s.check.start();
    s.check.tick(); // the first check has not answered: skipped
    await s.answerAll();
    for (let i = 0; i < 11; i++) {
      s.check.tick();
      await s.answerAll();
    }
    expect(s.sent).toEqual([true, false, false, false, false, true, false, false, false, false, false, true]);
    s.check.focus();
    expect(s.sent.at(-1)).toBe(true);
  });

  it("skips while the page is hidden", () => {
    let hidden = true;
    const s = schedule([], () => hidden);
    s.check.start();
    s.check.tick();
    expect(s.sent).toEqual([]);
    hidden = false;
    s.check.focus();
    expect(s.sent).toEqual([true]);
  });

  it("reports a result only when it differs; failures and answers after the end change nothing", async () => {
    const s = schedule([["a"], ["a"], new Error("offline"), ["a", "b"], ["b"]]);
    for (const step of [() => s.check.start(), () => s.check.tick(), () => s.check.tick(), () => s.check.tick()]) {
      step();
      await s.answerAll();
    }
    expect(s.results).toEqual([["a"], ["a", "b"]]);
    s.check.tick();
    s.check.stop();
    await s.answerAll();
    expect(s.results).toEqual([["a"], ["a", "b"]]);
  });

  it("runs only for a project with a folder and a cited file with a digest", () => {
    expect(checksSources(stored({ sha: true }))).toBe(true);
    expect(checksSources(stored())).toBe(false);
    expect(checksSources({ ...stored({ sha: true }), folders: [] })).toBe(false);
    expect(checksSources(null)).toBe(false);
  });

  it("a card it finds shows the Refresh button in the top bar, which refreshes the project", { timeout: 20000 }, async () => {
    fake
      .answer("list_projects", [{ id: "p", title: "Engine", cardCount: 6, hasRepository: true, access: "owner" }])
      .answer("take_startup_import", null)
      .fail("account_profile", "Not available yet: account")
      .answer("get_project", () => stored({ sha: true }))
      .answer("ai_models", [])
      .answer("save_route", null)
      .answer("get_reading_questions", {})
      .answer("get_card_prompts", [])
      .answer("changed_source_cards", ["a2"])
      .answer("refresh_project", { project: stored({ sha: true }), checked: 3, updated: 1, relocated: 0, errors: [] });
    render(<AppShell />);
    const refresh = await screen.findByRole("button", { name: "Refresh" }, WAIT);
    expect(fake.callsOf("changed_source_cards")[0].args).toEqual({ id: "p", recheck: true });
    expect(refresh.getAttribute("title")).toBe("Refresh project");
    fireEvent.click(refresh);
    expect(await screen.findByText("Checked 3 · updated 1 · links adjusted 0", undefined, WAIT)).toBeTruthy();
    expect(fake.callsOf("refresh_project")).toHaveLength(1);
  });
});

describe("the step order", () => {
  it("takes explicit children, else the cards one step below that are no questions and hang under no other card", () => {
    const p = stored().project;
    expect(stepCandidates(p, "root")).toEqual(["a", "b"]);
    expect(stepCandidates(p, "a")).toEqual(["a1", "a2"]);
    // Linked from the body, not listed as children: the question card stays out.
    const linked = { ...p, cards: [card("root", { body: "[x](card://x) [y](card://y)" }), card("x"), card("y"), card("z", { origin: { parentId: "root", selection: "", question: "?" } })] };
    const ids = stepCandidates(linked as typeof p, "root");
    expect(ids).not.toContain("z");
    expect(stepCandidates(p, "missing")).toEqual([]);
  });

  it("shows the sequence first; checking appends, unchecking removes, moves swap with a neighbour", () => {
    expect(displayedSteps(["a", "b", "c"], ["c", "a"])).toEqual(["c", "a", "b"]);
    expect(toggleStep(["a", "b"], "c", true)).toEqual(["a", "b", "c"]);
    expect(toggleStep(["a", "b", "c"], "a", false)).toEqual(["b", "c"]);
    expect(moveStep(["a", "b", "c"], "b", -1)).toEqual(["b", "a", "c"]);
    expect(moveStep(["a", "b", "c"], "c", 1)).toEqual(["a", "b", "c"]);
  });

  function openSequence(project: StoredProject) {
    fake.answer("set_card_sequence", () => project);
    const closed = vi.fn();
    const stub = stubShell(project);
    render(
      <ShellContext.Provider value={stub.shell}>
        <SequenceDialog overlay={{ kind: "sequence", payload: { cardId: "root" } }} onClose={closed} />
      </ShellContext.Provider>,
    );
    return { ...stub, closed };
  }

  const three = () =>
    stored({ cards: [card("root", { children: ["x", "y", "z"], sequence: ["x", "y", "z"] }), card("x"), card("y"), card("z")] });
  const labels = () => [...document.querySelectorAll(".sequence-label")].map((e) => e.textContent);

  it("Make all parallel then Save sends an empty sequence", async () => {
    const { closed, applied } = openSequence(three());
    fireEvent.click(await screen.findByRole("button", { name: "Make all parallel" }, WAIT));
    expect(labels()).toEqual(["X", "Y", "Z"]);
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(closed).toHaveBeenCalled(), WAIT);
    expect(fake.last("set_card_sequence")!.args).toEqual({ id: "p", cardId: "root", sequence: [] });
    expect(applied).toHaveLength(1);
  });

  it("unchecking the first of three renumbers the others 1 and 2; the ends cannot move further", async () => {
    openSequence(three());
    expect(await screen.findByText("1. X", undefined, WAIT)).toBeTruthy();
    expect((screen.getByRole("button", { name: "Move “X” up" }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole("button", { name: "Move “Z” down" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getAllByRole("checkbox")[0]);
    expect(labels()).toEqual(["1. Y", "2. Z", "X"]);
    fireEvent.click(screen.getByRole("button", { name: "Move “Z” up" }));
    expect(labels()).toEqual(["1. Z", "2. Y", "X"]);
    fireEvent.click(screen.getByRole("button", { name: "Put all in order" }));
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(fake.callsOf("set_card_sequence")).toHaveLength(1), WAIT);
    expect(fake.last("set_card_sequence")!.args.sequence).toEqual(["z", "y", "x"]);
  });

  it("a failed save keeps the dialog with the message", async () => {
    fake.fail("set_card_sequence", "Not available yet: sequence");
    const stub = stubShell(three());
    render(
      <ShellContext.Provider value={stub.shell}>
        <SequenceDialog overlay={{ kind: "sequence", payload: { cardId: "root" } }} onClose={() => {}} />
      </ShellContext.Provider>,
    );
    fireEvent.click(await screen.findByRole("button", { name: "Save" }, WAIT));
    expect((await screen.findByRole("alert", {}, WAIT)).textContent).not.toBe("");
  });
});

describe("the card prompts", () => {
  it("asks for the active card; an answer for a card no longer active is dropped", async () => {
    const answers = new Map<string, (v: unknown) => void>();
    fake.answer("get_card_prompts", (c) => new Promise((resolve) => answers.set(String(c.args.cardId), resolve)));
    const open = stored();
    const failures: unknown[] = [];
    const { result, rerender } = renderHook(({ cardId }) => useCardPrompts(open, cardId, (f) => failures.push(f)), {
      initialProps: { cardId: "a" },
    });
    await waitFor(() => expect(answers.has("a")).toBe(true), WAIT);
    rerender({ cardId: "b" });
    await waitFor(() => expect(answers.has("b")).toBe(true), WAIT);
    await act(async () => answers.get("a")!([{ id: 1, kind: "research", text: "late" }]));
    expect(result.current).toBeNull();
    await act(async () => answers.get("b")!([{ id: 2, kind: "question", text: "why?" }]));
    expect(result.current).toEqual({ projectId: "p", cardId: "b", prompts: [{ id: 2, kind: "question", text: "why?" }] });
    expect(failures).toEqual([]);
  });

  // An empty answer draws as nothing asked for yet: the opened project's frame is not drawn again.
  it("an empty answer draws nothing again", async () => {
    let draws = 0;
    fake.answer("get_card_prompts", []);
    const open = stored();
    const { result } = renderHook(() => {
      draws++;
      return useCardPrompts(open, "a", () => {});
    });
    const before = draws;
    await waitFor(() => expect(fake.callsOf("get_card_prompts")).toHaveLength(1), WAIT);
    await act(async () => new Promise((r) => setTimeout(r, 20)));
    expect(draws).toBe(before);
    expect(result.current).toBeNull();
  });

  it("are not asked for on a placeholder map", async () => {
    fake.answer("get_card_prompts", []);
    const placeholder = stored({ cards: [card("root", { body: "Start research to build the project map." })] });
    renderHook(() => useCardPrompts(placeholder, "root", () => {}));
    await new Promise((r) => setTimeout(r, 20));
    expect(fake.callsOf("get_card_prompts")).toHaveLength(0);
  });

  it("the dialog names each prompt's kind and keeps its text", async () => {
    const { shell } = stubShell(stored());
    const prompts = [
      { id: 1, kind: "research", text: "line one\nline two" },
      { id: 2, kind: "regeneration", text: "shorter" },
    ];
    render(
      <ShellContext.Provider value={shell}>
        <PromptsDialog overlay={{ kind: "prompts", payload: { cardId: "a", prompts } }} onClose={() => {}} />
      </ShellContext.Provider>,
    );
    expect(screen.getByRole("heading", { name: "My prompts" })).toBeTruthy();
    expect([...document.querySelectorAll(".prompt-group legend")].map((l) => l.textContent)).toEqual(["Research", "Regeneration"]);
    expect(document.querySelector(".prompt-text")!.textContent).toBe("line one\nline two");
  });
});

describe("the one-question dialog", () => {
  function open(action: (q: string) => Promise<void>, busy = false) {
    render(<QuestionDialog title="Ask" label="Question" action="Ask it" busy={busy} status="Thinking" onSubmit={action} onClose={() => {}} />);
    return screen.getByLabelText("Question") as HTMLTextAreaElement;
  }

  it("needs content, sends the untrimmed text, and shows a failure under the field", async () => {
    const action = vi.fn(async (q: string) => {
      if (q.includes("fail")) throw "Not available yet: map question";
    });
    const field = open(action);
    const button = screen.getByRole("button", { name: "Ask it" }) as HTMLButtonElement;
    fireEvent.change(field, { target: { value: "   " } });
    expect(button.disabled).toBe(true);
    fireEvent.change(field, { target: { value: " why? " } });
    fireEvent.click(button);
    await waitFor(() => expect(action).toHaveBeenCalledWith(" why? "), WAIT);
    fireEvent.change(field, { target: { value: "fail" } });
    fireEvent.click(button);
    expect((await screen.findByRole("alert", {}, WAIT)).textContent).not.toBe("");
    fireEvent.change(field, { target: { value: "typed" } });
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("refuses a text over the limit without sending it", async () => {
    const action = vi.fn(async () => {});
    const field = open(action);
    fireEvent.change(field, { target: { value: "я".repeat(QUESTION_LIMIT_BYTES / 2 + 1) } });
    fireEvent.click(screen.getByRole("button", { name: "Ask it" }));
    expect((await screen.findByRole("alert", {}, WAIT)).textContent).toBe("Your message is too long. Edit it and send it again.");
    expect(field.getAttribute("aria-invalid")).toBe("true");
    expect(action).not.toHaveBeenCalled();
  });

  it("while busy shows the status, “Please wait…” and no close button", () => {
    open(async () => {}, true);
    expect(screen.getByRole("button", { name: "Please wait…" })).toBeTruthy();
    expect(screen.getByText("Thinking")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Close" })).toBeNull();
  });
});

describe("the trail after a research", () => {
  it("is the root and the focus card without an input card, else the trail extended by that card", () => {
    const cases: [string[], string | undefined, string[]][] = [
      [["root", "a"], undefined, ["root", "f"]],
      [["root", "a"], "a", ["root", "a", "f"]],
      [["root"], "a", ["root", "a", "f"]],
    ];
    for (const [route, input, expected] of cases) expect(trailToFocus(route, "root", input, "f")).toEqual(expected);
  });
});

describe("the inspector's study rows", () => {
  function inspect(project: StoredProject, cardId: string, over: Partial<Shell> = {}, editing = false) {
    const opened: unknown[] = [];
    const regenerated: unknown[] = [];
    const { shell } = stubShell(project, {
      openOverlay: (o) => void opened.push(o),
      regenerateCard: (id, options) => void regenerated.push([id, options]),
      ...over,
    });
    render(
      <ShellContext.Provider value={shell}>
        <CardDetails project={project} cardId={cardId} onCard={() => {}} onHistory={() => {}} onSource={() => {}} onFolders={() => {}} onClose={() => {}} editing={editing} />
      </ShellContext.Provider>,
    );
    const row = (name: string) => screen.queryByRole("button", { name }) as HTMLButtonElement | null;
    return { opened, regenerated, row };
  }

  it("offer the regeneration options, the step order of a card with several sub-steps and its prompts", () => {
    const prompts = [{ id: 1, kind: "research" as const, text: "why?" }];
    const { row, opened, regenerated } = inspect(stored(), "a", { cardPrompts: { projectId: "p", cardId: "a", prompts } });
    fireEvent.click(row("Regeneration options")!);
    fireEvent.click(row("Step order")!);
    fireEvent.click(row("My prompts")!);
    expect(regenerated).toEqual([["a", true]]);
    expect(opened).toEqual([{ kind: "sequence", payload: { cardId: "a" } }, { kind: "prompts", payload: { cardId: "a", prompts } }]);
    // The blocks in order: the connections with the step order, the sources, the prompts, then
    // the actions under their heading.
    const blocks = [...document.querySelectorAll(".card-details h3, .card-details [data-row]")].map((e) => (e as HTMLElement).dataset.row ?? e.childNodes[0].textContent!.trim());
    expect(blocks).toEqual(["Connections", "step-order", "Sources", "prompts", "Actions", "regeneration"]);
  });

  it("leave out what does not apply and are disabled while an operation runs or a card is edited", () => {
    // One sub-step, no sequence, prompts of another card, a project only to view.
    const one = inspect(stored(), "a2", { cardPrompts: { projectId: "p", cardId: "a", prompts: [{ id: 1, kind: "research", text: "x" }] } });
    expect(one.row("Step order")).toBeNull();
    expect(one.row("My prompts")).toBeNull();
    cleanup();
    const viewer = inspect({ ...stored(), access: "view" } as StoredProject, "a");
    expect(viewer.row("Regeneration options")).toBeNull();
    expect(viewer.row("Step order")).toBeNull();
    cleanup();
    expect(inspect(stored(), "a", { busy: "savingCard" }).row("Regeneration options")!.disabled).toBe(true);
    cleanup();
    expect(inspect(stored(), "a", {}, true).row("Step order")!.disabled).toBe(true);
  });
});
