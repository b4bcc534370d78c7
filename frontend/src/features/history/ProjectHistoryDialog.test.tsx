// @vitest-environment jsdom
import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import type { HistoryItem, StoredProject } from "../../api";
import { FakeBridge } from "../../api/fake";
import { fakeForEachTest } from "../../api/fakeApp";
import { chooseOption } from "../../ui/dropdownTesting";
import ProjectHistoryDialog from "./ProjectHistoryDialog";

let fake: FakeBridge;
fakeForEachTest(() => (fake = new FakeBridge().install()), { english: true });

const stored = {
  project: {
    schemaVersion: 1,
    projectId: "p",
    title: "Orders",
    rootCardId: "root",
    cards: [
      { id: "root", title: "Orders", body: "", sources: [] },
      { id: "c1", title: "Storage", body: "", sources: [], layerIcon: "database" },
      { id: "c2", title: "Checkout", body: "", sources: [], layerIcon: "api" },
      { id: "c3", title: "Notes", body: "", sources: [] },
    ],
  },
  route: [],
  stale: [],
  folders: [],
} as unknown as StoredProject;

// Newest first: a manual edit of two cards and one since removed, an AI edit, the import.
const items: HistoryItem[] = [
  { id: "h3", kind: "manual", at: 3_000_000_000, author: null, cardIds: ["c2", "gone", "c1"] },
  { id: "h2", kind: "assistant", at: 2_000_000_000, author: null, cardIds: ["c2"] },
  { id: "h1", kind: "import", at: 1_000_000_000, author: null, cardIds: ["c3"] },
];

const card = (id: string, title: string) => ({ id, title, body: `${title} body`, sources: [] });
const listbox = (name: string) => {
  fireEvent.click(screen.getByRole("combobox", { name }));
  return screen.getByRole("listbox", { name });
};
const options = (list: HTMLElement) =>
  within(list)
    .getAllByRole("option")
    .map((o) => [o.textContent, o.querySelector("svg")?.getAttribute("data-icon") ?? o.querySelector("svg")?.getAttribute("class")?.match(/lucide-([a-z-]+)/g)?.pop() ?? null]);

describe("the project history's choices", () => {
  beforeEach(() => {
    fake.answer("project_history", items);
    fake.answer("history_operation", (call) => {
      const id = call.args.cardId as string;
      return { cards: { [id]: { before: card(id, `${id} old`), after: card(id, `${id} new`) } } };
    });
  });

  it("the change type filter lists every kind present with its icon and keeps only the chosen kind", async () => {
    render(<ProjectHistoryDialog stored={stored} />);
    await waitFor(() => expect(screen.getByText("Change 3 of 3")).toBeTruthy());
    expect(options(listbox("Change type"))).toEqual([
      ["All change types", null],
      ["Manual edit", "lucide-pencil"],
      ["AI edit", "lucide-bot"],
      ["Created or imported", "lucide-download"],
    ]);
    fireEvent.click(screen.getByRole("combobox", { name: "Change type" }));
    chooseOption(screen.getByRole("combobox", { name: "Change type" }), "AI edit");
    expect(screen.getByRole("combobox", { name: "Change type" }).textContent).toBe("AI edit");
    expect(screen.getByText("Change 1 of 1")).toBeTruthy();
    await waitFor(() => expect(fake.callsOf("history_operation").some((c) => c.args.operation === "h2")).toBe(true));
  });

  it("the changed cards choice lists the group's cards in project order with their icons, then the removed one", async () => {
    render(<ProjectHistoryDialog stored={stored} />);
    await waitFor(() => expect(screen.getByText("Card 1 of 3")).toBeTruthy());
    const list = listbox("Cards in this change");
    expect(options(list)).toEqual([
      ["Storage", "database"],
      ["Checkout", "api"],
      ["Card gone", "layers"],
    ]);
    // Three cards: no search field; it appears above ten.
    expect(screen.queryByRole("searchbox")).toBeNull();
    fireEvent.click(within(list).getByRole("option", { name: "Checkout" }));
    expect(screen.getByText("Card 2 of 3")).toBeTruthy();
    // The dialog's arrow keys step the cards, but not from the choice itself.
    fireEvent.keyDown(screen.getByRole("combobox", { name: "Cards in this change" }), { key: "ArrowRight" });
    expect(screen.getByText("Card 2 of 3")).toBeTruthy();
    fireEvent.keyDown(document.querySelector(".history-detail")!, { key: "ArrowRight" });
    expect(screen.getByText("Card 3 of 3")).toBeTruthy();
    fireEvent.keyDown(document.querySelector(".history-detail")!, { key: "ArrowLeft" });
    await waitFor(() => expect(fake.callsOf("history_operation").map((c) => c.args.cardId)).toContain("c2"));
    await waitFor(() => expect(document.querySelector(".card-change-title")?.textContent).toBe("c2 new"));
  });

  it("the changed cards choice is searchable above ten cards", async () => {
    const many = Array.from({ length: 11 }, (_, i) => ({ id: `m${i}`, title: `Step ${i}`, body: "", sources: [] }));
    const big = { ...stored, project: { ...stored.project, cards: [stored.project.cards[0], ...many] } } as unknown as StoredProject;
    fake.answer("project_history", [{ id: "h9", kind: "manual", at: 5_000_000_000, author: null, cardIds: many.map((c) => c.id) }]);
    render(<ProjectHistoryDialog stored={big} />);
    await waitFor(() => expect(screen.getByText("Card 1 of 11")).toBeTruthy());
    listbox("Cards in this change");
    fireEvent.change(screen.getByRole("searchbox", { name: "Search options" }), { target: { value: "step 10" } });
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["Step 10"]);
    fireEvent.click(screen.getByRole("option", { name: "Step 10" }));
    expect(screen.getByText("Card 11 of 11")).toBeTruthy();
  });
});

