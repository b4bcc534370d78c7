// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLanguageSetting } from "../i18n";
import { ChoiceSelect, matchingOptions } from "./ChoiceSelect";

beforeEach(() => setLanguageSetting("en"));
afterEach(() => {
  cleanup();
  setLanguageSetting("auto");
});

const options = [
  { value: "a", label: "Ёлка — /srv/tree" },
  { value: "b", label: "Orders", keywords: "billing" },
  { value: "c", label: "Shipping" },
];

describe("a searchable choice", () => {
  it.each([
    ["", ["a", "b", "c"]],
    ["  ELKA  ", []],
    ["елка", ["a"]],
    ["ёлка", ["a"]],
    ["bill", ["b"]],
    ["/srv", ["a"]],
    ["zzz", []],
  ])("the query %j keeps %j", (query, kept) => {
    expect(matchingOptions(options, query).map((o) => o.value)).toEqual(kept);
  });

  it("narrows the select, keeps the chosen option listed and says when nothing matches", () => {
    const onChange = vi.fn();
    render(<ChoiceSelect label="Folder" value="c" options={options} searchable onChange={onChange} />);
    const search = screen.getByLabelText("Folder: Search options");
    fireEvent.change(search, { target: { value: "ord" } });
    const shown = () => [...screen.getByLabelText<HTMLSelectElement>("Folder").options].map((o) => o.value);
    expect(shown()).toEqual(["c", "b"]);
    expect(screen.queryByText("No matching options.")).toBeNull();
    fireEvent.change(screen.getByLabelText("Folder"), { target: { value: "b" } });
    expect(onChange).toHaveBeenCalledWith("b");
    fireEvent.change(search, { target: { value: "nothing like it" } });
    expect(shown()).toEqual(["c"]);
    expect(screen.getByRole("status").textContent).toBe("No matching options.");
  });

  it("has no search field for a short list", () => {
    render(<ChoiceSelect label="Folder" value="a" options={options} onChange={() => {}} />);
    expect(screen.queryByRole("searchbox")).toBeNull();
  });
});
