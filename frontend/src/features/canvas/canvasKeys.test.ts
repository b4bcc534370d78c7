import { describe, expect, it } from "vitest";
import { canvasKey, cardKey, type CanvasKeyState, type CanvasKeys } from "./canvasKeys";
import type { Tool } from "./pickMode";

const idle: CanvasKeyState = {
  onCanvas: true,
  inField: false,
  focusedElement: undefined,
  activeId: "a",
  focusedId: null,
  tool: null,
  busy: false,
  editing: false,
  editable: true,
  selecting: true,
  selected: 0,
  areaSelecting: false,
};
const press = (key: string, mods: Partial<CanvasKeys> = {}): CanvasKeys => ({ key, shiftKey: false, ctrlKey: false, metaKey: false, altKey: false, ...mods });
const menu: Tool = { kind: "menu", point: { x: 0, y: 0 } };
const deleting: Tool = { kind: "delete", cardId: "b" };
const onCard = { onCanvas: false, focusedElement: "b", focusedId: "b" };

describe("the keys of the canvas", () => {
  it.each<[string, CanvasKeys, Partial<CanvasKeyState>, ReturnType<typeof canvasKey>]>([
    ["+ zooms in about the centre", press("+"), {}, { action: { kind: "zoom", factor: 1.22 }, handled: true }],
    ["= zooms in as +", press("="), {}, { action: { kind: "zoom", factor: 1.22 }, handled: true }],
    ["- zooms out", press("-"), {}, { action: { kind: "zoom", factor: 1 / 1.22 }, handled: true }],
    ["the left arrow moves the view to the left", press("ArrowLeft"), {}, { action: { kind: "pan", by: { x: 90, y: 0 } }, handled: true }],
    ["the down arrow moves it down", press("ArrowDown"), {}, { action: { kind: "pan", by: { x: 0, y: -90 } }, handled: true }],
    ["0 shows the whole map", press("0"), {}, { action: { kind: "show-whole" }, handled: true }],
    ["a zoom key from a card is the card's", press("+"), onCard, null],
    ["another key is not the canvas's", press("x"), {}, null],
    // Escape on the canvas: the first that applies.
    ["Escape closes an open tool", press("Escape"), { tool: menu, areaSelecting: true, selected: 2 }, { action: { kind: "close-tool" }, handled: true }],
    ["Escape keeps a busy canvas's tool open", press("Escape"), { tool: menu, busy: true }, { action: { kind: "none" }, handled: true }],
    ["Escape ends an area selection before the selection", press("Escape"), { tool: deleting, areaSelecting: true, selected: 2 }, { action: { kind: "cancel-area" }, handled: true }],
    ["Escape clears the selection", press("Escape"), { selected: 2 }, { action: { kind: "clear-selection" }, handled: true }],
    ["Escape with nothing else shows the whole map", press("Escape"), {}, { action: { kind: "show-whole" }, handled: true }],
    // Escape from a card goes on to the web view.
    ["Escape from a card closes an open tool", press("Escape"), { ...onCard, tool: menu }, { action: { kind: "close-tool" }, handled: false }],
    ["Escape from a card clears the selection", press("Escape"), { ...onCard, selected: 1 }, { action: { kind: "clear-selection" }, handled: false }],
    ["Escape from a card leaves the focused card", press("Escape"), onCard, { action: { kind: "show-whole" }, handled: false }],
    ["Escape from a field leaves the focused card alone", press("Escape"), { ...onCard, inField: true }, { action: { kind: "none" }, handled: false }],
    ["Escape while a card is edited leaves it alone", press("Escape"), { ...onCard, editing: true }, { action: { kind: "none" }, handled: false }],
    ["Escape from a card under the delete question does nothing", press("Escape"), { ...onCard, tool: deleting, selected: 1 }, { action: { kind: "none" }, handled: false }],
    // The card menu.
    ["the menu key opens the focused card's menu", press("ContextMenu"), onCard, { action: { kind: "menu", card: "b" }, handled: true }],
    ["Shift+F10 opens the canvas menu", press("F10", { shiftKey: true }), {}, { action: { kind: "menu", card: undefined }, handled: true }],
    ["F10 alone is no menu key", press("F10"), {}, null],
    ["no menu on a map that cannot be edited", press("ContextMenu"), { editable: false }, null],
    ["no menu over an open tool", press("ContextMenu"), { tool: menu }, null],
    // Branch selection.
    ["B selects the focused card's branch", press("b"), onCard, { action: { kind: "branch", id: "b", add: false }, handled: true }],
    ["Shift+B adds the active card's branch", press("B", { shiftKey: true }), {}, { action: { kind: "branch", id: "a", add: true }, handled: true }],
    ["Ctrl+B is no branch key", press("b", { ctrlKey: true }), {}, null],
    ["B in a field is typed", press("b"), { inField: true }, null],
    ["B selects nothing while nothing can be selected", press("b"), { selecting: false }, null],
    ["B without a card selects nothing", press("b"), { activeId: null }, null],
  ])("%s", (_name, key, state, result) => {
    expect(canvasKey(key, { ...idle, ...state })).toEqual(result);
  });
});

describe("the keys of a card", () => {
  const card = { inField: false, inTools: false, picking: false, selecting: true };
  it.each<[string, CanvasKeys, Partial<typeof card>, ReturnType<typeof cardKey>]>([
    ["Enter while picking chooses the card as the target", press("Enter"), { picking: true }, "choose-target"],
    ["Space while picking chooses it as well", press(" "), { picking: true }, "choose-target"],
    ["Ctrl+Enter toggles the card in the selection", press("Enter", { ctrlKey: true }), {}, "toggle"],
    ["⌘+Space toggles it as well", press(" ", { metaKey: true }), {}, "toggle"],
    ["a plain Enter is the card's own", press("Enter"), {}, null],
    ["Ctrl+Enter toggles nothing while nothing can be selected", press("Enter", { ctrlKey: true }), { selecting: false }, null],
    ["Enter in a field is the field's", press("Enter"), { picking: true, inField: true }, null],
    ["Enter on the card's tools is theirs", press("Enter", { ctrlKey: true }), { inTools: true }, null],
    ["another key does nothing", press("a", { ctrlKey: true }), { picking: true }, null],
  ])("%s", (_name, key, state, action) => {
    expect(cardKey(key, { ...card, ...state })).toBe(action);
  });
});
