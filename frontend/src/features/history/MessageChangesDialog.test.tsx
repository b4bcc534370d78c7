// @vitest-environment jsdom
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { StoredProject } from "../../api";
import { FakeBridge } from "../../api/fake";
import { fakeForEachTest } from "../../api/fakeApp";
import MessageChangesDialog from "./MessageChangesDialog";

let fake: FakeBridge;
fakeForEachTest(() => (fake = new FakeBridge().install()), { english: true });

const stored = {
  project: {
    schemaVersion: 1,
    projectId: "p",
    title: "Orders",
    rootCardId: "root",
    cards: [
      { id: "root", title: "Root", body: "", sources: [] },
      { id: "c1", title: "Parsing", body: "new body", sources: [] },
    ],
  },
  route: [],
  stale: [],
  folders: [],
} as unknown as StoredProject;

const items = () => [...document.querySelectorAll(".message-item")].map((b) => b.getAttribute("data-item"));

describe("the changes of one assistant message", () => {
  it("opens on the title change, lists the cards by their new title and says the file diffs are not on this device", async () => {
    fake.answer("history_operation", {
      cards: { c1: { before: { id: "c1", title: "Old parsing", body: "old body", sources: [] }, after: { id: "c1", title: "Parsing", body: "new body", sources: [] } } },
    });
    render(
      <MessageChangesDialog stored={stored} accountId={null} message={{ changeId: "op-1", titleChange: { before: "Old orders", after: "Orders" }, fileChangesId: "run-1" }} />,
    );
    await waitFor(() => expect(items()).toEqual(["title", "card:c1"]));
    expect(fake.callsOf("history_operation")[0].args).toEqual({ id: "p", operation: "op-1" });
    expect(document.querySelector(".history-detail del")?.textContent).toBe("Old orders");
    expect(document.querySelector(".history-detail ins")?.textContent).toBe("Orders");
    expect(screen.getByText("Cards · 1")).toBeTruthy();
    // The web view here keeps no file store.
    expect(screen.getByText("File diffs are available on the device where the edits were made.")).toBeTruthy();
    fireEvent.click(document.querySelector('[data-item="card:c1"]')!);
    expect(document.querySelector(".card-change-title")?.textContent).toBe("Parsing");
    expect([...document.querySelectorAll(".diff-line .diff-text")].map((e) => e.textContent)).toEqual(["old body", "new body"]);
  });

  it("says when the change is not available and when nothing was saved", async () => {
    fake.fail("history_operation", "Operation not found");
    const first = render(<MessageChangesDialog stored={stored} accountId="a" message={{ changeId: "gone" }} />);
    await waitFor(() => expect(screen.getByText("Diagram changes are unavailable on this device.")).toBeTruthy());
    expect(screen.getByText("There are no saved changes for this message.")).toBeTruthy();
    first.unmount();
    render(<MessageChangesDialog stored={stored} accountId="a" message={{}} />);
    await waitFor(() => expect(screen.getByText("There are no saved changes for this message.")).toBeTruthy());
    expect(fake.callsOf("history_operation")).toHaveLength(1);
  });
});
