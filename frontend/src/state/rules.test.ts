import { describe, expect, it } from "vitest";
import type { Project, ProjectSummary } from "../api";
import { filterLibrary, isBlankCanvas, isLinkProject, isPlaceholderMap, shownCardCount } from "./mapTests";
import { normaliseRoute, routeTo } from "./route";
import { drawerWidth, storedSidebarWidth } from "./sidebar";
import { effectiveTheme, themeChoiceOf, windowThemeOf } from "./theme";

describe("the sidebar width", () => {
  it.each([
    [null, 237],
    ["", 237],
    ["abc", 237],
    ["0", 237],
    ["-5", 237],
    ["Infinity", 237],
    ["1000", 420],
    ["199.6", 200],
    ["300.4", 300],
    ["100", 200],
  ])("stored %s gives %i px", (stored, width) => {
    expect(storedSidebarWidth(stored)).toBe(width);
  });

  it("gives the drawer at most 278 px or 87 % of the window", () => {
    expect(drawerWidth(800)).toBe(278);
    expect(drawerWidth(300)).toBeCloseTo(261);
  });
});

describe("the reading trail", () => {
  const cards = new Set(Array.from({ length: 120 }, (_, i) => `c${i}`).concat(["a", "b", "c", "root"]));
  const isCard = (id: string) => cards.has(id);

  it("cuts back to an id that repeats", () => {
    expect(normaliseRoute(["a", "b", "c", "b"], isCard, "root")).toEqual(["a", "b"]);
  });

  it("keeps the first and the last 79 of a long trail", () => {
    const long = Array.from({ length: 100 }, (_, i) => `c${i}`);
    const kept = normaliseRoute(long, isCard, "root");
    expect(kept).toHaveLength(80);
    expect(kept[0]).toBe("c0");
    expect(kept[1]).toBe("c21");
    expect(kept[79]).toBe("c99");
  });

  it("keeps only the leading run of cards, else the root alone", () => {
    expect(normaliseRoute(["gone", "a"], isCard, "root")).toEqual(["root"]);
    expect(normaliseRoute(["a", "gone", "b"], isCard, "root")).toEqual(["a"]);
    expect(normaliseRoute([], isCard, "root")).toEqual(["root"]);
  });

  it("goes forward to a new card and back to one on the trail", () => {
    expect(routeTo(["root", "a"], "b", isCard, "root")).toEqual(["root", "a", "b"]);
    expect(routeTo(["root", "a", "b"], "a", isCard, "root")).toEqual(["root", "a"]);
  });
});

describe("themes", () => {
  it("reads a stored choice, anything else is the system's", () => {
    expect(themeChoiceOf("ocean")).toBe("ocean");
    expect(themeChoiceOf("system")).toBe("system");
    expect(themeChoiceOf("sepia")).toBe("system");
    expect(themeChoiceOf(null)).toBe("system");
  });

  it("follows the desktop for the system choice", () => {
    expect(effectiveTheme("system", true)).toBe("dark");
    expect(effectiveTheme("system", false)).toBe("light");
    expect(effectiveTheme("amber", false)).toBe("amber");
  });

  it("sets the window light only for light, dark for the coloured themes", () => {
    expect(windowThemeOf("system")).toBeNull();
    expect(windowThemeOf("light")).toBe("light");
    for (const t of ["dark", "purple", "ocean", "forest", "amber"] as const) expect(windowThemeOf(t)).toBe("dark");
  });
});

function project(cards: Partial<Project["cards"][number]>[], rootCardId = "root"): Project {
  return {
    schemaVersion: 1,
    projectId: "p",
    title: "P",
    rootCardId,
    cards: cards.map((c) => ({ id: "x", title: "", body: "", sources: [], ...c })),
  } as Project;
}

describe("map tests", () => {
  it("knows a placeholder map by its root body and question cards only", () => {
    const placeholder = project([
      { id: "root", body: "Start research to build the project map." },
      { id: "q", origin: { parentId: "root", selection: "s", question: "?" } },
    ]);
    expect(isPlaceholderMap(placeholder)).toBe(true);
    expect(shownCardCount(placeholder)).toBe(0);
    const grown = project([{ id: "root", body: "Start research to build the project map." }, { id: "c" }]);
    expect(isPlaceholderMap(grown)).toBe(false);
    expect(shownCardCount(grown)).toBe(2);
  });

  it("knows a blank canvas: one positioned, unedited, empty root", () => {
    expect(isBlankCanvas(project([{ id: "root", position: { x: 0, y: 0 } }]))).toBe(true);
    expect(isBlankCanvas(project([{ id: "root" }]))).toBe(false);
    expect(isBlankCanvas(project([{ id: "root", position: { x: 0, y: 0 }, edited: true }]))).toBe(false);
  });

  it("knows link projects by their lower-case UUID", () => {
    expect(isLinkProject("link-123e4567-e89b-42d3-a456-426614174000")).toBe(true);
    expect(isLinkProject("link-123E4567-e89b-42d3-a456-426614174000")).toBe(false);
    expect(isLinkProject("123e4567-e89b-42d3-a456-426614174000")).toBe(false);
  });

  it("lists projects with cards, a conversation or a known share", () => {
    const entry = (id: string, cardCount: number, access: ProjectSummary["access"] = "owner"): ProjectSummary => ({
      id,
      title: id,
      cardCount,
      hasRepository: false,
      access,
    });
    const link = "link-123e4567-e89b-42d3-a456-426614174000";
    const list = [entry("full", 3), entry("empty", 0), entry("talked", 0), entry(link, 5, "view")];
    expect(filterLibrary(list).map((e) => e.id)).toEqual(["full"]);
    const known = { sharedIds: new Set([link]), hasConversation: (id: string) => id === "talked" };
    expect(filterLibrary(list, known).map((e) => e.id)).toEqual(["full", "talked", link]);
  });
});
