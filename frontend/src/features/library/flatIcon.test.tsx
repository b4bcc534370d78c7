// @vitest-environment jsdom
import { cleanup, render } from "@testing-library/react";
import { Ellipsis, Layers, Plus, RefreshCw } from "lucide-react";
import { createElement, type ReactElement } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { CardIcon } from "../cards/icons";
import { flatIcon } from "./flatIcon";

afterEach(cleanup);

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
    const Flat = () => flatIcon(make());
    expect(html(<Flat />)).toBe(expected);
    expect(html(<Flat />)).toBe(expected);
  });

  it("gives one element for equal icons and another for other props", () => {
    const Probe = ({ out }: { out: ReactElement[] }) => {
      out.push(flatIcon(<Plus size={18} aria-hidden />), flatIcon(<Plus size={18} aria-hidden />), flatIcon(<Plus size={16} aria-hidden />));
      return null;
    };
    const out: ReactElement[] = [];
    render(<Probe out={out} />);
    expect(out[0]).toBe(out[1]);
    expect(out[2]).not.toBe(out[0]);
    expect(out[0].type).toBe("svg");
  });

  it("leaves an icon with a handler or children, and a plain element, as they are", () => {
    const onClick = () => {};
    const withHandler = <Plus onClick={onClick} />;
    const plain = createElement("svg", { width: 4 });
    expect(flatIcon(withHandler)).toBe(withHandler);
    expect(flatIcon(plain)).toBe(plain);
  });
});
