// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Card } from "../../api";
import { CardSearchDialog } from "../search/CardSearchDialog";
import { CardDetails } from "../details/CardDetails";
import { CARD_ICONS } from "./icons";
import { cardEdit, MapCard, type MapCardProps } from "./MapCard";
import { editedToMarkdown } from "./toMarkdown";
import { chooseOption } from "../../ui/dropdownTesting";

afterEach(cleanup);

const card = (extra: Partial<Card> = {}): Card => ({ id: "c", title: "Title", body: "Some *body*  \ntext", sources: [], ...extra });

function mapCard(c: Card, editing: boolean, onSave = vi.fn(async () => {})) {
  return (
    <MapCard
      card={c}
      root={false}
      stale={false}
      focused
      readOnly={false}
      busy={false}
      editing={editing}
      canEdit={false}
      explanations={[]}
      onCard={vi.fn()}
      onEdit={vi.fn()}
      onHistory={vi.fn()}
      onSave={onSave}
      onCancelEdit={vi.fn()}
    />
  );
}

function editor(c: Card, onSave = vi.fn(async () => {})) {
  render(mapCard(c, true, onSave));
  return onSave;
}

describe("the card icons", () => {
  it("has the 64 keys of the back end's catalogue, each once", () => {
    expect(CARD_ICONS).toHaveLength(64);
    expect(new Set(CARD_ICONS.map((e) => e.key)).size).toBe(64);
    expect(CARD_ICONS[0]).toMatchObject({ key: "layers", ru: "Слои" });
    expect(CARD_ICONS.find((e) => e.key === "source")).toMatchObject({ ru: "Код", en: "Code" });
  });
});

describe("the card edit", () => {
  it("a new heading sets title and layer title of a card with one, only the title of a card without", () => {
    expect(cardEdit(card({ layerTitle: "Layer" }), " New ", "", null)).toEqual({ title: "New", layerTitle: "New", layerIcon: "", body: "Some *body*  \ntext" });
    expect(cardEdit(card(), "New", "db", null)).toEqual({ title: "New", layerTitle: "", layerIcon: "db", body: "Some *body*  \ntext" });
    expect(cardEdit(card({ layerTitle: "Layer" }), "Layer", "", null)).toMatchObject({ title: "Title", layerTitle: "Layer" });
  });

  it("refuses an empty heading, 161 characters or a body of 12,001", () => {
    expect(cardEdit(card(), "  ", "", null)).toBeNull();
    expect(cardEdit(card(), "x".repeat(161), "", null)).toBeNull();
    expect(cardEdit(card(), "x".repeat(160), "", null)).not.toBeNull();
    expect(cardEdit(card(), "T", "", "b".repeat(12_001))).toBeNull();
  });

  it("an icon-only edit sends the stored body byte for byte", async () => {
    const onSave = editor(card({ layerIcon: "api" }));
    chooseOption(screen.getByRole("combobox", { name: "Card icon" }), "Database");
    fireEvent.click(screen.getByText("Save card"));
    await waitFor(() => expect(onSave).toHaveBeenCalled());
    expect(onSave).toHaveBeenCalledWith("c", { title: "Title", layerTitle: "", layerIcon: "database", body: "Some *body*  \ntext" });
  });

  it("the icon picker offers the default icon first, the catalogue with its pictograms, and finds an icon by its key", () => {
    editor(card({ layerIcon: "" }));
    const trigger = screen.getByRole("combobox", { name: "Card icon" });
    expect(trigger.querySelector("[data-icon]")?.getAttribute("data-icon")).toBe("layers");
    fireEvent.click(trigger);
    const options = () => screen.getAllByRole("option").map((o) => [o.textContent, o.querySelector("[data-icon]")?.getAttribute("data-icon")]);
    expect(options()).toHaveLength(65);
    expect(options().slice(0, 3)).toEqual([
      ["Default icon", "layers"],
      ["Layers", "layers"],
      ["Application", "app"],
    ]);
    const search = screen.getByRole("searchbox", { name: "Search options" });
    // "auth" is the key of "Sign-in": the keys are search words as well.
    for (const [query, found] of [
      ["DATAB", [["Database", "database"]]],
      ["default", [["Default icon", "layers"]]],
      ["auth", [["Sign-in", "auth"]]],
    ] as const) {
      fireEvent.change(search, { target: { value: query } });
      expect(options()).toEqual(found);
    }
    fireEvent.click(screen.getByRole("option", { name: "Sign-in" }));
    expect(screen.getByRole("combobox", { name: "Card icon" }).querySelector("[data-icon]")?.getAttribute("data-icon")).toBe("auth");
  });

  it("shows the validation text for a heading of 161 characters and sends nothing; a failure stays in the card", async () => {
    const onSave = editor(card(), vi.fn(async () => Promise.reject("Неизвестная иконка карточки")));
    fireEvent.change(screen.getByLabelText("Card title"), { target: { value: "x".repeat(161) } });
    fireEvent.click(screen.getByText("Save card"));
    await waitFor(() =>
      expect(screen.getByRole("alert").textContent).toBe("Enter a title of up to 160 characters. The body can contain up to 12,000 characters."),
    );
    expect(onSave).not.toHaveBeenCalled();
    fireEvent.change(screen.getByLabelText("Card title"), { target: { value: "Fine" } });
    fireEvent.click(screen.getByText("Save card"));
    await waitFor(() => expect(onSave).toHaveBeenCalled());
    await waitFor(() => expect(screen.getByRole("alert").textContent).not.toContain("160"));
    expect(screen.getByLabelText("Card title")).toBeTruthy();
  });
});

