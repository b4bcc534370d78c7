// @vitest-environment jsdom
// The frame's notice and its long-operation runner.
import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FakeBridge } from "../../api/fake";
import { installAppFake, NO_AI_SETTINGS } from "../../api/fakeApp";
import { useNotice } from "./useNotice";
import { useOperations } from "./useOperations";

describe("the notice", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("closes after 9,500 ms as an error and 4,400 ms otherwise; a new one restarts the time", () => {
    const { result } = renderHook(() => useNotice());
    act(() => result.current.showFailure("Проект не найден"));
    expect(result.current.notice).toMatchObject({ text: "Project not found", error: true });
    act(() => vi.advanceTimersByTime(9400));
    expect(result.current.notice).not.toBeNull();
    act(() => result.current.showNotice("Saved"));
    act(() => vi.advanceTimersByTime(4300));
    expect(result.current.notice).toMatchObject({ text: "Saved", error: false });
    // The same text again is a new notice with its own time.
    act(() => result.current.showNotice("Saved"));
    act(() => vi.advanceTimersByTime(4300));
    expect(result.current.notice?.text).toBe("Saved");
    act(() => vi.advanceTimersByTime(100));
    expect(result.current.notice).toBeNull();
    act(() => result.current.showNotice("Gone", true));
    act(() => result.current.closeNotice());
    expect(result.current.notice).toBeNull();
  });
});

describe("the long-operation runner", () => {
  let fake: FakeBridge;
  beforeEach(() => {
    fake = installAppFake(NO_AI_SETTINGS, []);
  });
  afterEach(() => fake.uninstall());

  it("runs one operation at a time under its label, reports a failure, and reads the settings after a refreshing one", async () => {
    const failures: unknown[] = [];
    const settings = vi.fn();
    const { result } = renderHook(() => useOperations((f) => failures.push(f), settings));
    let finish!: () => void;
    let first!: Promise<unknown>;
    act(() => {
      first = result.current.runOperation("savingCard", () => new Promise<void>((r) => (finish = r)));
    });
    expect(result.current.busy).toBe("savingCard");
    await expect(result.current.runOperation("renamingProject", async () => 1)).rejects.toBe("Wait for the current operation to finish");
    expect(await result.current.runReported("renamingProject", async () => 1)).toBeUndefined();
    expect(failures).toEqual(["Wait for the current operation to finish"]);
    await act(async () => {
      finish();
      await first;
    });
    expect(result.current.busy).toBe("");
    await act(async () => {
      await expect(result.current.runRefreshing("switchingModel", async () => Promise.reject("boom"))).rejects.toBe("boom");
    });
    await vi.waitFor(() => expect(settings).toHaveBeenCalledTimes(1));
    expect(fake.callsOf("get_settings")).toHaveLength(1);
  });
});
