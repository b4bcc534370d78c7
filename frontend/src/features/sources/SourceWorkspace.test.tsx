// @vitest-environment jsdom
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Card, SourceView, StoredProject } from "../../api";
import { FakeBridge } from "../../api/fake";
import { fakeForEachTest } from "../../api/fakeApp";
import { ShellContext, type Shell } from "../shell/context";
import { catalogLayout, windowRows, buildCatalog } from "./catalog";
import { ReadCache } from "./readCache";
import { AttachedFolders } from "./SourcesPanel";
import SourceWorkspace from "./SourceWorkspace";
import { readViewState } from "./viewState";
import { chooseOption } from "../../ui/dropdownTesting";

let fake: FakeBridge;
fakeForEachTest(
  () => {
    localStorage.clear();
    sessionStorage.clear();
    return (fake = new FakeBridge().install());
  },
  { english: true },
);
afterEach(() => vi.useRealTimers());

const shell = { showFailure: vi.fn(), showNotice: vi.fn(), openOverlay: vi.fn(), busy: "" } as unknown as Shell;

function project(cards: Partial<Card>[], extra: Partial<StoredProject> = {}): StoredProject {
  return {
    project: { schemaVersion: 1, projectId: "p", title: "P", rootCardId: cards[0].id, cards: cards.map((c) => ({ title: c.id, body: "", sources: [], ...c })) },
    route: [],
    stale: [],
    folders: [{ id: "primary", name: "repo", path: "/repo" }],
    ...extra,
  } as unknown as StoredProject;
}

const show = (stored: StoredProject, props: Record<string, unknown> = {}) =>
  render(
    <ShellContext.Provider value={shell}>
      <SourceWorkspace project={stored} {...props} />
    </ShellContext.Provider>,
  );

const entries = () => [...document.querySelectorAll<HTMLElement>(".sources-entry")].map((e) => e.dataset.entry);

