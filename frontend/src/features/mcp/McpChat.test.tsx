// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeBridge } from "../../api/fake";
import { setLanguageSetting } from "../../i18n";
import McpChat from "./McpChat";

let fake: FakeBridge;
beforeEach(() => {
  setLanguageSetting("en");
  fake = new FakeBridge().install();
});
afterEach(() => {
  cleanup();
  fake.uninstall();
  setLanguageSetting("auto");
});

// jsdom lays nothing out: the transcript gets a height and a content height of its own.
function geometry(box: HTMLElement) {
  Object.defineProperty(box, "scrollHeight", { configurable: true, get: () => 1000 });
  Object.defineProperty(box, "clientHeight", { configurable: true, get: () => 200 });
  let top = 0;
  Object.defineProperty(box, "scrollTop", { configurable: true, get: () => top, set: (v: number) => (top = Math.min(v, 800)) });
}

describe("the MCP chat transcript", () => {
  it("follows new content at its end, stays where a reader scrolled to, and goes to the latest message on request", async () => {
    let finish: (answer: string) => void = () => {};
    fake.answer("mcp_servers", [{ id: "s1", name: "Everything", transport: "stdio", address: "node" }]);
    fake.answer("mcp_chat", () => new Promise<string>((resolve) => (finish = resolve)));
    render(<McpChat aiConnected onBusy={() => {}} onOverlay={() => {}} self={{ kind: "mcp-chat" }} />);
    const box = document.querySelector<HTMLElement>(".mcp-transcript")!;
    geometry(box);
    await waitFor(() => expect((document.querySelector(".mcp-select input") as HTMLInputElement)?.checked).toBe(true));
    const ask = async (task: string) => {
      fireEvent.change(screen.getByLabelText("What would you like to do?"), { target: { value: task } });
      fireEvent.click(screen.getByRole("button", { name: "Send question" }));
      await waitFor(() => expect(fake.callsOf("mcp_chat").length).toBeGreaterThan(0));
    };
    // Sending goes to the end, and the answer is followed there.
    await ask("first");
    expect(box.scrollTop).toBe(800);
    await act(async () => finish("first answer"));
    expect(box.scrollTop).toBe(800);
    expect(screen.queryByRole("button", { name: "Go to the latest message" })).toBeNull();
    // Scrolled away while the next answer runs: the answer does not pull the reader down.
    await ask("second");
    box.scrollTop = 100;
    fireEvent.scroll(box);
    await act(async () => finish("second answer"));
    expect(screen.getByText("second answer")).toBeTruthy();
    expect(box.scrollTop).toBe(100);
    fireEvent.click(screen.getByRole("button", { name: "Go to the latest message" }));
    expect(box.scrollTop).toBe(800);
  });
});

describe("the MCP chat without an AI connection", () => {
  it("offers Connect AI in place of sending, and Enter sends nothing", async () => {
    fake.answer("mcp_servers", [{ id: "s1", name: "Everything", transport: "stdio", address: "node" }]);
    const overlays: unknown[] = [];
    render(<McpChat aiConnected={false} onBusy={() => {}} onOverlay={(o) => overlays.push(o)} self={{ kind: "mcp-chat" }} />);
    await waitFor(() => expect((document.querySelector(".mcp-select input") as HTMLInputElement)?.checked).toBe(true));
    const task = screen.getByLabelText<HTMLTextAreaElement>("What would you like to do?");
    fireEvent.change(task, { target: { value: "list the files" } });
    fireEvent.keyDown(task, { key: "Enter" });
    fireEvent.keyDown(task, { key: "Enter", ctrlKey: true });
    await act(async () => new Promise((r) => setTimeout(r, 20)));
    expect(fake.callsOf("mcp_chat")).toHaveLength(0);
    expect(task.value).toBe("list the files");
    expect(document.querySelector(".mcp-transcript")?.textContent).not.toContain("list the files");
    expect(screen.queryByRole("button", { name: "Send question" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Connect AI" }));
    expect(overlays).toEqual([{ kind: "connect-ai", resume: { kind: "mcp-chat" } }]);
  });
});
