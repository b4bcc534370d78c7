// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { StoredProject } from "../../api";
import { setLanguageSetting } from "../../i18n";
import SelectionDocument from "./SelectionDocument";

beforeEach(() => {
  setLanguageSetting("en");
  localStorage.clear();
});
afterEach(() => {
  cleanup();
  setLanguageSetting("auto");
});

function project(count: number): StoredProject {
  const cards = Array.from({ length: count }, (_, i) => ({ id: `c${i + 1}`, title: `Card ${i + 1}`, body: "", sources: [] }));
  return { project: { schemaVersion: 1, projectId: "p", title: "P", rootCardId: "c1", cards }, route: [], stale: [], folders: [] } as unknown as StoredProject;
}

const listed = () => [...document.querySelectorAll<HTMLElement>(".document-card")].map((e) => e.dataset.card);

describe("the cards of a document", () => {
  it("lists 48 of 60 cards with a search, more on request, and moves a card to the end", () => {
    const stored = project(60);
    render(<SelectionDocument stored={stored} cardIds={stored.project.cards.map((c) => c.id)} />);
    expect(listed()).toHaveLength(48);
    fireEvent.click(screen.getByText("Show more cards"));
    expect(listed()).toHaveLength(60);
    fireEvent.click(screen.getByLabelText("Move “Card 2” to the end"));
    expect(listed()[59]).toBe("c2");
    expect(document.body.textContent).toContain("“Card 2” is now at position 60.");
    const find = screen.getByLabelText("Find a card in the document");
    fireEvent.change(find, { target: { value: "card 5" } });
    expect(listed()).toEqual(["c5", "c50", "c51", "c52", "c53", "c54", "c55", "c56", "c57", "c58", "c59"]);
    fireEvent.change(find, { target: { value: "C60" } });
    expect(listed()).toEqual(["c60"]);
    fireEvent.change(find, { target: { value: "nothing" } });
    expect(screen.getByText("No selected cards match.")).toBeTruthy();
  });

  it("shows no search and no first or last moves for a few cards, and each card's layer icon", () => {
    const stored = project(3);
    stored.project.cards[1] = { ...stored.project.cards[1], layerIcon: "database" };
    render(<SelectionDocument stored={stored} cardIds={["c1", "c2", "c3"]} />);
    expect([...document.querySelectorAll(".document-card svg.card-icon")].map((i) => i.getAttribute("data-icon"))).toEqual(["layers", "database", "layers"]);
    expect(screen.queryByLabelText("Find a card in the document")).toBeNull();
    expect(screen.queryByLabelText("Move “Card 2” to the end")).toBeNull();
    fireEvent.click(screen.getByLabelText("Move “Card 2” up"));
    expect(listed()).toEqual(["c2", "c1", "c3"]);
  });
});

describe("the document's title and the AI connection", () => {
  it.each([
    ["one card: its step label", ["c2"], "Card 2", "Card 2"],
    ["more cards: the project's title", ["c1", "c2"], "", "P"],
  ])("titles the document from %s", (_, ids, field, heading) => {
    render(<SelectionDocument stored={project(3)} cardIds={ids} />);
    expect((screen.getByLabelText("Document title") as HTMLInputElement).value).toBe(field);
    fireEvent.click(screen.getByText("Preview"));
    expect(document.querySelector(".document-preview-title")?.textContent).toBe(heading);
  });

  it("without AI, Connect AI saves the draft at once and opens the AI connection, coming back to the document", () => {
    const opened: unknown[] = [];
    const self = { kind: "selection-document" as const, payload: { projectId: "p", cardIds: ["c1", "c2"] } };
    render(<SelectionDocument stored={project(3)} cardIds={["c1", "c2"]} aiConnected={false} onOverlay={(o) => opened.push(o)} self={self} />);
    fireEvent.change(screen.getByLabelText("Document content"), { target: { value: "my own words" } });
    fireEvent.click(screen.getByRole("button", { name: "Connect AI" }));
    expect(opened).toEqual([{ kind: "connect-ai", resume: self }]);
    expect(screen.queryByLabelText("Instructions for the document")).toBeNull();
    const saved = Object.keys(localStorage).map((k) => localStorage.getItem(k) ?? "");
    expect(saved.some((v) => v.includes("my own words"))).toBe(true);
  });
});

describe("the editor's positions", () => {
  it("keeps the selection per body kind, saves it with the draft and restores it when the draft opens again", () => {
    const stored = project(3);
    const shown = render(<SelectionDocument stored={stored} cardIds={["c1", "c2"]} />);
    const editor = () => screen.getByLabelText("Document content") as HTMLTextAreaElement;
    const select = (start: number, end: number) => {
      editor().setSelectionRange(start, end);
      fireEvent.select(editor());
    };
    select(3, 9);
    fireEvent.click(screen.getByText("Mermaid"));
    expect([editor().selectionStart, editor().selectionEnd]).toEqual([0, 0]);
    select(5, 5);
    fireEvent.click(screen.getByText("Markdown"));
    expect([editor().selectionStart, editor().selectionEnd]).toEqual([3, 9]);
    // The preview and back: the same kind shows again.
    fireEvent.click(screen.getByText("Preview"));
    fireEvent.click(screen.getByText("Editor"));
    expect([editor().selectionStart, editor().selectionEnd]).toEqual([3, 9]);
    shown.unmount();
    const saved = JSON.parse(localStorage.getItem("zembrook.selection-documents") ?? "[]")[0];
    expect(saved.positions).toEqual({ markdown: { start: 3, end: 9, top: 0 }, mermaid: { start: 5, end: 5, top: 0 } });
    render(<SelectionDocument stored={stored} cardIds={["c2", "c1"]} />);
    expect([editor().selectionStart, editor().selectionEnd]).toEqual([3, 9]);
    fireEvent.click(screen.getByText("Mermaid"));
    expect([editor().selectionStart, editor().selectionEnd]).toEqual([5, 5]);
  });
});
