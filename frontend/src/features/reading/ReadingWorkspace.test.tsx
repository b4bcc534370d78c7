// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Project, StoredProject } from "../../api";
import { mapGraph } from "../../state/mapGraph";
import { readDraft, readInput, writeDraft } from "../../state/chatStore";
import { forgetReading } from "../../state/reading";
import ReadingWorkspace from "./ReadingWorkspace";
import { showcase } from "./showcase.fixture";

afterEach(cleanup);
// The reading memory lives for the run; each test enters anew.
beforeEach(() => forgetReading("showcase-en"));

function stored(project: Project, route: string[]): StoredProject {
  return { project, route, stale: [], folders: [] };
}

function view(route: string[], extra: Partial<Parameters<typeof ReadingWorkspace>[0]> = {}) {
  const project = showcase(false) as unknown as Project;
  const props = {
    project: stored(project, route),
    edges: mapGraph(project).edges,
    route,
    headerTrail: null,
    questions: {},
    busy: false,
    aiConnected: true,
    readOnly: false,
    onNavigate: vi.fn(),
    onJump: vi.fn(),
    onQuestion: vi.fn(async () => {}),
    onConnectAi: vi.fn(),
    ...extra,
  };
  return { props, ...render(<ReadingWorkspace {...props} />) };
}

describe("the reading view", () => {
  it("shows the root alone in one pane with its related cards", () => {
    const { container } = view(["root"]);
    expect(container.querySelectorAll(".reading-pane")).toHaveLength(1);
    expect([...container.querySelectorAll(".reading-related .next-card")].map((b) => b.textContent)).toEqual(["Routing"]);
  });
});

describe("the reading view's panes", () => {
  it("opens the answer pane beside the main text when a link is followed since entering", () => {
    const first = view(["root"]);
    const project = first.props.project;
    first.rerender(<ReadingWorkspace {...first.props} route={["root", "store"]} project={{ ...project, route: ["root", "store"] }} />);
    const panes = first.container.querySelectorAll(".reading-pane");
    expect(panes).toHaveLength(2);
  });

  it("keeps a closing answer pane in place and inert, ignoring its links, until its column has closed", async () => {
    const first = view(["root"]);
    const at = (route: string[]) => <ReadingWorkspace {...first.props} route={route} project={{ ...first.props.project, route }} />;
    first.rerender(at(["root", "http"]));
    const answer = () => first.container.querySelector<HTMLElement>(".reading-pane-answer");
    expect(answer()?.querySelector('[data-turn="http"]')).not.toBeNull();
    expect(answer()?.hasAttribute("inert")).toBe(false);
    // Back to the text: the pane stays as it was, inert, and a link in it leads nowhere.
    first.rerender(at(["root"]));
    expect(first.container.querySelectorAll(".reading-pane")).toHaveLength(2);
    expect(answer()?.classList.contains("reading-pane-closing")).toBe(true);
    expect(answer()?.hasAttribute("inert")).toBe(true);
    expect(answer()?.querySelector(".reading-text")?.hasAttribute("data-question-selectable")).toBe(false);
    fireEvent.click(answer()!.querySelector('a.inline-link[data-card="store"]')!);
    expect(first.props.onNavigate).not.toHaveBeenCalled();
    await waitFor(() => expect(answer()).toBeNull());
    expect(first.container.querySelectorAll(".reading-pane")).toHaveLength(1);
  });
});