describe("the card after an edit", () => {
  it("shows a body that changes later, not the text typed into the editor", () => {
    const { container, rerender } = render(mapCard(card({ body: "First" }), true));
    // Typing replaces the editor's text nodes without React.
    container.querySelector(".map-card-editor p")!.textContent = "Typed";
    rerender(mapCard(card({ body: "Typed" }), false));
    expect(container.querySelector(".map-card-body")!.textContent).toBe("Typed");
    // A later version of the body, from another device or the assistant.
    rerender(mapCard(card({ body: "Synced" }), false));
    expect(container.querySelector(".map-card-body")!.textContent).toBe("Synced");
  });
});

describe("the edited body as Markdown", () => {
  it("turns rendered links back into links, images into image syntax and divisions into paragraphs", () => {
    const area = document.createElement("div");
    area.innerHTML =
      '<p>See <a class="inline-link" data-href="card:b" data-card="b">the store</a> and <em>this</em>.</p>' +
      '<p><span class="md-image" data-src="https://x.test/a b<c>.png" data-title="A &quot;t&quot;">alt [1]</span></p>' +
      "<div>typed</div><ul><li>one</li></ul><pre><code>x</code><button>Copy</button></pre>";
    expect(editedToMarkdown(area)).toBe(
      'See [the store](card:b) and _this_.\n\n![alt \\[1\\]](<https://x.test/a b%3Cc%3E.png> "A \\"t\\"")\n\ntyped\n\n*   one\n\n```\nx\n```',
    );
  });
});

describe("the card search dialog and the details panel", () => {
  const cards: Card[] = [
    { id: "root", title: "Overview", body: "[s](card:store)", sources: [], relations: [{ target: "store", kind: "flow", direction: "forward" }] },
    { id: "store", title: "Store", body: "Kept in one transaction.", sources: [{ path: "src/store.cpp", startLine: 3, endLine: 9 }] },
    // A stored card without sources leaves the key out.
    { id: "q", title: "Why?", body: "", origin: { parentId: "store", selection: "", question: "Why?" } } as unknown as Card,
  ];

  it("Enter in the field opens the first result for a body word", async () => {
    const onOpen = vi.fn();
    const onClose = vi.fn();
    HTMLDialogElement.prototype.showModal ??= function (this: HTMLDialogElement) {
      this.setAttribute("open", "");
    };
    HTMLDialogElement.prototype.close ??= function (this: HTMLDialogElement) {
      this.removeAttribute("open");
    };
    render(<CardSearchDialog cards={cards} recent={[]} onOpen={onOpen} onClose={onClose} />);
    const field = screen.getByRole("searchbox");
    fireEvent.change(field, { target: { value: "transaction" } });
    await waitFor(() => expect(document.querySelector(".search-result-snippet")?.textContent).toContain("transaction"));
    fireEvent.keyDown(field, { key: "Enter" });
    expect(onOpen).toHaveBeenCalledWith("store");
    expect(onClose).toHaveBeenCalled();
  });

  it("lists the connections and sources of the card", () => {
    render(
      <CardDetails
        project={{ project: { schemaVersion: 1, projectId: "p", title: "P", rootCardId: "root", cards }, route: [], stale: [] }}
        cardId="store"
        onCard={vi.fn()}
        onHistory={vi.fn()}
        onSource={vi.fn()}
        onFolders={vi.fn()}
        onClose={vi.fn()}
      />,
    );
    expect([...document.querySelectorAll("[data-list=connections] [data-card]")].map((b) => (b as HTMLElement).dataset.card)).toEqual(["q", "root"]);
    expect(document.querySelector("[data-list=sources]")?.textContent).toBe("store.cpplines 3–9");
    cleanup();
    render(
      <CardDetails
        project={{ project: { schemaVersion: 1, projectId: "p", title: "P", rootCardId: "root", cards }, route: [], stale: [] }}
        cardId="q"
        onCard={vi.fn()}
        onHistory={vi.fn()}
        onSource={vi.fn()}
        onFolders={vi.fn()}
        onClose={vi.fn()}
      />,
    );
    expect(screen.getByText("This card has no sources.")).toBeTruthy();
  });
});

