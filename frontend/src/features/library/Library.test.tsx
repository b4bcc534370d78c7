// @vitest-environment jsdom
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { ProjectSummary } from "../../api";
import { Library, LIST_TOP_MIN_PX } from "./Library";

const entries = (n: number): ProjectSummary[] =>
  Array.from({ length: n }, (_, i) => ({ id: `p${i}`, title: `Map ${i}`, cardCount: 2, hasRepository: false, access: "owner" }) as ProjectSummary);

const drawn = () => Array.from(document.querySelectorAll<HTMLElement>(".library-entry"), (e) => e.dataset.project);
const nextFrame = () => act(() => new Promise<void>((resolve) => requestAnimationFrame(() => resolve())));

afterEach(cleanup);

describe("the library", () => {
  it("draws a long list's first window in its first frame and every entry from the next one on", async () => {
    const inView = Math.ceil((window.innerHeight - LIST_TOP_MIN_PX) / 44);
    const projects = entries(inView + 60);
    const view = render(<Library projects={projects} openId="p1" disabled={false} onOpen={() => {}} />);
    expect(drawn()).toEqual(projects.slice(0, inView).map((p) => p.id));
    expect(document.querySelector(".library-entry-open")?.getAttribute("data-project")).toBe("p1");
    await nextFrame();
    await nextFrame();
    expect(drawn()).toEqual(projects.map((p) => p.id));
    // Once whole, a longer list is drawn whole at once.
    const longer = entries(inView + 80);
    view.rerender(<Library projects={longer} openId={null} disabled={false} onOpen={() => {}} />);
    expect(drawn()).toHaveLength(longer.length);
  });

  it.each([0, 1, 5])("draws a list of %i entries whole in its first frame", (n) => {
    render(<Library projects={entries(n)} openId={null} disabled={false} onOpen={() => {}} />);
    expect(drawn()).toHaveLength(n);
  });
});