describe("the panes by the view's own width, and links under a selection", () => {
  it("covers the main text with the answer when the reading view is at most 560 px wide, whatever the window", () => {
    const rect = HTMLElement.prototype.getBoundingClientRect;
    try {
      for (const [width, narrow] of [[560, true], [561, false]] as const) {
        HTMLElement.prototype.getBoundingClientRect = function () {
          return { width: this.classList.contains("reading") ? width : 0, height: 0, top: 0, left: 0, right: width, bottom: 0, x: 0, y: 0, toJSON() {} } as DOMRect;
        };
        const { container, unmount } = view(["root", "store"]);
        expect(container.querySelector<HTMLElement>(".reading")!.dataset.narrow === "true").toBe(narrow);
        unmount();
      }
    } finally {
      HTMLElement.prototype.getBoundingClientRect = rect;
    }
  });

  it("draws first without measuring, then takes the width the observer reports before the frame is painted", () => {
    const rect = HTMLElement.prototype.getBoundingClientRect;
    const Observer = globalThis.ResizeObserver;
    const reports: ((width: number) => void)[] = [];
    globalThis.ResizeObserver = class {
      constructor(private callback: ResizeObserverCallback) {}
      observe(el: Element) {
        reports.push((width) => this.callback([{ target: el, borderBoxSize: [{ inlineSize: width, blockSize: 0 }] } as unknown as ResizeObserverEntry], this as unknown as ResizeObserver));
      }
      unobserve() {}
      disconnect() {}
    } as unknown as typeof ResizeObserver;
    const measured = vi.fn(() => ({ width: 0, height: 0, top: 0, left: 0, right: 0, bottom: 0, x: 0, y: 0, toJSON() {} }) as DOMRect);
    HTMLElement.prototype.getBoundingClientRect = measured;
    try {
      const { container } = view(["root", "store"]);
      const narrow = () => container.querySelector<HTMLElement>(".reading")!.dataset.narrow === "true";
      expect(measured).not.toHaveBeenCalled();
      // A window of 1024 px less the sidebar leaves a wide view.
      expect(narrow()).toBe(false);
      for (const [width, expected] of [[560, true], [561, false], [400, true]] as const) {
        reports[0](width);
        expect(narrow()).toBe(expected);
      }
    } finally {
      HTMLElement.prototype.getBoundingClientRect = rect;
      globalThis.ResizeObserver = Observer;
    }
  });

  it("ignores a link only while text is selected in its own pane", () => {
    const first = view(["root"]);
    const at = (route: string[]) => <ReadingWorkspace {...first.props} route={route} project={{ ...first.props.project, route }} />;
    first.rerender(at(["root", "http"]));
    const select = (el: Element) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      window.getSelection()!.removeAllRanges();
      window.getSelection()!.addRange(range);
    };
    const link = () => first.container.querySelector('.reading-pane-answer a.inline-link[data-card="store"]')!;
    // Selected in the main text: the answer pane's link still leads on.
    select(first.container.querySelector(".reading-pane-source .reading-text")!);
    fireEvent.click(link());
    expect(first.props.onNavigate).toHaveBeenCalledTimes(1);
    // Selected in the answer pane itself: its link does nothing.
    select(first.container.querySelector(".reading-pane-answer .reading-text")!);
    fireEvent.click(link());
    expect(first.props.onNavigate).toHaveBeenCalledTimes(1);
    window.getSelection()!.removeAllRanges();
  });
});

describe("the follow-up composer", () => {
  it("asks about the last card of the pane's thread; a failure is shown translated and the text stays", async () => {
    const onQuestion = vi.fn(async () => Promise.reject("Проект не найден"));
    const { container } = view(["root", "store"], { onQuestion, route: ["root", "store"] });
    // Entered on [root, store]: one pane, the store's thread with its follow-up question.
    const pane = container.querySelector(".reading-pane-source")!;
    expect([...pane.querySelectorAll("[data-turn]")].map((t) => (t as HTMLElement).dataset.turn)).toEqual(["store", "q1"]);
    const field = screen.getByLabelText("Continue the topic…") as HTMLTextAreaElement;
    fireEvent.change(field, { target: { value: "  Why SQLite?  " } });
    fireEvent.keyDown(field, { key: "Enter" });
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("Project not found"));
    expect(onQuestion).toHaveBeenCalledWith("q1", { text: "", occurrence: 0 }, "Why SQLite?", { field: "reading:store", text: "  Why SQLite?  " });
    expect(field.value).toBe("  Why SQLite?  ");
  });

  it("keeps its draft in the active chat's draft store under the thread's first card, per chat, until sent", async () => {
    localStorage.clear();
    const project = "showcase-en";
    let chat = "initial";
    // As the application view wires it: the draft store of the chat tab that is active.
    const wiring = (chatId: string) => ({
      readDraft: (field: string) => readDraft(null, project, chatId, field),
      onDraft: (text: string, field: string) => void writeDraft(null, project, chatId, text, field),
    });
    const first = view(["root", "store"], { route: ["root", "store"], ...wiring(chat) });
    const field = () => screen.getByLabelText("Continue the topic…") as HTMLTextAreaElement;
    fireEvent.change(field(), { target: { value: "Why SQLite?" } });
    expect(readInput(null, project, chat).drafts).toEqual({ "reading:store": "Why SQLite?" });
    // Another view and back: the draft comes from the store.
    first.unmount();
    const again = view(["root", "store"], { route: ["root", "store"], ...wiring(chat) });
    expect(field().value).toBe("Why SQLite?");
    // Another chat tab has a draft of its own; the first one's is still there on return.
    chat = "second";
    again.rerender(<ReadingWorkspace {...again.props} {...wiring(chat)} />);
    expect(field().value).toBe("");
    fireEvent.change(field(), { target: { value: "And the cache?" } });
    again.rerender(<ReadingWorkspace {...again.props} {...wiring("initial")} />);
    expect(field().value).toBe("Why SQLite?");
    expect(readDraft(null, project, "second", "reading:store")).toBe("And the cache?");
    // Sent: the field is emptied and so is the stored draft.
    fireEvent.keyDown(field(), { key: "Enter" });
    await waitFor(() => expect(field().value).toBe(""));
    expect(again.props.onQuestion).toHaveBeenCalledWith("q1", { text: "", occurrence: 0 }, "Why SQLite?", { field: "reading:store", text: "Why SQLite?" });
    expect(readInput(null, project, "initial").drafts).toEqual({});
    expect(readDraft(null, project, "second", "reading:store")).toBe("And the cache?");
  });

  it("grows with its text up to a fifth of the window's height; a click on its box's padding focuses it", () => {
    // The document lays nothing out: a field's content is 24 px a line here.
    const scroll = Object.getOwnPropertyDescriptor(HTMLElement.prototype, "scrollHeight");
    Object.defineProperty(HTMLTextAreaElement.prototype, "scrollHeight", { configurable: true, get() { return 24 * Math.max(2, (this as HTMLTextAreaElement).value.split("\n").length); } });
    try {
      Object.defineProperty(window, "innerHeight", { configurable: true, value: 800 });
      const { container } = view(["root"]);
      const field = screen.getByLabelText("Continue the topic…") as HTMLTextAreaElement;
      expect(field.rows).toBe(2);
      expect(field.style.height).toBe("48px");
      fireEvent.change(field, { target: { value: "one\ntwo\nthree\nfour" } });
      expect(field.style.height).toBe("96px");
      fireEvent.change(field, { target: { value: "line\n".repeat(20) } });
      expect(field.style.height).toBe("160px");
      field.blur();
      fireEvent.click(container.querySelector(".reading-composer-box")!);
      expect(document.activeElement).toBe(field);
    } finally {
      delete (HTMLTextAreaElement.prototype as { scrollHeight?: number }).scrollHeight;
      if (scroll) Object.defineProperty(HTMLElement.prototype, "scrollHeight", scroll);
    }
  });

  it("offers the connection instead without a model", () => {
    view(["root"], { aiConnected: false });
    expect(screen.getByText("Connect AI")).toBeTruthy();
    expect(screen.queryByLabelText("Continue the topic…")).toBeNull();
  });
});

