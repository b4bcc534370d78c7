// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLanguageSetting } from "../../i18n";
import { ShellContext, type Shell } from "../shell/context";
import DocumentDraftsDialog from "./DocumentDraftsDialog";
import { DRAFTS_KEY, draftKey, saveDraft } from "./drafts";

beforeEach(() => {
  setLanguageSetting("en");
  localStorage.clear();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  setLanguageSetting("auto");
});

function shell(): Shell {
  return {
    runOperation: vi.fn(),
    runOperationReported: vi.fn(),
    runOperationRefreshing: vi.fn(),
    showFailure: vi.fn(),
    showNotice: vi.fn(),
    openOverlay: vi.fn(),
    applyProfile: vi.fn(),
    busy: "",
  } as unknown as Shell;
}

const draft = (projectId: string, ids: string[], title: string, format: "markdown" | "pdf" = "markdown") =>
  saveDraft({
    key: draftKey(projectId, ids),
    format,
    draft: { title, bodies: { markdown: "x", mermaid: "", text: "" }, checkpoints: {} },
    cardOrder: ids,
    positions: {},
    instructions: {},
    updatedAt: 0,
  });

const titles = () => [...document.querySelectorAll(".document-draft-title")].map((e) => e.textContent);

describe("the drafts dialog", () => {
  it("keeps the 12 latest drafts of all projects, lists this project's newest first and opens one for its cards", async () => {
    vi.useFakeTimers({ now: new Date("2026-03-01T10:00:00Z"), toFake: ["Date"] });
    for (let i = 1; i <= 13; i++) {
      vi.setSystemTime(new Date(Date.UTC(2026, 2, 1, 10, i)));
      draft(i === 7 ? "other" : "p", [`c${i}`, "root"], i === 13 ? "" : `Draft ${i}`, i === 12 ? "pdf" : "markdown");
    }
    expect(JSON.parse(localStorage.getItem(DRAFTS_KEY)!)).toHaveLength(12);
    const value = shell();
    const openProject = vi.fn(async () => true);
    render(
      <ShellContext.Provider value={value}>
        <DocumentDraftsDialog projectId="p" projectTitle="Orders" open={null} openProject={openProject} />
      </ShellContext.Provider>,
    );
    // The oldest (1) is gone, the other project's (7) is not listed, an untitled one shows the project.
    expect(titles()).toEqual(["Orders", "Draft 12", "Draft 11", "Draft 10", "Draft 9", "Draft 8", "Draft 6", "Draft 5", "Draft 4", "Draft 3", "Draft 2"]);
    expect(document.querySelectorAll(".document-draft .document-muted")[1].textContent).toMatch(/^PDF · 2 cards · Mar 1, 2026, /);
    vi.useRealTimers();
    fireEvent.click(screen.getByText("Draft 12"));
    await waitFor(() => expect(value.openOverlay).toHaveBeenCalled());
    expect(openProject).toHaveBeenCalledWith("p");
    expect(value.openOverlay).toHaveBeenCalledWith({
      kind: "selection-document",
      payload: { projectId: "p", cardIds: ["c12", "root"] },
      resume: { kind: "document-drafts", payload: { projectId: "p", title: "Orders", focusKey: draftKey("p", ["c12", "root"]) } },
    });
  });

  it.each([
    ["the draft it returns to", draftKey("p", ["a"]), "First"],
    ["the latest saved draft when it returns to none", undefined, "Second"],
  ])("puts the focus on %s", async (_name, focusKey, focused) => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(1000);
    draft("p", ["a"], "First");
    vi.setSystemTime(2000);
    draft("p", ["b"], "Second");
    vi.useRealTimers();
    render(
      <ShellContext.Provider value={shell()}>
        <DocumentDraftsDialog projectId="p" projectTitle="Orders" open={null} focusKey={focusKey} openProject={async () => true} />
      </ShellContext.Provider>,
    );
    await waitFor(() => expect(document.activeElement?.classList.contains("document-draft")).toBe(true));
    expect(document.activeElement?.textContent).toContain(focused);
  });

  it("says when the project has no drafts, and ignores unreadable stored ones", () => {
    localStorage.setItem(DRAFTS_KEY, JSON.stringify([{ key: draftKey("p", ["a"]), format: "docx", draft: { title: "", bodies: {} } }, "junk"]));
    render(
      <ShellContext.Provider value={shell()}>
        <DocumentDraftsDialog projectId="p" projectTitle="Orders" open={null} openProject={async () => true} />
      </ShellContext.Provider>,
    );
    expect(screen.getByText("This project has no document drafts yet.")).toBeTruthy();
  });
});