describe("the sources catalog", () => {
  it("draws 150 files by window, moves the focus with the keys and keeps one entry in the tab order", async () => {
    const sources = Array.from({ length: 150 }, (_, i) => ({ path: `src/f${String(i).padStart(3, "0")}.ts` }));
    const stored = project([{ id: "root", sources }]);
    const layout = catalogLayout(buildCatalog(stored.project.cards, stored.folders!, "en"));
    expect(layout.height).toBe(13 + 24 + 150 * 52 + 20);
    expect(windowRows(layout.items, 0, 520)).toEqual({ first: 0, last: 15 });
    expect(windowRows(layout.items, 52 * 50 + 37, 520)).toEqual({ first: 44, last: 65 });
    show(stored);
    // jsdom has no layout: the list counts as 600 px high, 11 rows in view and 6 below.
    expect(entries()).toHaveLength(17);
    expect(document.querySelectorAll('.sources-entry[tabindex="0"]')).toHaveLength(1);
    const first = document.querySelector<HTMLElement>(".sources-entry")!;
    first.focus();
    fireEvent.keyDown(first, { key: "End" });
    await waitFor(() => expect((document.activeElement as HTMLElement).dataset.entry).toBe("file:src/f149.ts"));
    expect(document.querySelector<HTMLElement>(".sources-catalog")!.scrollTop).toBeGreaterThan(7000);
    fireEvent.keyDown(document.activeElement!, { key: "ArrowUp" });
    await waitFor(() => expect((document.activeElement as HTMLElement).dataset.entry).toBe("file:src/f148.ts"));
    fireEvent.keyDown(document.activeElement!, { key: "Home" });
    await waitFor(() => expect((document.activeElement as HTMLElement).dataset.entry).toBe("file:src/f000.ts"));
  });

  it("filters by folder, by the current card and by cards that need review, and resets", () => {
    const stored = project(
      [
        { id: "root", sources: [{ path: "a.ts" }, { path: "b.ts", folderId: "f2" }], body: "[docs](https://example.org/x)" },
        { id: "c1", sources: [{ path: "c.ts" }] },
      ],
      { stale: ["c1"], folders: [{ id: "primary", name: "repo", path: "/repo" }, { id: "f2", name: "lib", path: "/lib" }] },
    );
    show(stored, { activeCardId: "root" });
    // Ordered by address: "lib/b.ts", "repo/a.ts", "repo/c.ts".
    expect(entries()).toEqual(["file:f2:b.ts", "file:a.ts", "file:c.ts", "web:https://example.org/x"]);
    chooseOption(screen.getByRole("combobox", { name: "Folder" }), "lib — /lib");
    expect(entries()).toEqual(["file:f2:b.ts"]);
    chooseOption(screen.getByRole("combobox", { name: "Folder" }), "All folders");
    fireEvent.click(screen.getByLabelText("Current card only"));
    expect(entries()).toEqual(["file:f2:b.ts", "file:a.ts", "web:https://example.org/x"]);
    fireEvent.click(screen.getByText("Needs review"));
    expect(screen.getByText("No sources match your search")).toBeTruthy();
    fireEvent.click(screen.getByText("Reset filters"));
    expect(entries()).toHaveLength(4);
    fireEvent.click(screen.getByText("Needs review"));
    expect(entries()).toEqual(["file:c.ts"]);
  });

  it("keeps the view state of a selection apart, and says when the selected cards cite nothing", async () => {
    const stored = project([{ id: "root", sources: [{ path: "a.ts" }] }, { id: "c1" }]);
    const first = show(stored, { cardIds: ["c1"] });
    expect(screen.getByText("The selected cards have no file sources or web links.")).toBeTruthy();
    first.unmount();
    show(stored, { cardIds: ["root", "c1"] });
    fireEvent.change(screen.getByLabelText("File, link, or card"), { target: { value: "a.ts" } });
    await waitFor(() => expect(sessionStorage.getItem("zembrook.sources-selection.p")).toContain('"query":"a.ts"'));
    expect(JSON.parse(sessionStorage.getItem("zembrook.sources-selection.p")!)[0].selectionKey).toBe('["c1","root"]');
    expect(sessionStorage.getItem("zembrook.sources.p")).toBeNull();
  });

  it("opens a card's source as its target, clearing the search and filters but keeping the wrap", async () => {
    const stored = project([{ id: "root", sources: [{ path: "a.ts" }, { path: "b.ts", startLine: 3, endLine: 4 }] }, { id: "c1", sources: [{ path: "b.ts", startLine: 1, endLine: 2 }] }]);
    sessionStorage.setItem("zembrook.sources.p", JSON.stringify({ query: "zzz", kind: "web", reviewOnly: true, wrap: false }));
    fake.answer("read_source", view("x")).answer("prefetch_source_excerpts", []);
    const shown = show(stored, { target: { cardId: "root", index: 1, serial: 1 } });
    expect(document.querySelector(".sources-detail h3")?.textContent).toBe("b.ts");
    expect(screen.getByRole("combobox", { name: "Excerpt" }).textContent).toBe("lines 3–4");
    await waitFor(() => expect(fake.callsOf("read_source")[0]?.args).toEqual({ id: "p", cardId: "root", index: 1 }));
    await waitFor(() => expect(document.querySelector(".sources-wrap input")).not.toBeNull());
    expect((document.querySelector(".sources-wrap input") as HTMLInputElement).checked).toBe(false);
    fireEvent.click(screen.getByText("Back to source list"));
    expect(entries()).toEqual(["file:a.ts", "file:b.ts"]);
    // A new request of the same card's other source opens that one.
    shown.rerender(
      <ShellContext.Provider value={shell}>
        <SourceWorkspace project={stored} target={{ cardId: "root", index: 0, serial: 2 }} />
      </ShellContext.Provider>,
    );
    expect(document.querySelector(".sources-detail h3")?.textContent).toBe("a.ts");
  });

  it("opens a card's web link as its target; a link the card does not hold leaves the catalog", () => {
    const stored = project([
      { id: "root", body: "See [the guide](https://example.org/guide) and [the shop](https://shop.example.org/)." },
      { id: "c1", body: "Also [the guide](https://example.org/guide)." },
    ]);
    sessionStorage.setItem("zembrook.sources.p", JSON.stringify({ query: "zzz", kind: "file", wrap: false }));
    // The address as the link is written, normalised the catalog's way.
    const shown = show(stored, { target: { cardId: "c1", url: "HTTPS://Example.org/guide", serial: 1 } });
    expect(document.querySelector(".sources-detail h3")?.textContent).toBe("the guide");
    expect(screen.getByRole("button", { name: "Open website" })).toBeTruthy();
    fireEvent.click(screen.getByText("Back to source list"));
    expect(entries()).toEqual(["web:https://example.org/guide", "web:https://shop.example.org/"]);
    for (const [serial, cardId, url] of [[2, "c1", "https://shop.example.org/"], [3, "root", "mailto:a@example.org"]] as const) {
      shown.rerender(
        <ShellContext.Provider value={shell}>
          <SourceWorkspace project={stored} target={{ cardId, url, serial }} />
        </ShellContext.Provider>,
      );
      expect(document.querySelector(".sources-detail")).toBeNull();
    }
  });

  it("reads only well-formed stored state", () => {
    expect(readViewState({ query: 3, kind: "pdf", onlyCard: "yes", reviewOnly: true, tab: "current", diffHunk: 1.5, scrollTop: -1, catalogScrollTop: 40, wrap: false })).toEqual({
      query: "",
      kind: "all",
      reviewOnly: true,
      wrap: false,
      catalogScrollTop: 40,
      folderId: undefined, onlyCard: undefined, detail: undefined, entryKey: undefined, fragmentKey: undefined, citationKey: undefined,
      tab: undefined, diffHunk: undefined, expandedImpact: undefined, scrollTop: undefined,
    });
  });
});

