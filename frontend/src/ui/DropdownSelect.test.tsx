// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLanguageSetting } from "../i18n";
import { DropdownSelect, matchingOptions, TYPE_AHEAD_MS, type DropdownOption } from "./DropdownSelect";

beforeEach(() => setLanguageSetting("en"));
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  setLanguageSetting("auto");
});

const options = [
  { value: "a", label: "Ёлка — /srv/tree" },
  { value: "b", label: "Orders", keywords: "billing" },
  { value: "c", label: "Shipping", detail: "Parcels and couriers" },
];

const langs: DropdownOption[] = [
  { value: "off", label: "Off", disabled: true },
  { value: "en", label: "English" },
  { value: "rb", label: "Rabbit", disabled: true },
  { value: "ro", label: "Romanian" },
  { value: "ru", label: "Russian" },
  { value: "sv", label: "Swedish" },
  { value: "x", label: "Xhosa", disabled: true },
];

function Harness({ list = langs, start = "en", searchable = false, onChange = () => {} }: { list?: DropdownOption[]; start?: string; searchable?: boolean; onChange?: (v: string) => void }) {
  const [value, setValue] = useState(start);
  return (
    <>
      <DropdownSelect
        label="Language"
        value={value}
        options={list}
        searchable={searchable}
        onChange={(v) => {
          onChange(v);
          setValue(v);
        }}
      />
      <button type="button">elsewhere</button>
    </>
  );
}

const trigger = () => screen.getByRole("combobox", { name: "Language" });
const active = () => document.querySelector(".dropdown-option-active")?.textContent ?? null;
const isOpen = () => screen.queryByRole("listbox") !== null;
const key = (k: string, target: Element = document.activeElement ?? trigger()) => fireEvent.keyDown(target, { key: k });

describe("searching the options", () => {
  it.each([
    ["", ["a", "b", "c"]],
    ["  ELKA  ", []],
    ["елка", ["a"]],
    ["ёлка", ["a"]],
    ["  ЁЛКА ", ["a"]],
    ["bill", ["b"]],
    ["couriers", ["c"]],
    ["/srv", ["a"]],
    ["zzz", []],
  ])("the query %j keeps %j", (query, kept) => {
    expect(matchingOptions(options, query).map((o) => o.value)).toEqual(kept);
  });

  it("filters as the user types and says when nothing matches", () => {
    const onChange = vi.fn();
    render(<Harness list={options} start="c" searchable onChange={onChange} />);
    fireEvent.click(trigger());
    const search = screen.getByRole("searchbox", { name: "Search options" });
    expect(document.activeElement).toBe(search);
    fireEvent.change(search, { target: { value: "ord" } });
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["Orders"]);
    expect(screen.queryByText("No matching options.")).toBeNull();
    fireEvent.change(search, { target: { value: "nothing like it" } });
    expect(screen.getByRole("status").textContent).toBe("No matching options.");
    fireEvent.change(search, { target: { value: "елка" } });
    // Space types into the search field; Home stays in it too; Enter chooses.
    key(" ", search);
    key("Home", search);
    expect(isOpen()).toBe(true);
    key("Enter", search);
    expect(onChange).toHaveBeenCalledWith("a");
    expect(isOpen()).toBe(false);
    expect(document.activeElement).toBe(trigger());
  });

  it("has no search field unless asked", () => {
    render(<Harness list={options} start="a" />);
    fireEvent.click(trigger());
    expect(screen.queryByRole("searchbox")).toBeNull();
  });
});