describe("the focused card's actions on the canvas", () => {
  function actionCard(over: Partial<MapCardProps> = {}) {
    const props: MapCardProps = {
      card: card({ body: "Read [the guide](https://example.org/guide) then the **core loop** and the core loop again." }),
      root: false,
      stale: false,
      focused: true,
      readOnly: false,
      busy: false,
      editing: false,
      canEdit: true,
      explanations: [],
      aiConnected: true,
      onCard: vi.fn(),
      onEdit: vi.fn(),
      onHistory: vi.fn(),
      onSave: vi.fn(async () => {}),
      onCancelEdit: vi.fn(),
      onRegenerate: vi.fn(),
      onResearch: vi.fn(),
      onConnectAi: vi.fn(),
      onWebSource: vi.fn(),
      onQuestion: vi.fn(async () => {}),
      ...over,
    };
    render(<MapCard {...props} />);
    return props;
  }

  it("Regenerate runs at once on a click, opens the options on a right click or the options button", () => {
    const props = actionCard();
    const quick = screen.getByRole("button", { name: "Regenerate" });
    expect(quick.title).toBe("Right-click to open options");
    fireEvent.click(quick);
    fireEvent.contextMenu(quick);
    fireEvent.click(screen.getByRole("button", { name: "Regeneration options" }));
    expect(vi.mocked(props.onRegenerate!).mock.calls).toEqual([
      ["c", false],
      ["c", true],
      ["c", true],
    ]);
  });

  // what differs, whether Research and Regenerate are shown, whether they are usable, whether
  // "Connect AI" stands in their place
  const cases: [string, Partial<MapCardProps>, boolean, boolean, boolean][] = [
    ["a writable project with a model", {}, true, true, false],
    ["an operation running", { busy: true }, true, false, false],
    ["another card being edited", { canEdit: false }, true, false, false],
    ["no model connected", { aiConnected: false }, false, false, true],
    ["a read-only project", { readOnly: true }, false, false, false],
    ["a read-only project and no model", { readOnly: true, aiConnected: false }, false, false, false],
  ];
  it.each(cases)("with %s", (_, over, shown, usable, connect) => {
    const props = actionCard(over);
    const connectAi = screen.queryByRole("button", { name: "Connect AI" });
    expect(!!connectAi).toBe(connect);
    if (connectAi) fireEvent.click(connectAi);
    expect(props.onConnectAi).toHaveBeenCalledTimes(connect ? 1 : 0);
    const research = screen.queryByRole("button", { name: "Research" }) as HTMLButtonElement | null;
    const quick = screen.queryByRole("button", { name: "Regenerate" }) as HTMLButtonElement | null;
    expect([!!research, !!quick]).toEqual([shown, shown]);
    if (!quick || !research) return;
    expect([research.disabled, quick.disabled]).toEqual([!usable, !usable]);
    fireEvent.click(research);
    fireEvent.contextMenu(quick);
    expect(props.onResearch).toHaveBeenCalledTimes(usable ? 1 : 0);
    if (usable) expect(props.onResearch).toHaveBeenCalledWith("c");
    expect(props.onRegenerate).toHaveBeenCalledTimes(usable ? 1 : 0);
  });

  it("a web link in the body opens that address for the card", () => {
    const props = actionCard();
    fireEvent.click(screen.getByText("the guide"));
    expect(props.onWebSource).toHaveBeenCalledWith("c", "https://example.org/guide");
  });

  function selectText(node: Node, start: number, end: number) {
    const range = document.createRange();
    range.setStart(node, start);
    range.setEnd(node, end);
    const selection = window.getSelection()!;
    selection.removeAllRanges();
    selection.addRange(range);
  }

  const questionForm = () =>
    waitFor(() => {
      const form = document.querySelector<HTMLFormElement>("form.selection-question");
      expect(form?.getAttribute("aria-label")).toBe("Question about selected text");
      return form!;
    });

  it("a passage selected in the body is asked about with its occurrence and the typed question", async () => {
    Range.prototype.getClientRects ??= () => [] as unknown as DOMRectList;
    const props = actionCard();
    const body = document.querySelector<HTMLElement>(".map-card-body")!;
    expect(body.dataset.questionSelectable).toBe("true");
    // jsdom lays nothing out, so the form stays hidden; it is there all the same.
    // The second "core loop": plain text after the strong one.
    const tail = [...body.querySelectorAll("p")].at(-1)!.lastChild!;
    const at = tail.textContent!.indexOf("core loop");
    selectText(tail, at - 1, at + "core loop".length);
    fireEvent.mouseUp(body);
    const form = await questionForm();
    fireEvent.change(form.querySelector("input")!, { target: { value: "Why twice?" } });
    fireEvent.submit(form);
    await waitFor(() => expect(props.onQuestion).toHaveBeenCalledWith("c", { text: "core loop", occurrence: 1 }, "Why twice?"));
    expect(document.querySelector("form.selection-question")).toBeNull();
  });

  it("an empty question asks for an explanation; a failure shows under the card", async () => {
    Range.prototype.getClientRects ??= () => [] as unknown as DOMRectList;
    const props = actionCard({ onQuestion: vi.fn(async () => Promise.reject("Wait for the current operation to finish")) });
    const body = document.querySelector<HTMLElement>(".map-card-body")!;
    selectText(body.querySelector("strong")!.firstChild!, 0, 4);
    fireEvent.contextMenu(body);
    fireEvent.submit(await questionForm());
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("Wait for the current operation to finish"));
    expect(props.onQuestion).toHaveBeenCalledWith("c", { text: "core", occurrence: 0 }, "Explain selection");
  });

  // what differs: no passage question is offered
  const closed: [string, Partial<MapCardProps>][] = [
    ["an operation running", { busy: true }],
    ["no model connected", { aiConnected: false }],
    ["a card that is not unfolded", { focused: false }],
  ];
  it.each(closed)("offers no passage question with %s", (_, over) => {
    actionCard(over);
    const body = document.querySelector<HTMLElement>(".map-card-body")!;
    expect(body.dataset.questionSelectable).toBeUndefined();
    selectText(body.querySelector("strong")!.firstChild!, 0, 4);
    fireEvent.mouseUp(body);
    expect(document.querySelector("form.selection-question")).toBeNull();
  });
});