const view = (content: string, excerpt: string | null = content): SourceView => ({ source: { path: "a.ts", startLine: 1, endLine: 2, excerpt, sha256: "s" }, content, historical: false });

describe("reading excerpts", () => {
  it("shares a pending read, reuses a fresh one, and prefetches only what is neither", async () => {
    let answer!: (v: SourceView) => void;
    fake.answer("read_source", () => new Promise((r) => (answer = r)));
    const cache = new ReadCache("p");
    const a = cache.read({ cardId: "c", index: 0 });
    expect(cache.read({ cardId: "c", index: 0 })).toBe(a);
    answer(view("x"));
    await a;
    await cache.read({ cardId: "c", index: 0 });
    expect(fake.callsOf("read_source")).toHaveLength(1);
    fake.answer("prefetch_source_excerpts", [view("y"), null]);
    await cache.prefetch([{ cardId: "c", index: 0 }, { cardId: "c", index: 1 }, { cardId: "c", index: 2 }, { cardId: "c", index: 1 }, { cardId: "d", index: 0 }, { cardId: "e", index: 0 }]);
    expect(fake.callsOf("prefetch_source_excerpts")[0].args.excerpts).toEqual([{ cardId: "c", index: 1 }, { cardId: "c", index: 2 }, { cardId: "d", index: 0 }]);
    expect(cache.get({ cardId: "c", index: 1 })?.view?.content).toBe("y");
    expect(cache.get({ cardId: "c", index: 2 })).toBeUndefined();
    fake.fail("prefetch_source_excerpts", "boom");
    await cache.prefetch([{ cardId: "z", index: 0 }]);
    for (let i = 0; i < 9; i++) cache.read({ cardId: "n", index: i });
    expect(cache.get({ cardId: "c", index: 0 })).toBeUndefined();
  });
});

describe("the review of affected cards", () => {
  it("lists the citing card and its dependants, and says all are reviewed once every box is checked", async () => {
    const source = { path: "a.ts", startLine: 1, endLine: 2, excerpt: "one\ntwo" };
    const stored = project([
      { id: "root", title: "Root", sources: [source] },
      { id: "c1", title: "Uses root", dependsOn: ["root"] },
      { id: "c2", title: "Uses c1", dependsOn: ["c1"] },
    ]);
    // As the back end writes it: a card without sources has no list at all.
    delete (stored.project.cards[2] as { sources?: unknown }).sources;
    fake.answer("read_source", view("one\nTWO", "one\nTWO")).answer("prefetch_source_excerpts", []);
    sessionStorage.setItem("zembrook.sources.p", JSON.stringify({ query: "", kind: "all", detail: true, entryKey: "file:a.ts", tab: "changes" }));
    const opened = vi.fn();
    show(stored, { onOpenCard: opened });
    await waitFor(() => expect(screen.getByText("Cards to recheck")).toBeTruthy());
    expect([...document.querySelectorAll<HTMLElement>(".sources-review-card")].map((e) => e.dataset.card)).toEqual(["root", "c1", "c2"]);
    expect(screen.getByText("0 of 3 reviewed")).toBeTruthy();
    expect(screen.getByText("Steps from source — 2")).toBeTruthy();
    fireEvent.click(screen.getByText("Steps from source — 2"));
    expect([...document.querySelectorAll(".sources-path li")].map((e) => e.textContent)).toEqual(["Root", "Uses root", "Uses c1"]);
    fireEvent.click(screen.getByLabelText("“Root” has been reviewed"));
    fireEvent.click(screen.getByText("Open next card"));
    expect(opened).toHaveBeenLastCalledWith("c1", { version: expect.objectContaining({ projectId: "p" }), item: '["c1","root",1]' });
    fireEvent.click(screen.getByLabelText("“Uses root” has been reviewed"));
    await act(async () => fireEvent.click(screen.getByLabelText("“Uses c1” has been reviewed")));
    expect(screen.getByText("All cards reviewed")).toBeTruthy();
    // A reviewed card opens without a mark.
    fireEvent.click(screen.getByLabelText("Open in Chat · Uses c1", { selector: ".sources-review .sources-reference-open" }));
    expect(opened).toHaveBeenLastCalledWith("c2", undefined);
  });
});