describe("keys", () => {
  it.each([
    ["ArrowDown", "English"],
    ["ArrowUp", "English"],
    ["Enter", "English"],
    [" ", "English"],
    ["Home", "English"],
    ["End", "Swedish"],
  ])("%j opens the list on %j", (k, expected) => {
    render(<Harness />);
    trigger().focus();
    key(k);
    expect(isOpen()).toBe(true);
    expect(active()).toBe(expected);
    expect(trigger().getAttribute("aria-expanded")).toBe("true");
  });

  it("opens on the selected option, moves without wrapping past disabled ones, and chooses", () => {
    const onChange = vi.fn();
    render(<Harness start="ro" onChange={onChange} />);
    trigger().focus();
    key("ArrowDown");
    expect(active()).toBe("Romanian");
    key("ArrowUp");
    expect(active()).toBe("English");
    key("ArrowUp");
    expect(active()).toBe("English");
    key("End");
    key("ArrowDown");
    expect(active()).toBe("Swedish");
    key("Home");
    expect(active()).toBe("English");
    key(" ");
    expect(onChange).toHaveBeenCalledWith("en");
    expect(isOpen()).toBe(false);
    expect(document.activeElement).toBe(trigger());
  });

  it("calls onChange only for another value, and a disabled option does nothing", () => {
    const onChange = vi.fn();
    render(<Harness onChange={onChange} />);
    fireEvent.click(trigger());
    fireEvent.click(screen.getByRole("option", { name: "Rabbit" }));
    expect(isOpen()).toBe(true);
    fireEvent.click(screen.getByRole("option", { name: "English" }));
    expect(isOpen()).toBe(false);
    expect(onChange).not.toHaveBeenCalled();
  });

  it.each([
    ["Escape", true],
    ["Tab", false],
  ])("%j closes the list (focus back on the trigger: %j)", (k, back) => {
    render(<Harness />);
    fireEvent.click(trigger());
    act(() => screen.getByRole("button", { name: "elsewhere" }).focus());
    // Focus moved away closes it too; open again to try the key.
    expect(isOpen()).toBe(false);
    fireEvent.click(trigger());
    trigger().focus();
    key(k);
    expect(isOpen()).toBe(false);
    if (back) expect(document.activeElement).toBe(trigger());
  });

  it("closes on a press outside and when it becomes disabled", () => {
    const { rerender } = render(<DropdownSelect label="Language" value="en" options={langs} onChange={() => {}} />);
    fireEvent.click(trigger());
    fireEvent.pointerDown(screen.getByRole("option", { name: "Russian" }));
    expect(isOpen()).toBe(true);
    fireEvent.pointerDown(document.body);
    expect(isOpen()).toBe(false);
    fireEvent.click(trigger());
    rerender(<DropdownSelect label="Language" value="en" options={langs} onChange={() => {}} disabled />);
    expect(isOpen()).toBe(false);
  });
});

describe("type-ahead", () => {
  it("joins keys within 650 ms into a prefix and starts again after a pause", () => {
    vi.useFakeTimers();
    render(<Harness />);
    trigger().focus();
    key("r"); // opens; Rabbit is disabled
    expect(isOpen()).toBe(true);
    expect(active()).toBe("Romanian");
    vi.advanceTimersByTime(TYPE_AHEAD_MS - 50);
    key("u");
    expect(active()).toBe("Russian");
    vi.advanceTimersByTime(TYPE_AHEAD_MS + 50);
    key("r"); // alone again, searched after the active option, wrapping around
    expect(active()).toBe("Romanian");
    vi.advanceTimersByTime(100);
    key("x"); // "rx" matches nothing and "x" only a disabled option
    expect(active()).toBe("Romanian");
    vi.advanceTimersByTime(TYPE_AHEAD_MS + 50);
    key("s");
    expect(active()).toBe("Swedish");
    act(() => void key("Enter"));
    expect(trigger().textContent).toBe("Swedish");
  });

  it("with the same letter repeated after pauses cycles through its options", () => {
    vi.useFakeTimers();
    render(<Harness start="ro" />);
    fireEvent.click(trigger());
    trigger().focus();
    key("r");
    expect(active()).toBe("Russian");
    vi.advanceTimersByTime(TYPE_AHEAD_MS + 1);
    key("r");
    expect(active()).toBe("Romanian");
  });
});