describe("a card folded, opening and unfolded", () => {
  // An opening body measures itself; the document has no layout to observe.
  globalThis.ResizeObserver ??= class {
    observe() {}
    disconnect() {}
  } as unknown as typeof ResizeObserver;
  const props = (extra: Partial<MapCardProps>): MapCardProps => ({
    card: card(),
    root: false,
    stale: false,
    focused: true,
    readOnly: false,
    busy: false,
    editing: false,
    canEdit: true,
    explanations: [],
    onCard: vi.fn(),
    onEdit: vi.fn(),
    onHistory: vi.fn(),
    onSave: vi.fn(async () => {}),
    onCancelEdit: vi.fn(),
    ...extra,
  });
  const parts = () => ({
    body: document.querySelector(".map-card-body"),
    reveal: document.querySelector<HTMLElement>(".map-card-reveal"),
    actions: document.querySelector(".map-card-actions"),
  });

  it("shows its heading only when folded, the body and actions when unfolded", () => {
    const { rerender } = render(<MapCard {...props({ shown: false, reveal: 0 })} />);
    expect(screen.getByRole("button", { name: "Title" })).toBeTruthy();
    expect(parts()).toEqual({ body: null, reveal: null, actions: null });
    rerender(<MapCard {...props({ shown: true, reveal: 1 })} />);
    const { body, reveal, actions } = parts();
    expect(body?.textContent).toContain("body");
    expect(reveal?.hasAttribute("inert")).toBe(false);
    expect(reveal?.style.height).toBe("");
    expect(actions?.hasAttribute("inert")).toBe(false);
  });

  // reveal → whether the body and actions take input, the body container's opacity
  it.each([
    [0.1, true, "0.5"],
    [0.5, true, "1"],
    [0.82, false, "1"],
  ])("at reveal %f the body is inert: %s, opacity %s", (value, inert, opacity) => {
    render(<MapCard {...props({ shown: true, reveal: value })} />);
    const { reveal, actions } = parts();
    expect(reveal?.hasAttribute("inert")).toBe(inert);
    expect(actions?.hasAttribute("inert")).toBe(inert);
    expect(reveal?.style.opacity).toBe(opacity);
    expect(reveal?.style.overflow).toBe("hidden");
  });

  it("a click anywhere on a card that is not focused activates it, once", () => {
    const onCard = vi.fn();
    render(<MapCard {...props({ focused: false, shown: true, reveal: 1, onCard })} />);
    expect(parts().actions).toBeNull();
    fireEvent.click(document.querySelector(".map-card-body")!);
    fireEvent.click(screen.getByRole("button", { name: "Title" }));
    expect(onCard.mock.calls).toEqual([["c"], ["c"]]);
  });
});
