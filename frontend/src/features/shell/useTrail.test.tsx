// @vitest-environment jsdom
// The reading trail of the open project: every move stored with the project, none while a card is
// edited, a failed store shown only while the project is still open.
import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { StoredProject } from "../../api";
import type { FakeBridge } from "../../api/fake";
import { installAppFake, NO_AI_SETTINGS } from "../../api/fakeApp";
import { recentCards } from "../../state/recentCards";
import { EditorGuard } from "./editorGuard";
import { useReadingQuestions, useTrail } from "./useTrail";

const project = (id: string): StoredProject =>
  ({
    project: {
      schemaVersion: 1,
      projectId: id,
      title: id,
      rootCardId: "root",
      cards: [
        { id: "root", title: "Root", body: "", children: ["a"], sources: [] },
        { id: "a", title: "A", body: "", children: ["b"], sources: [] },
        { id: "b", title: "B", body: "", sources: [] },
      ],
    },
    route: [],
    stale: [],
    folders: [],
  }) as unknown as StoredProject;

let fake: FakeBridge;
beforeEach(() => {
  fake = installAppFake(NO_AI_SETTINGS).answer("save_route", null);
});
afterEach(() => fake.uninstall());

function trailOf(open: StoredProject | null, guard = new EditorGuard()) {
  const openRef = { current: open };
  const failures: unknown[] = [];
  const hook = renderHook(() => useTrail(openRef, guard, (f) => failures.push(f)));
  return { ...hook, openRef, failures, guard };
}

describe("the reading trail", () => {
  it("stores every move with the project and remembers the active card; back leaves a card to step forward to", () => {
    const { result } = trailOf(project("p"));
    act(() => result.current.navigateTrail(["root", "a", "b"]));
    expect(result.current.route).toEqual(["root", "a", "b"]);
    act(() => result.current.step("back"));
    expect(result.current.route).toEqual(["root", "a"]);
    expect(result.current.canStepForward(project("p"))).toBe(true);
    act(() => result.current.step("forward"));
    expect(result.current.route).toEqual(["root", "a", "b"]);
    expect(result.current.canStepForward(project("p"))).toBe(false);
    act(() => result.current.jumpTrail(0));
    expect(fake.callsOf("save_route").map((c) => c.args)).toEqual([
      { id: "p", route: ["root", "a", "b"] },
      { id: "p", route: ["root", "a"] },
      { id: "p", route: ["root", "a", "b"] },
      { id: "p", route: ["root"] },
    ]);
    expect(recentCards.of("p").slice(0, 2)).toEqual(["root", "b"]);
  });

  it("does not move while a card is edited, nor with no project open", () => {
    const guard = new EditorGuard();
    guard.set("a");
    const editing = trailOf(project("p"), guard);
    act(() => editing.result.current.navigateTrail(["root", "a"]));
    expect(editing.result.current.route).toEqual([]);
    const none = trailOf(null);
    act(() => none.result.current.focusCard("a"));
    expect(none.result.current.route).toEqual([]);
    expect(fake.callsOf("save_route")).toHaveLength(0);
  });

  it("shows a failed store while the project is open, not once another one is", async () => {
    fake.fail("save_route", "Не удалось сохранить маршрут");
    const { result, openRef, failures } = trailOf(project("p"));
    await act(async () => result.current.navigateTrail(["root", "a"]));
    await vi.waitFor(() => expect(failures).toHaveLength(1));
    act(() => result.current.navigateTrail(["root", "a", "b"]));
    openRef.current = project("q");
    // The second store's refusal arrives once another project is open.
    await act(() => new Promise((r) => setTimeout(r, 20)));
    expect(failures).toHaveLength(1);
  });
});

describe("the open project's reading questions", () => {
  it("keep one empty record while there are none, and take the answer when there are", async () => {
    fake.answer("get_reading_questions", (c) => (c.args.id === "asked" ? { a: "Why?" } : {}));
    let renders = 0;
    const hook = renderHook(({ open }) => (renders++, useReadingQuestions(open)), { initialProps: { open: project("quiet") } });
    const empty = hook.result.current;
    await act(async () => {});
    // Neither the reset on opening nor an empty answer asked for another draw.
    expect(hook.result.current).toBe(empty);
    expect(renders).toBe(1);
    hook.rerender({ open: project("asked") });
    await act(async () => {});
    expect(hook.result.current).toEqual({ a: "Why?" });
  });
});
