// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ChatBackground, Profile, Project } from "../../api";
import { initialOf } from "./AccountAvatar";
import {
  backgroundState,
  CHAT_BACKGROUND_KEY,
  choosePreset,
  effectiveRecord,
  IMAGE_LIMIT,
  saveFailureText,
  storedChoiceOf,
  updateBackground,
  uploadImage,
  viewOf,
} from "./background";
import { readBaseline, writeBaseline } from "./baselines";
import { canonicalJson, digestOf, mergeScheme, schemeOf } from "./scheme";

const record = (preset: string, revision: number, imageId: string | null = null): ChatBackground => ({ preset, revision, imageId });
const ann = (chatBackground: ChatBackground | null = null): Profile => ({ id: "u1", name: "Ann", email: "ann@example.com", chatBackground });

beforeEach(() => {
  localStorage.clear();
  updateBackground(() => ({ storedChoice: "default", saved: null, loaded: null, retry: 0, saving: false, error: null }));
});

describe("the chat background", () => {
  it("reads any stored value but the four presets as the default", () => {
    expect(["grid", "aurora", "orbits", "default"].map(storedChoiceOf)).toEqual(["grid", "aurora", "orbits", "default"]);
    expect([null, "custom", "Aurora", ""].map(storedChoiceOf)).toEqual(["default", "default", "default", "default"]);
  });
  it("shows a saved answer at once and lets the profile take over from the same revision", () => {
    const saved = { owner: "u1", record: record("grid", 4) };
    expect(effectiveRecord(saved, ann(record("aurora", 3)))?.preset).toBe("grid");
    expect(effectiveRecord(saved, ann(record("grid", 4)))?.preset).toBe("grid");
    expect(effectiveRecord(saved, ann(record("aurora", 2)))?.preset).toBe("grid");
    expect(effectiveRecord(saved, { ...ann(record("aurora", 2)), id: "u2" })?.preset).toBe("aurora");
  });
  it("signed out, choosing aurora stores it; custom is ignored", async () => {
    const save = vi.fn();
    await choosePreset("aurora", null, save);
    expect(localStorage.getItem(CHAT_BACKGROUND_KEY)).toBe("aurora");
    await choosePreset("custom", null, save);
    expect(viewOf(backgroundState(), null).preset).toBe("aurora");
    expect(save).not.toHaveBeenCalled();
  });
  it("signed in, a preset is saved at the service and its failure named by its code", async () => {
    const save = vi.fn().mockRejectedValueOnce("BACKGROUND_INVALID_IMAGE").mockResolvedValueOnce(record("orbits", 5));
    await choosePreset("orbits", ann(), save);
    expect(viewOf(backgroundState(), ann()).error).toBe("chatBackgroundInvalidImage");
    expect(viewOf(backgroundState(), null).error).toBeNull();
    await choosePreset("orbits", ann(), save);
    expect(viewOf(backgroundState(), ann()).preset).toBe("orbits");
    expect(saveFailureText("network down")).toBe("chatBackgroundSaveFailed");
    expect(saveFailureText("HTTP 413 BACKGROUND_TOO_LARGE")).toBe("chatBackgroundTooLarge");
  });
  it("sends a file of exactly 8 MB and refuses one byte more without a command", async () => {
    const upload = vi.fn().mockResolvedValue(record("custom", 1, "img"));
    const file = (size: number) => ({ size, arrayBuffer: async () => new ArrayBuffer(4) });
    await uploadImage(file(IMAGE_LIMIT + 1), ann(), upload);
    expect(upload).not.toHaveBeenCalled();
    expect(viewOf(backgroundState(), ann()).error).toBe("chatBackgroundTooLarge");
    await uploadImage(file(IMAGE_LIMIT), ann(), upload);
    expect(upload).toHaveBeenCalledTimes(1);
    const view = viewOf(backgroundState(), ann());
    expect([view.preset, view.imageId, view.hasCustom, view.error]).toEqual(["custom", "img", true, null]);
  });
  it("shows the first whole character of a name, upper-cased", () => {
    expect(initialOf("  ann")).toBe("A");
    expect(initialOf("𝒜lice")).toBe("𝒜");
  });
});

const project: Project = {
  schemaVersion: 1,
  projectId: "p1",
  title: "T",
  rootCardId: "root",
  topic: "local topic",
  cards: [
    { id: "root", title: "R", body: "b", children: ["a"], sources: [{ path: "x" } as never], editorialNote: "mine", relations: [] },
    { id: "a", title: "A", body: "a", sources: [], origin: { parentId: "root", selection: "s", question: "q" }, dependsOn: ["root"], dependencyHashes: { root: "h", gone: "g" } },
    { id: "local-only", title: "L", body: "l", sources: [] },
  ],
};

describe("sharing", () => {
  it("shares neither the topic nor a card's sources and marks", () => {
    const scheme = schemeOf(project);
    expect(JSON.stringify(scheme)).not.toMatch(/topic|sources|editorialNote|origin|dependencyHashes|relations/);
    expect(scheme.cards[1]).toMatchObject({ dependsOn: ["root"] });
  });
  it("digests the same scheme the same whatever the key order", async () => {
    expect(canonicalJson({ b: 1, a: [{ d: undefined, c: "x" }] })).toBe('{"a":[{"c":"x"}],"b":1}');
    const reverse = (v: unknown): unknown =>
      Array.isArray(v) ? v.map(reverse) : v && typeof v === "object" ? Object.fromEntries(Object.entries(v).reverse().map(([k, x]) => [k, reverse(x)])) : v;
    const reordered = reverse(schemeOf(project)) as ReturnType<typeof schemeOf>;
    expect(Object.keys(reordered)[0]).toBe("cards");
    expect(await digestOf(reordered)).toBe(await digestOf(schemeOf(project)));
    expect(await digestOf(schemeOf({ ...project, title: "U" }))).not.toBe(await digestOf(schemeOf(project)));
  });
  it("keeps the local topic, sources and marks of the cards that remain", () => {
    const received = schemeOf({ ...project, cards: project.cards.slice(0, 2).map((c) => ({ ...c, body: `${c.body}!` })) });
    const merged = mergeScheme(received, "link-1", project);
    expect(merged.projectId).toBe("link-1");
    expect(merged.topic).toBe("local topic");
    expect(merged.cards.map((c) => c.id)).toEqual(["root", "a"]);
    expect(merged.cards[0]).toMatchObject({ body: "b!", editorialNote: "mine", sources: [{ path: "x" }] });
    expect(merged.cards[1].origin?.parentId).toBe("root");
    expect(merged.cards[1].dependencyHashes).toEqual({ root: "h" });
    expect(mergeScheme(received, "link-1", null).topic).toBeUndefined();
  });
  it("keeps baselines per account and link, and reads a broken one as none", () => {
    writeBaseline("u1", "L", { version: 3, hash: "h" });
    expect(readBaseline("u1", "L")).toEqual({ version: 3, hash: "h" });
    expect(localStorage.getItem("pellumbrax.link-baseline.u1.L")).toBe('{"version":3,"hash":"h"}');
    expect(readBaseline("u2", "L")).toBeNull();
    localStorage.setItem("pellumbrax.link-baseline.u1.M", "{broken");
    expect(readBaseline("u1", "M")).toBeNull();
  });
});
