// @vitest-environment jsdom
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { ServerSummary } from "../../api";
import { FakeBridge } from "../../api/fake";
import { fakeForEachTest } from "../../api/fakeApp";
import { McpSection } from "./McpSection";

let fake: FakeBridge;
fakeForEachTest(() => (fake = new FakeBridge().install()), { english: true });

const SERVER: ServerSummary = { id: "s1", name: "Everything", transport: "stdio", address: "node" };

describe("the MCP section's list", () => {
  it.each([
    ["the servers", [SERVER], () => screen.getByText("Everything")],
    ["the empty line", [], () => screen.getByText("No servers connected yet.")],
  ])("asks once on mount, shows the spinner until the answer, then %s", async (_, servers, shown) => {
    let answer: (list: ServerSummary[]) => void = () => {};
    fake.answer("mcp_servers", () => new Promise<ServerSummary[]>((resolve) => (answer = resolve)));
    render(<McpSection onOverlay={() => {}} />);
    await waitFor(() => expect(fake.callsOf("mcp_servers")).toHaveLength(1));
    expect(screen.getByText("Loading connections…")).toBeTruthy();
    answer(servers);
    await waitFor(() => expect(shown()).toBeTruthy());
    expect(screen.queryByText("Loading connections…")).toBeNull();
    expect(fake.callsOf("mcp_servers")).toHaveLength(1);
  });

  it("after a failed load, Retry shows the spinner again and then the list", async () => {
    fake.fail("mcp_servers", "the back end is away");
    render(<McpSection onOverlay={() => {}} />);
    const retry = await screen.findByRole("button", { name: "Retry" });
    expect(screen.getByText(/Could not load MCP data/)).toBeTruthy();
    let answer: (list: ServerSummary[]) => void = () => {};
    fake.answer("mcp_servers", () => new Promise<ServerSummary[]>((resolve) => (answer = resolve)));
    fireEvent.click(retry);
    await waitFor(() => expect(screen.getByText("Loading connections…")).toBeTruthy());
    expect(screen.queryByText(/Could not load MCP data/)).toBeNull();
    answer([SERVER]);
    await waitFor(() => expect(screen.getByText("Everything")).toBeTruthy());
    expect(fake.callsOf("mcp_servers")).toHaveLength(2);
  });
});
