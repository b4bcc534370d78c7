import { describe, expect, it } from "vitest";
import { keyShortcut, mouseShortcut, type ShortcutState } from "./shortcuts";

const idle: ShortcutState = {
  shown: true,
  open: true,
  overlay: false,
  busy: false,
  editing: false,
  mode: "scheme",
  blankCanvas: false,
  modalOpen: false,
  inTextField: false,
  searchable: () => true,
};
const key = (k: string, mods: Partial<KeyboardEvent> = {}) =>
  ({ key: k, code: "", altKey: false, shiftKey: false, ctrlKey: false, metaKey: false, repeat: false, isComposing: false, defaultPrevented: false, ...mods }) as KeyboardEvent;

describe("the global keys", () => {
  it.each([
    ["Alt+Shift+S", key("S", { altKey: true, shiftKey: true }), {}, "sources"],
    ["Alt+Shift+S by the key's place", key("Ы", { code: "KeyS", altKey: true, shiftKey: true }), {}, "sources"],
    ["Alt+Shift+S with Ctrl", key("S", { altKey: true, shiftKey: true, ctrlKey: true }), {}, null],
    ["Alt+Shift+S over an overlay", key("S", { altKey: true, shiftKey: true }), { overlay: true }, null],
    ["Alt+Shift+S with nothing shown", key("S", { altKey: true, shiftKey: true }), { shown: false }, null],
    ["Ctrl+F on the canvas", key("f", { ctrlKey: true }), {}, "card-search"],
    ["⌘F on the canvas", key("f", { metaKey: true }), {}, "card-search"],
    ["Ctrl+F in reading mode", key("f", { ctrlKey: true }), { mode: "reading" }, null],
    ["Ctrl+F while a card is edited", key("f", { ctrlKey: true }), { editing: true }, null],
    ["Ctrl+F in a text field", key("f", { ctrlKey: true }), { inTextField: true }, null],
    ["Ctrl+F on a blank canvas", key("f", { ctrlKey: true }), { blankCanvas: true }, null],
    ["Ctrl+F during an operation", key("f", { ctrlKey: true }), { busy: true }, null],
    ["Ctrl+F where the canvas lets no search look", key("f", { ctrlKey: true }), { searchable: () => false }, null],
    ["Ctrl+Shift+F", key("F", { ctrlKey: true, shiftKey: true }), {}, null],
    ["a repeat", key("f", { ctrlKey: true, repeat: true }), {}, null],
    ["during composition", key("f", { ctrlKey: true, isComposing: true }), {}, null],
    ["an event already handled", key("f", { ctrlKey: true, defaultPrevented: true }), {}, null],
    ["under a modal dialog", key("S", { altKey: true, shiftKey: true }), { modalOpen: true }, null],
  ] as const)("%s", (_name, event, over, expected) => {
    expect(keyShortcut(event, { ...idle, ...over })).toBe(expected);
  });
});

describe("the mouse's back and forward buttons", () => {
  it.each([
    ["back", 3, {}, { handled: true, direction: "back" }],
    ["forward", 4, {}, { handled: true, direction: "forward" }],
    ["another button", 0, {}, { handled: false, direction: null }],
    ["without an open project", 3, { open: false }, { handled: false, direction: null }],
    ["over an overlay", 3, { overlay: true }, { handled: false, direction: null }],
    ["during an operation", 4, { busy: true }, { handled: false, direction: null }],
    ["under a modal dialog", 3, { modalOpen: true }, { handled: false, direction: null }],
    ["while a card is edited: taken, and the focus stays", 3, { editing: true }, { handled: true, direction: null }],
  ] as const)("%s", (_name, button, over, expected) => {
    expect(mouseShortcut(button, { ...idle, ...over })).toEqual(expected);
  });
});
