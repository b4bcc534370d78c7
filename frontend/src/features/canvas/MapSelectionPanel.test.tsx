// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Card } from "../../api";
import { DiagramLinkForm } from "./DiagramLinkForm";
import { MapSelectionPanel, type MapSelectionPanelProps } from "./MapSelectionPanel";

afterEach(cleanup);

const cards: Card[] = Array.from({ length: 100 }, (_, i) => ({ id: `c${i}`, title: `Card ${i}`, body: "" }));

const listed = () => [...document.querySelectorAll("li")].map((li) => li.dataset.cardId);

function panel(extra: Partial<MapSelectionPanelProps> = {}) {
  const props: MapSelectionPanelProps = {
    cards,
    selection: { ids: cards.slice(0, 60).map((c) => c.id), branchRoots: [] },
    editable: true,
    onLocate: vi.fn(),
    onDeselect: vi.fn(),
    onSources: vi.fn(),
    onHistory: vi.fn(),
    onLayout: vi.fn(),
    onConnectBranches: vi.fn(),
    onDocument: vi.fn(),
    onClear: vi.fn(),
    ...extra,
  };
  render(<MapSelectionPanel {...props} />);
  return props;
}

describe("the selection panel", () => {
  it("lists 48 at a time, filters by heading or id, and says when nothing matches", () => {
    panel();
    fireEvent.click(screen.getByText("Selected — 60 cards"));
    expect(listed()).toHaveLength(48);
    fireEvent.click(screen.getByRole("button", { name: "Show more cards" }));
    expect(listed()).toHaveLength(60);
    const filter = screen.getByLabelText("Find among selected");
    fireEvent.change(filter, { target: { value: "CARD 5" } });
    expect(listed()).toEqual(["c5", "c50", "c51", "c52", "c53", "c54", "c55", "c56", "c57", "c58", "c59"]);
    fireEvent.change(filter, { target: { value: "c7" } });
    expect(listed()).toEqual(["c7"]);
    fireEvent.change(filter, { target: { value: "nothing" } });
    expect(screen.getByText("No selected cards match.")).toBeTruthy();
  });

  it.each([
    ["one branch: the layout list, no connecting", ["c0"], true, true, false],
    ["two branches: connecting, no layout list", ["c0", "c9"], true, false, true],
    ["read-only: neither", ["c0", "c9"], false, false, false],
  ])("%s", (_, branchRoots, editable, layout, connect) => {
    const props = panel({ selection: { ids: ["c0", "c1", "c9", "c10"], branchRoots }, editable });
    expect(!!screen.queryByRole("button", { name: "Branch layout" })).toBe(layout);
    expect(!!screen.queryByRole("button", { name: "Connect branches with AI" })).toBe(connect);
    if (layout) {
      fireEvent.click(screen.getByRole("button", { name: "Branch layout" }));
      expect(screen.getAllByRole("menuitem")).toHaveLength(10);
      // Each preset with its pictogram, in the table's order.
      const pictograms = screen.getAllByRole("menuitem").map((m) => [...(m.querySelector("svg")?.classList ?? [])].find((c) => c !== "lucide"));
      expect(pictograms).toEqual(["lucide-waypoints", "lucide-network", "lucide-arrow-down", "lucide-arrow-right", "lucide-align-start-vertical", "lucide-layers", "lucide-columns-2", "lucide-route", "lucide-panels-top-left", "lucide-grid-2x2"]);
      fireEvent.click(screen.getByRole("menuitem", { name: /Two-sided tree/ }));
      expect(props.onLayout).toHaveBeenCalledWith(7);
    }
  });
});

describe("the link form", () => {
  const form = (existing: Parameters<typeof DiagramLinkForm>[0]["existing"], onSave = vi.fn(async () => {})) => {
    render(
      <DiagramLinkForm fromLabel="Alpha" toLabel="Beta" existing={existing} defaults={{ kind: "association" }} point={{ x: 10, y: 10 }} width={800} height={600} onCancel={vi.fn()} onChangeTarget={vi.fn()} onSave={onSave} />,
    );
    return onSave;
  };

  it("starts from the defaults without a relation and offers no removal", () => {
    const onSave = form(null);
    expect(screen.getByRole("button", { name: "Association" }).getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByRole("button", { name: "From first to second" }).getAttribute("aria-pressed")).toBe("true");
    expect(screen.queryByRole("button", { name: "Remove connection" })).toBeNull();
    fireEvent.keyDown(screen.getByRole("textbox", { name: "Label, optional" }), { key: "Enter", ctrlKey: true });
    expect(onSave).toHaveBeenCalledWith({ kind: "association", direction: "forward", label: "" }, true);
  });

  it("shows the existing relation and removes it with the kind null", () => {
    const onSave = form({ kind: "dependency", direction: "reverse", label: "reads" });
    expect(screen.getByRole("button", { name: "Dependency" }).getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByText("From second to first")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Remove connection" }));
    expect(onSave).toHaveBeenCalledWith({ kind: null, direction: "reverse", label: "reads" }, false);
  });
});