describe("a passage question", () => {
  function selectText(node: Node, start: number, end: number) {
    const range = document.createRange();
    range.setStart(node, start);
    range.setEnd(node, end);
    const selection = window.getSelection()!;
    selection.removeAllRanges();
    selection.addRange(range);
  }
  // The second "store" of the root's text: the link's and then the plain word in the last paragraph.
  const ask = async (extra: Partial<Parameters<typeof ReadingWorkspace>[0]>) => {
    Range.prototype.getClientRects ??= () => [] as unknown as DOMRectList;
    const { props, container } = view(["root"], extra);
    const text = container.querySelector<HTMLElement>('[data-turn="root"] .reading-text')!;
    const word = [...text.querySelectorAll("strong")][0].firstChild!;
    selectText(word, 0, "validated".length);
    fireEvent.mouseUp(text);
    return { props, text };
  };

  it.each([
    ["a writable project", false],
    ["a read-only project", true],
  ])("is asked about the card with the passage and the typed question on %s", async (_, readOnly) => {
    const { props, text } = await ask({ readOnly });
    expect(text.dataset.questionSelectable).toBe("true");
    const form = await waitFor(() => {
      const f = document.querySelector<HTMLFormElement>("form.selection-question");
      expect(f).not.toBeNull();
      return f!;
    });
    fireEvent.change(form.querySelector("input")!, { target: { value: "Why?" } });
    fireEvent.submit(form);
    await waitFor(() => expect(props.onQuestion).toHaveBeenCalledWith("root", { text: "validated", occurrence: 0 }, "Why?"));
    // Only the follow-up composer needs a writable project.
    expect(!!screen.queryByLabelText("Continue the topic…")).toBe(!readOnly);
  });

  it("asks for an explanation of the second of two equal words with its occurrence", async () => {
    Range.prototype.getClientRects ??= () => [] as unknown as DOMRectList;
    const { props, container } = view(["root"]);
    const text = container.querySelector<HTMLElement>('[data-turn="root"] .reading-text')!;
    // "… validated and gets …": the text after the strong word.
    const after = text.querySelector("strong")!.nextSibling!;
    const at = after.textContent!.indexOf("and");
    selectText(after, at, at + 3);
    fireEvent.mouseUp(text);
    const form = await waitFor(() => {
      const f = document.querySelector<HTMLFormElement>("form.selection-question");
      expect(f).not.toBeNull();
      return f!;
    });
    fireEvent.submit(form);
    await waitFor(() => expect(props.onQuestion).toHaveBeenCalledWith("root", { text: "and", occurrence: 1 }, "Explain selection"));
  });

  it.each([
    ["while an operation runs", { busy: true }],
    ["without a connected model", { aiConnected: false }],
  ])("is not offered %s", async (_, extra) => {
    const { text } = await ask(extra);
    expect(text.dataset.questionSelectable).toBeUndefined();
    expect(document.querySelector("form.selection-question")).toBeNull();
  });
});
