// @vitest-environment jsdom
import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeBridge } from "../../api/fake";
import { loadHighlighter } from "./highlight";
import { MarkdownView } from "./MarkdownView";

afterEach(cleanup);

const BODY = [
  "Intro <script>window.ran = true</script> text.",
  "",
  "<script>window.ran2 = true</script>",
  "",
  "```ts",
  "const x: number = 1;",
  "```",
  "",
  "Go to [the store](card:store) or [nowhere](javascript:alert(1)).",
].join("\n");

describe("the Markdown view", () => {
  it("never creates raw HTML, highlights a named block and follows card links", async () => {
    await loadHighlighter();
    const onCard = vi.fn();
    const { container } = render(<MarkdownView value={BODY} chat onCard={onCard} />);
    expect(container.querySelector("script")).toBeNull();
    // An HTML block goes whole; between inline tags only the plain text stays.
    expect(container.textContent).not.toContain("window.ran2");
    expect(container.querySelector("p")?.textContent).toBe("Intro window.ran = true text.");
    expect(container.querySelector(".chat-markdown")).not.toBeNull();
    const code = container.querySelector("pre code.hljs");
    expect(code?.querySelector(".hljs-keyword")?.textContent).toBe("const");
    const link = container.querySelector<HTMLElement>("a.inline-link")!;
    expect(link.textContent).toBe("the store");
    fireEvent.click(link);
    fireEvent.keyDown(link, { key: "Enter" });
    expect(onCard.mock.calls).toEqual([["store"], ["store"]]);
    // Another scheme is text carrying its address, never an anchor.
    const other = container.querySelector<HTMLElement>("[data-href^='javascript:']");
    expect(other?.tagName).toBe("SPAN");
  });

  it("leaves card mode plain: no highlighting, inline code stays code, images are text", async () => {
    await loadHighlighter();
    const { container } = render(
      <MarkdownView value={"`ls -la` ![logo](https://x.test/a.png)\n\n```ts\nconst a = 1;\n```"} />,
    );
    expect(container.querySelector("code")?.textContent).toBe("ls -la");
    expect(container.querySelector(".hljs")).toBeNull();
    expect(container.querySelector("img")).toBeNull();
    expect(container.querySelector(".md-image")?.getAttribute("data-src")).toBe("https://x.test/a.png");
  });

  it("shows commands as copy chips in chat mode and other inline code as bold text", async () => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const { container, findByText } = render(<MarkdownView value={"Run `npx vite --open` in `useState`."} chat />);
    const chip = container.querySelector<HTMLButtonElement>("button.command-chip")!;
    expect(chip.getAttribute("aria-label")).toBe("Copy command · npx vite --open");
    expect(container.querySelector("strong.inline-code")?.textContent).toBe("useState");
    await act(async () => fireEvent.click(chip));
    expect(writeText).toHaveBeenCalledWith("npx vite --open");
    expect(await findByText("Copied")).toBeTruthy();
  });

  it("copies a shell block on click, without its last line break", async () => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const { container } = render(<MarkdownView value={"```zsh\nls -la\n```"} chat />);
    await act(async () => fireEvent.click(container.querySelector("pre")!));
    expect(writeText).toHaveBeenCalledWith("ls -la");
    expect(container.querySelector(".code-block-copy")?.getAttribute("title")).toBe("Copy command");
  });

  it("hands plain web links to onWebSource, and ones with credentials to the browser", () => {
    const fake = new FakeBridge().install();
    try {
      fake.answer("open_web_source", null);
      const onWebSource = vi.fn();
      const { container } = render(
        <MarkdownView value={"[a](https://example.org/x) [b](https://u:p@example.org/)"} chat onWebSource={onWebSource} />,
      );
      const [a, b] = Array.from(container.querySelectorAll<HTMLAnchorElement>("a.inline-source"));
      fireEvent.click(a);
      fireEvent.click(b);
      expect(onWebSource.mock.calls).toEqual([["https://example.org/x"]]);
      expect(fake.callsOf("open_web_source").map((c) => c.args.url)).toEqual(["https://u:p@example.org/"]);
    } finally {
      fake.uninstall();
    }
  });

  it("marks question passages and source mentions as its own links", () => {
    const onCard = vi.fn();
    const onSource = vi.fn();
    const { container } = render(
      <MarkdownView
        value={"The order goes to main.rs; the order is kept."}
        onCard={onCard}
        explanations={[{ id: "q1", text: "order", occurrence: 1 }]}
        sources={[{ path: "src/main.rs", startLine: 3 }]}
        onSource={onSource}
      />,
    );
    const mark = container.querySelector<HTMLElement>("[data-marker='explanation']")!;
    expect(mark.textContent).toBe("order");
    fireEvent.click(mark);
    expect(onCard).toHaveBeenCalledWith("q1");
    const mention = container.querySelector<HTMLElement>("[data-marker='mention']")!;
    expect(mention.getAttribute("title")).toBe("src/main.rs:3");
    fireEvent.click(mention);
    expect(onSource).toHaveBeenCalledWith(0);
  });

  // Where the mark lands: the length of the paragraph's text after it, or null for no mark.
  // (A link written by reference is read as its address says, though it is not drawn.)
  it.each([
    ["counts text in a web link but marks only outside it", "See [the order](https://example.com) and the order.", 1, 1],
    ["an occurrence inside a web link is not marked", "[order](https://example.com) then order", 0, null],
    ["does not read the text of a card link", "[order](card:c1) then order", 0, 0],
    ["does not read the text of a source link", "[order](source:a.rs) then order.", 0, 1],
    ["does not read the text of a source link by reference", "[order][ref] then order\n\n[ref]: source:a.rs", 0, 0],
  ])("question marks: %s", (_name, value, occurrence, after) => {
    const { container } = render(<MarkdownView value={value} onCard={() => {}} explanations={[{ id: "q", text: "order", occurrence }]} />);
    const marks = container.querySelectorAll<HTMLElement>("[data-marker='explanation']");
    if (after === null) return expect(marks.length).toBe(0);
    expect(marks.length).toBe(1);
    expect(marks[0].textContent).toBe("order");
    const rest = document.createRange();
    rest.setStartAfter(marks[0]);
    rest.setEnd(container.querySelector("p")!, container.querySelector("p")!.childNodes.length);
    expect(rest.toString().length).toBe(after);
  });

  it("wraps tables in a labelled scrolling region and numbers footnotes", () => {
    const { container } = render(
      <MarkdownView value={"| a | b |\n|---|---|\n| 1 | 2 |\n\nNote[^n].\n\n[^n]: The note."} chat />,
    );
    const region = container.querySelector(".md-table");
    expect(region?.getAttribute("role")).toBe("region");
    expect(region?.getAttribute("aria-label")).toBe("Table");
    const ref = container.querySelector<HTMLAnchorElement>("a.footnote-ref")!;
    const target = ref.getAttribute("href")!.slice(1);
    expect(container.querySelector(`[id="${target}"]`)?.textContent).toContain("The note.");
  });
});
