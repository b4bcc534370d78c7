// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Conflict, StoredProject } from "../../api";
import { FakeBridge } from "../../api/fake";
import { setLanguageSetting } from "../../i18n";
import { ShellContext, type Shell } from "../shell/context";
import { AccountAvatar } from "./AccountAvatar";
import AccountDialog from "./AccountDialog";
import { IMAGE_LIMIT } from "./background";
import { ChatBackgroundSection } from "./ChatBackground";
import ConflictsDialog from "./ConflictsDialog";
import ShareDialog from "./ShareDialog";
import { SharedConflictDialog } from "./SharedConflictDialog";
import { readBaseline } from "./baselines";

let fake: FakeBridge;
beforeEach(() => {
  setLanguageSetting("en");
  fake = new FakeBridge().install();
  HTMLDialogElement.prototype.showModal ??= function (this: HTMLDialogElement) {
    this.setAttribute("open", "");
  };
  HTMLDialogElement.prototype.close ??= function (this: HTMLDialogElement) {
    this.removeAttribute("open");
  };
});
afterEach(() => {
  cleanup();
  fake.uninstall();
});

const stored: StoredProject = {
  project: { schemaVersion: 1, projectId: "p1", title: "Map", rootCardId: "root", cards: [{ id: "root", title: "R", body: "Current body", sources: [] }] },
  route: [],
  stale: [],
} as unknown as StoredProject;
const profile = { id: "u1", name: "Ann", email: "ann@example.com" };

function shell(over: Partial<Shell> = {}): Shell {
  return {
    runOperation: (_l, work) => work(),
    runOperationReported: async (_l, work) => work(),
    runOperationRefreshing: (_l, work) => work(),
    showFailure: vi.fn(),
    showNotice: vi.fn(),
    openOverlay: vi.fn(),
    applyProfile: vi.fn(),
    busy: "",
    profile,
    ...over,
  };
}

describe("the card versions dialog", () => {
  it("shows both versions of every card, a removed one as deleted, and applies the chosen one in place", async () => {
    const conflict: Conflict = {
      id: "c1",
      projectId: "p1",
      label: "Sync conflict",
      alternative: { header: { title: "Other title" }, cards: { root: { id: "root", title: "R", body: "Their body", sources: [] }, gone: null } },
    };
    const applyInPlace = vi.fn();
    const synchronise = vi.fn();
    fake.answer("resolve_conflict", stored);
    render(
      <ShellContext.Provider value={shell({ conflicts: [conflict], applyInPlace, synchronise })}>
        <ConflictsDialog stored={stored} />
      </ShellContext.Provider>,
    );
    expect(screen.getByText("Current body")).toBeTruthy();
    expect(screen.getByText("Their body")).toBeTruthy();
    expect(screen.getByText("Card is missing.")).toBeTruthy();
    expect(screen.getByText("Card was deleted.")).toBeTruthy();
    expect(screen.getByText("Title in the alternative version — Other title")).toBeTruthy();
    fireEvent.click(screen.getByText("Choose alternative"));
    await waitFor(() => expect(applyInPlace).toHaveBeenCalledWith(stored));
    expect(fake.last("resolve_conflict")?.args).toEqual({ id: "c1", alternative: true });
    expect(synchronise).toHaveBeenCalled();
  });
});

describe("the account dialog", () => {
  it("signs out through the frame, and a failure of the profile page says the service is unreachable", async () => {
    const applyProfile = vi.fn();
    fake.answer("account_logout", null).fail("account_open_web", "ACCOUNT_UNAVAILABLE");
    render(
      <ShellContext.Provider value={shell({ applyProfile })}>
        <AccountDialog profile={profile} onClose={() => {}} />
      </ShellContext.Provider>,
    );
    fireEvent.click(screen.getByText("Manage profile"));
    await screen.findByText("Could not reach Pellumbrax. Try again.");
    expect(fake.last("account_open_web")?.args).toMatchObject({ language: "en", profile: true });
    fireEvent.click(screen.getByText("Sign out of Pellumbrax"));
    await waitFor(() => expect(applyProfile).toHaveBeenCalledWith(null));
  });
});

describe("the account avatar", () => {
  it("falls back to the initial when the picture fails, and tries a new address again", () => {
    const view = render(<AccountAvatar name=" ann" avatarUrl="https://a.example/1.png" />);
    const avatar = () => document.querySelector(".account-avatar")!;
    fireEvent.error(avatar().querySelector("img")!);
    expect(avatar().querySelector("img")).toBeNull();
    expect(avatar().textContent).toBe("A");
    view.rerender(<AccountAvatar name=" ann" avatarUrl="https://a.example/2.png" />);
    expect(avatar().querySelector("img")?.getAttribute("src")).toBe("https://a.example/2.png");
  });
});