describe("the card history button of the detail", () => {
  beforeEach(() => {
    fake.answer("project_history", items);
    fake.answer("history_operation", (call) => {
      const id = call.args.cardId as string;
      // Storage's old version has no body: its layer icon and title stand for it.
      const before = id === "c1" ? { id, title: "Storage old", body: "", sources: [], layerIcon: "database" } : card(id, `${id} old`);
      return { cards: { [id]: { before, after: card(id, `${id} new`) } } };
    });
  });

  it.each([
    ["opened with no active card", undefined],
    ["opened with another card active", "c3"],
  ])("scopes to the card on screen when %s", async (_, active) => {
    render(<ProjectHistoryDialog stored={stored} activeCardId={active} />);
    await waitFor(() => expect(screen.getByText("Card 1 of 3")).toBeTruthy());
    fireEvent.click(screen.getByLabelText("Next card"));
    expect(screen.getByText("Card 2 of 3")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Card history" }));
    // Checkout changed in the manual edit and the AI edit; the manual edit stays chosen.
    expect(document.querySelector(".history-dialog")?.getAttribute("data-scope")).toBe("card");
    expect(screen.getByText("Change 2 of 2")).toBeTruthy();
    const current = screen.getByRole("button", { name: "Current card" });
    expect(current.getAttribute("aria-pressed")).toBe("true");
    expect(current.getAttribute("title")).toBe("Checkout");
    await waitFor(() => expect(document.querySelector(".card-change-title")?.textContent).toBe("c2 new"));
  });

  it("shows a version without a body as its layer icon and title", async () => {
    render(<ProjectHistoryDialog stored={stored} />);
    await waitFor(() => expect(document.querySelector(".card-change-title")?.textContent).toBe("c1 new"));
    fireEvent.click(screen.getByRole("tab", { name: "Before" }));
    const shown = document.querySelector(".card-change .history-note")!;
    expect(shown.textContent?.trim()).toBe("Storage old");
    expect(shown.querySelector("svg")?.getAttribute("data-icon")).toBe("database");
  });
});

describe("the history search", () => {
  it("is shown from twelve changes on, takes Ctrl or ⌘ with F with its text selected, and filters by card name", async () => {
    // Twelve imports, far enough apart not to merge; every third one changed Storage.
    const many: HistoryItem[] = Array.from({ length: 12 }, (_, i) => ({ id: `g${i}`, kind: "import", at: 1_000_000_000 + (12 - i) * 1_000_000, author: null, cardIds: [i % 3 ? "c2" : "c1"] }));
    fake.answer("project_history", many);
    fake.answer("history_operation", { cards: {} });
    // A project version of its own: the history list is kept per version.
    render(<ProjectHistoryDialog stored={{ ...stored }} />);
    const field = (await screen.findByRole("searchbox", { name: "Search change history" })) as HTMLInputElement;
    fireEvent.change(field, { target: { value: "storage" } });
    await waitFor(() => expect(screen.getByText("Change 4 of 4")).toBeTruthy());
    for (const modifier of [{ ctrlKey: true }, { metaKey: true }]) {
      (document.querySelector(".history-detail") as HTMLElement).focus();
      fireEvent.keyDown(document.activeElement!, { key: "f", ...modifier });
      expect(document.activeElement).toBe(field);
      expect([field.selectionStart, field.selectionEnd]).toEqual([0, 7]);
    }
  });
});
