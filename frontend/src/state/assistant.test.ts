import { describe, expect, it, vi } from "vitest";
import { commandLine, conversation, isEditRequest, mergeTool, PreviewBuffer, RunControl, shellWord, toolPlace, withPassage } from "./assistant";
import type { ChatMessage, ToolEvent } from "./chatStore";

const tool = (id: string, extra: Partial<ToolEvent> = {}): ToolEvent => ({ id, name: "find_cards", arguments: "{}", failed: false, ...extra });

describe("the conversation a turn sends", () => {
  it("keeps at most 20 messages, drops interrupted and blank ones, cuts all texts but the last to 8,000 code points", () => {
    const long = "😀".repeat(9000);
    const history: ChatMessage[] = [];
    for (let i = 0; i < 30; i++) history.push({ role: i % 2 ? "assistant" : "user", text: `${long}${i}` });
    history.splice(25, 0, { role: "assistant", text: "partial", interrupted: true }, { role: "assistant", text: "  " });
    history.push({ role: "user", text: long });
    const sent = conversation(history);
    expect(sent).toHaveLength(20);
    expect(sent.some((m) => m.text === "partial" || m.text.trim() === "")).toBe(false);
    for (const m of sent.slice(0, -1)) expect(Array.from(m.text)).toHaveLength(8000);
    expect(Array.from(sent[19].text)).toHaveLength(9000);
    expect(sent[0].text.endsWith("😀")).toBe(true);
    expect(Object.keys(sent[0])).toEqual(["role", "text"]);
  });

  it("quotes a passage under the label, at most 3,200 code points of it", () => {
    expect(withPassage("  Why? ", "a b", "Selected passage")).toBe("Why?\n\nSelected passage:\na b");
    expect(withPassage("Why?", "x".repeat(4000), "L").length).toBe("Why?\n\nL:\n".length + 3200);
    expect(withPassage("Why?", undefined, "L")).toBe("Why?");
  });
});

describe("the edit-request test", () => {
  it.each([
    ["Построй схему сервиса", true],
    ["пожалуйста, можешь добавить карточку про кэш", false],
    ["Пожалуйста, добавьте карточку про кэш", true],
    ["Можешь нарисовать новую схему?", true],
    ["Please, could you build the diagram", true],
    ["Can you add a new card about caching", true],
    ["Create separate branches for tests", true],
    ["make maps", false],
    ["Объясни схему. Построй схему", false],
    ["Обнови текущую карту", true],
    ["Удали связи между модулями", true],
    ["What does the map show?", false],
    ["add the mapping", false],
    ["соедините ветки", true],
  ])("%s → %s", (text, expected) => expect(isEditRequest(text)).toBe(expected));
});

describe("the tool list of a turn", () => {
  it("replaces by id in arrival order and drops the oldest for the 65th distinct event", () => {
    let list: ToolEvent[] = [];
    for (let i = 0; i < 64; i++) list = mergeTool(list, tool(`t${i}`));
    list = mergeTool(list, tool("t3", { result: "ok" }));
    expect(list).toHaveLength(64);
    expect(list[3].result).toBe("ok");
    list = mergeTool(list, tool("t64"));
    expect(list).toHaveLength(64);
    expect(list[0].id).toBe("t1");
    expect(list[63].id).toBe("t64");
  });

  it("writes a local command as a shell line and names where it ran", () => {
    const ls = tool("c", { name: "run_local_command", arguments: JSON.stringify({ program: "ls", args: ["-la", "it's"] }), execution: { kind: "linux" } });
    expect(commandLine(ls)).toBe("ls -la 'it'\\''s'");
    expect(toolPlace(ls)).toBe("mapToolLinux");
    expect(toolPlace({ ...ls, execution: { kind: "android" } })).toBe("mapToolAndroid");
    expect(toolPlace({ ...ls, execution: undefined })).toBe("mapToolPellumbrax");
    expect(commandLine({ ...ls, execution: undefined })).toBeNull();
    expect(commandLine({ ...ls, arguments: JSON.stringify({ program: "ls", args: [1] }) })).toBeNull();
    expect(shellWord("a/b.c:d@e+f,g=h-_")).toBe("a/b.c:d@e+f,g=h-_");
    expect(shellWord("two words")).toBe("'two words'");
    expect(shellWord("")).toBe("''");
    expect(shellWord("$HOME")).toBe("'$HOME'");
  });
});

describe("the run control", () => {
  it("holds phase changes until ready, then sends them in order, and ignores repeats and changes after a cancel", async () => {
    const sent: string[] = [];
    const run = new RunControl("r1", async (id, phase) => void sent.push(`${id}:${phase}`));
    run.setPhase("paused");
    run.setPhase("paused");
    await run.settled();
    expect(sent).toEqual([]);
    run.markReady();
    run.setPhase("running");
    run.setPhase("cancelled");
    run.setPhase("running");
    await run.settled();
    expect(sent).toEqual(["r1:paused", "r1:running", "r1:cancelled"]);
    expect(run.phase).toBe("cancelled");
  });

  it("sends nothing at ready when the phase went back to running before it", async () => {
    const send = vi.fn(async () => null);
    const run = new RunControl("r2", send);
    run.setPhase("paused");
    run.setPhase("running");
    run.markReady();
    await run.settled();
    expect(send).not.toHaveBeenCalled();
  });

  it("only logs a refused pause, stays paused and still sends the next change", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const sent: string[] = [];
    const run = new RunControl("r3", async (_id, phase) => {
      sent.push(phase);
      if (phase === "paused") throw "Command control_map_assist not found";
    });
    const seen: string[] = [];
    run.subscribe(() => seen.push(run.phase));
    run.markReady();
    run.setPhase("paused");
    expect(run.phase).toBe("paused");
    await run.settled();
    expect(run.phase).toBe("paused");
    expect(error).toHaveBeenCalledWith("Command control_map_assist not found");
    expect(seen).toEqual(["paused"]);
    run.setPhase("cancelled");
    await run.settled();
    expect(sent).toEqual(["paused", "cancelled"]);
    expect(seen).toEqual(["paused", "cancelled"]);
    error.mockRestore();
  });
});

describe("the live preview", () => {
  it("takes the last body of a frame and nothing after it stops", () => {
    const frames: (() => void)[] = [];
    const buffer = new PreviewBuffer((f) => frames.push(f), () => frames.splice(0));
    const seen: string[] = [];
    buffer.subscribe(() => seen.push(buffer.snapshot()));
    buffer.push("a");
    buffer.push("ab");
    expect(frames).toHaveLength(1);
    expect(buffer.latest()).toBe("ab");
    frames.shift()!();
    expect(seen).toEqual(["ab"]);
    buffer.push("abc");
    buffer.stop();
    expect(frames).toHaveLength(0);
    buffer.push("abcd");
    expect(seen).toEqual(["ab"]);
  });
});