describe("the chat background section", () => {
  it("offers the file field only while signed in, and refuses a file over the limit without a command", () => {
    const view = render(<ChatBackgroundSection profile={null} />);
    expect(document.querySelector(".chat-background-file")).toBeNull();
    expect(screen.getByText("Upload a background").closest("button")!.disabled).toBe(true);
    view.rerender(<ChatBackgroundSection profile={profile} />);
    expect(screen.getByText("Upload a background").closest("button")!.disabled).toBe(false);
    const field = document.querySelector<HTMLInputElement>(".chat-background-file")!;
    expect(field.type).toBe("file");
    fireEvent.change(field, { target: { files: [new File([new Uint8Array(IMAGE_LIMIT + 1)], "big.png", { type: "image/png" })] } });
    expect(screen.getByRole("alert").textContent).toBe("The image must be 8 MB or smaller.");
    expect(fake.last("upload_chat_background")).toBeUndefined();
  });
});

describe("the share dialog", () => {
  it("creates a view link with the project's scheme; allowing editing afterwards asks for a new link", async () => {
    fake.answer("get_project", stored).answer("project_link_request", { url: "https://example.test/p/CODE", id: "L1" });
    const pollShared = vi.fn();
    render(
      <ShellContext.Provider value={shell({ pollShared })}>
        <ShareDialog projectId="p1" onClose={() => {}} />
      </ShellContext.Provider>,
    );
    fireEvent.click(await screen.findByText("Create link"));
    await screen.findByDisplayValue("https://example.test/p/CODE");
    const request = fake.last("project_link_request")?.args.request as Record<string, unknown>;
    expect(request).toMatchObject({ action: "create", projectId: "p1", canEdit: false });
    expect(request.scheme).toMatchObject({ projectId: "p1", title: "Map" });
    expect(pollShared).toHaveBeenCalled();
    fireEvent.click(screen.getByLabelText("Allow editing"));
    expect(screen.queryByDisplayValue("https://example.test/p/CODE")).toBeNull();
    expect(screen.getByText("Create link")).toBeTruthy();
  });
  it("shows the failure of creating in the dialog", async () => {
    fake.answer("get_project", stored).fail("project_link_request", "SHARE_READ_ONLY");
    render(
      <ShellContext.Provider value={shell()}>
        <ShareDialog projectId="p1" onClose={() => {}} />
      </ShellContext.Provider>,
    );
    fireEvent.click(await screen.findByText("Create link"));
    expect((await screen.findByRole("alert")).textContent).toBe("This project is view only.");
  });
});

describe("the shared-version conflict dialog", () => {
  // The service's "get" answer is a shared document: it need not carry the link's id.
  const sharedDoc = { projectId: "p1", version: 4, access: "owner", scheme: { ...stored.project, cards: [{ id: "root", title: "R", body: "Their body" }] } };
  it.each([
    ["Publish my version", "local"],
    ["Use shared version", "shared"],
  ])("%s works on the conflicting link's id", async (button, mode) => {
    const onResolved = vi.fn();
    fake.answer("project_link_request", (call) => {
      const request = call.args.request as { action: string; scheme?: unknown };
      return request.action === "update" ? { ...sharedDoc, version: 5, scheme: request.scheme } : sharedDoc;
    });
    fake.answer("get_project", stored);
    fake.answer("apply_link_project", stored);
    const link = { id: "11111111-2222-4333-8444-555555555555", projectId: "p1", version: 4, access: "owner" as const };
    render(
      <ShellContext.Provider value={shell()}>
        <SharedConflictDialog link={link} owner={`u-${mode}`} ownerNow={() => `u-${mode}`} openId={() => null} onResolved={onResolved} onClose={vi.fn()} />
      </ShellContext.Provider>,
    );
    fireEvent.click(screen.getByText(button));
    await waitFor(() => expect(onResolved).toHaveBeenCalled());
    const requests = fake.callsOf("project_link_request").map((c) => c.args.request as { action: string; id?: string });
    expect(requests.map((r) => [r.action, r.id])).toEqual(mode === "local" ? [["get", link.id], ["update", link.id]] : [["get", link.id]]);
    expect(readBaseline(`u-${mode}`, link.id)?.version).toBe(mode === "local" ? 5 : 4);
  });
});
