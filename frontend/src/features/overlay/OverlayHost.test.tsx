// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { StoredProject } from "../../api";
import { ShellContext, type Shell } from "../shell/context";
import { OverlayHost } from "./OverlayHost";

const project = { project: { projectId: "p1", title: "P", rootCardId: "root", cards: [{ id: "root", title: "Root", body: "", sources: [] }] }, route: [], stale: [] } as unknown as StoredProject;

beforeEach(() => {
  HTMLDialogElement.prototype.showModal ??= function (this: HTMLDialogElement) {
    this.setAttribute("open", "");
  };
  HTMLDialogElement.prototype.close ??= function (this: HTMLDialogElement) {
    this.removeAttribute("open");
  };
});
afterEach(cleanup);

function host(runTurn: (o: unknown) => Promise<void>, focusedId: string | null) {
  const shell = { busy: "", focusedId, assistant: { runTurn }, openOverlay: () => {} } as unknown as Shell;
  render(
    <ShellContext.Provider value={shell}>
      <OverlayHost overlay={{ kind: "map-question" }} onClose={() => {}} project={project} />
    </ShellContext.Provider>,
  );
}

describe("the map question", () => {
  // focused card, the card the turn is about
  const cases: [string | null, string][] = [
    ["a", "a"],
    [null, "root"],
  ];
  it.each(cases)("asks the map assistant in the diagram view about the focused card (%s)", async (focused, about) => {
    const runTurn = vi.fn(async () => {});
    host(runTurn, focused);
    const field = await screen.findByLabelText("Question or instruction for the map", undefined, { timeout: 5000 });
    expect(screen.getByRole("heading", { name: "Ask a question" })).toBeTruthy();
    fireEvent.change(field, { target: { value: "What calls the loop?" } });
    fireEvent.click(screen.getByRole("button", { name: "Send question" }));
    await waitFor(() => expect(runTurn).toHaveBeenCalledWith({ projectId: "p1", text: "What calls the loop?", card: about, view: "scheme" }));
  });

  it("shows a refused turn in the dialog", async () => {
    host(async () => Promise.reject("Wait for the current operation to finish"), "a");
    fireEvent.change(await screen.findByLabelText("Question or instruction for the map", undefined, { timeout: 5000 }), { target: { value: "Why?" } });
    fireEvent.click(screen.getByRole("button", { name: "Send question" }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("Wait for the current operation to finish"));
  });
});
