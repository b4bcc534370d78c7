// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { Project, StoredProject } from "../../api";
import { writeBaseline } from "./baselines";
import { digestOf, schemeOf } from "./scheme";
import { keepInStep, type SharedLink } from "./sharing";

const project = (body: string, projectId = "p1"): Project => ({
  schemaVersion: 1,
  projectId,
  title: "T",
  rootCardId: "root",
  topic: "mine",
  cards: [{ id: "root", title: "R", body, sources: [] }],
});
const stored = (p: Project, access?: StoredProject["access"]): StoredProject => ({ project: p, route: [], stale: [], access } as unknown as StoredProject);
const link = (version: number, access: SharedLink["access"] = "owner", scheme?: Project): SharedLink => ({
  id: "L",
  projectId: "p1",
  version,
  access,
  ...(scheme ? { scheme: schemeOf(scheme) } : {}),
});
let n = 0;

function fake(shared: Project, version: number) {
  return {
    link: vi.fn(async (r: Record<string, unknown>) =>
      r.action === "update" ? { id: "L", projectId: "p1", version: version + 1, access: "owner", scheme: r.scheme } : { id: "L", projectId: "p1", version, access: "edit", scheme: schemeOf(shared) },
    ),
    applyLinkProject: vi.fn(async (p: Project) => stored(p)),
  };
}

beforeEach(() => {
  localStorage.clear();
  n++;
});

describe("keeping a shared project in step", () => {
  it("sends nothing when the copy matches its baseline and nothing moved", async () => {
    const owner = `o${n}`;
    const local = project("a");
    writeBaseline(owner, "L", { version: 3, hash: await digestOf(schemeOf(local)) });
    const c = fake(local, 3);
    expect(await keepInStep(owner, link(3), stored(local), () => true, null, c)).toBeNull();
    expect(c.link).not.toHaveBeenCalled();
    expect(c.applyLinkProject).not.toHaveBeenCalled();
  });
  it("publishes an owner's edit with the last known version", async () => {
    const owner = `o${n}`;
    writeBaseline(owner, "L", { version: 3, hash: await digestOf(schemeOf(project("a"))) });
    const c = fake(project("a"), 3);
    await keepInStep(owner, link(3), stored(project("edited")), () => true, null, c);
    expect(c.link).toHaveBeenCalledWith(expect.objectContaining({ action: "update", id: "L", version: 3 }));
  });
  it("reports a conflict when the service moved and both sides differ", async () => {
    const owner = `o${n}`;
    writeBaseline(owner, "L", { version: 3, hash: await digestOf(schemeOf(project("a"))) });
    const c = fake(project("theirs"), 4);
    await expect(keepInStep(owner, link(4, "edit", project("theirs")), stored(project("mine"), "edit"), () => true, null, c)).rejects.toBe("SHARE_VERSION_CONFLICT");
    expect(c.link).not.toHaveBeenCalled();
  });
  it("a viewer never publishes and takes the service's version, keeping its topic", async () => {
    const owner = `o${n}`;
    writeBaseline(owner, "L", { version: 3, hash: await digestOf(schemeOf(project("a"))) });
    const c = fake(project("theirs"), 4);
    const applied = await keepInStep(owner, link(4, "view", project("theirs")), stored(project("mine"), "view"), () => true, null, c);
    expect(c.link).not.toHaveBeenCalled();
    expect(applied?.project.cards[0].body).toBe("theirs");
    expect(applied?.project.topic).toBe("mine");
  });
  it("stops with nothing once the poll is no longer valid", async () => {
    const c = fake(project("theirs"), 4);
    expect(await keepInStep(`o${n}`, link(4, "view"), null, () => false, null, c)).toBeNull();
    expect(c.link).not.toHaveBeenCalled();
  });
  it("stores a first copy of a project shared with this account", async () => {
    const c = fake(project("theirs"), 2);
    const applied = await keepInStep(`o${n}`, link(2, "edit"), null, () => true, null, c);
    expect(c.link).toHaveBeenCalledWith({ action: "get", id: "L" });
    expect(c.applyLinkProject).toHaveBeenCalledWith(expect.objectContaining({ projectId: "p1" }), "edit", null);
    expect(applied?.project.cards[0].body).toBe("theirs");
  });
});