describe("the snapshot of a citing card", () => {
  it("offers the citing cards with their icons and compares the chosen card's snapshot", async () => {
    const source = (excerpt: string) => ({ path: "a.ts", startLine: 1, endLine: 2, excerpt });
    const stored = project([
      { id: "root", title: "Root", sources: [source("one\ntwo")] },
      { id: "c1", title: "Storage", layerIcon: "database", sources: [source("one\nold two")] },
    ]);
    fake.answer("read_source", view("one\nTWO", "one\ntwo")).answer("prefetch_source_excerpts", []);
    sessionStorage.setItem("zembrook.sources.p", JSON.stringify({ query: "", kind: "all", detail: true, entryKey: "file:a.ts", tab: "snapshot" }));
    show(stored);
    const trigger = await screen.findByRole("combobox", { name: "Snapshot from card" });
    act(() => fireEvent.click(trigger));
    expect(screen.getAllByRole("option").map((o) => [o.textContent, o.querySelector("[data-icon]")?.getAttribute("data-icon")])).toEqual([
      ["Root", "layers"],
      ["Storage", "database"],
    ]);
    act(() => fireEvent.click(trigger));
    await waitFor(() => expect(document.querySelector(".sources-detail")?.textContent).toContain("two"));
    expect(document.querySelector(".sources-detail")?.textContent).not.toContain("old two");
    chooseOption(trigger, "Storage");
    expect(screen.getByRole("combobox", { name: "Snapshot from card" }).textContent).toBe("Storage");
    await waitFor(() => expect(document.querySelector(".sources-detail")?.textContent).toContain("old two"));
  });
});

describe("copying from the detail", () => {
  it.each<[string, "code" | "path", boolean, string, string]>([
    ["the shown code", "code", true, "one\ntwo", "Copied"],
    ["the file's path", "path", true, "a.ts", "Copied"],
    ["the code when the clipboard refuses", "code", false, "one\ntwo", "Could not copy"],
  ])("copies %s and shows the result beside the button for 2.2 seconds", async (_name, what, works, copied, result) => {
    const writeText = vi.fn(() => (works ? Promise.resolve() : Promise.reject(new Error("denied"))));
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const stored = project([{ id: "root", sources: [{ path: "a.ts", startLine: 1, endLine: 2, excerpt: "one\ntwo" }] }]);
    fake.answer("read_source", view("one\ntwo")).answer("prefetch_source_excerpts", []);
    sessionStorage.setItem("zembrook.sources.p", JSON.stringify({ query: "", kind: "all", detail: true, entryKey: "file:a.ts", tab: "snapshot" }));
    show(stored);
    const label = what === "code" ? "Copy code" : "Copy path";
    const button = await screen.findByRole("button", { name: label });
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    await act(async () => fireEvent.click(button));
    expect(writeText).toHaveBeenCalledWith(copied);
    const status = button.parentElement!.querySelector("[role=status]")!;
    expect(status.textContent).toBe(result);
    expect(button.getAttribute("title")).toBe(result);
    act(() => vi.advanceTimersByTime(2199));
    expect(status.textContent).toBe(result);
    act(() => vi.advanceTimersByTime(1));
    expect(status.textContent).toBe("");
    expect(button.getAttribute("title")).toBe(label);
  });

  it("offers no code copy on the changes tab and disables it for an empty excerpt", async () => {
    const stored = project([{ id: "root", sources: [{ path: "a.ts", startLine: 1, endLine: 1, excerpt: "" }] }]);
    fake.answer("read_source", view("", "")).answer("prefetch_source_excerpts", []);
    sessionStorage.setItem("zembrook.sources.p", JSON.stringify({ query: "", kind: "all", detail: true, entryKey: "file:a.ts", tab: "snapshot" }));
    show(stored);
    expect((await screen.findByRole("button", { name: "Copy code" })).hasAttribute("disabled")).toBe(true);
    fireEvent.click(screen.getByRole("tab", { name: /Changes/ }));
    await waitFor(() => expect(screen.queryByRole("button", { name: "Copy code" })).toBeNull());
  });
});

describe("the panel without a stored project", () => {
  it.each<[string, { id: string; path: string }[], string[], boolean]>([
    ["lists the attached folders' paths", [{ id: "a", path: "/w/engine" }, { id: "b", path: "/w/client" }], ["/w/engine", "/w/client"], false],
    ["leads to the folders dialog without folders", [], [], true],
  ])("%s", (_name, folders, paths, button) => {
    const onFolders = vi.fn();
    render(<AttachedFolders folders={folders} onFolders={onFolders} />);
    expect([...document.querySelectorAll(".sources-folder-paths li")].map((e) => e.textContent)).toEqual(paths);
    expect(screen.queryByText("Add one or more folders to the project to browse its source files.") !== null).toBe(button);
    if (button) {
      fireEvent.click(screen.getByRole("button", { name: "Project folders" }));
      expect(onFolders).toHaveBeenCalledOnce();
    }
  });
});
