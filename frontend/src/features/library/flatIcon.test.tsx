// @vitest-environment jsdom
import { act, cleanup, render } from "@testing-library/react";
import { Ellipsis, Layers, Plus, RefreshCw } from "lucide-react";
import { createElement, type ReactElement } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ProjectSummary } from "../../api";
import { CardIcon } from "../cards/icons";
import { FlatIcon } from "./flatIcon";
import { Library } from "./Library";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const html = (element: ReactElement) => {
  const { container, unmount } = render(element);
  const markup = container.innerHTML;
  unmount();
  return markup;
};

describe("an icon drawn flat", () => {
  it.each<[string, () => ReactElement]>([
    ["the actions icon", () => <Ellipsis size={16} aria-hidden />],
    ["a card icon", () => CardIcon({ icon: "database" })],
    ["an unknown card icon", () => CardIcon({ icon: "no-such-icon" })],
    ["a missing card icon", () => CardIcon({ icon: null })],
    ["an icon with a class", () => <RefreshCw size={16} className="spin" aria-hidden />],
    ["an icon with default props", () => <Layers />],
  ])("%s draws the same markup as the icon itself, the first time and again", (_name, make) => {
    const expected = html(make());
    expect(expected).toContain("<svg");
    expect(html(<FlatIcon icon={make()} />)).toBe(expected);
    expect(html(<FlatIcon icon={make()} />)).toBe(expected);
  });

  it("gives one element for equal icons and another for other props", () => {
    const expand = (icon: ReactElement) => FlatIcon({ icon });
    const Probe = ({ out }: { out: ReactElement[] }) => {
      out.push(expand(<Plus size={18} aria-hidden />), expand(<Plus size={18} aria-hidden />), expand(<Plus size={16} aria-hidden />));
      return null;
    };
    const out: ReactElement[] = [];
    render(<Probe out={out} />);
    expect(out[0]).toBe(out[1]);
    expect(out[2]).not.toBe(out[0]);
    expect(out[0].type).toBe("svg");
  });

  it("leaves an icon with a handler, and a plain element, as they are", () => {
    const withHandler = <Plus onClick={() => {}} />;
    const plain = createElement("svg", { width: 4 });
    expect(FlatIcon({ icon: withHandler })).toBe(withHandler);
    expect(FlatIcon({ icon: plain })).toBe(plain);
  });

  it("lets a library that draws new icons in a later frame keep its hooks", async () => {
    const error = vi.spyOn(console, "error");
    const entries = (icons: string[]) =>
      icons.map((icon, i) => ({ id: `p${i}`, title: `Map ${i}`, cardCount: 1, hasRepository: false, access: "owner", icon }) as ProjectSummary);
    const view = render(<Library projects={entries(["api"])} openId={null} disabled={false} onOpen={() => {}} onActions={() => {}} />);
    await act(async () =>
      view.rerender(<Library projects={entries(["api", "cache", "queue", "logs"])} openId={null} disabled={false} onOpen={() => {}} onActions={() => {}} />),
    );
    expect(document.querySelectorAll(".library-icon svg")).toHaveLength(4);
    expect(error).not.toHaveBeenCalled();
  });
});
