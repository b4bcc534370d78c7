import { describe, expect, it } from "vitest";
import { RECENT_CARDS, RecentCards } from "./recentCards";

describe("the recently active cards", () => {
  it("keeps each card once, newest first, at most twelve a project", () => {
    const recent = new RecentCards();
    for (let i = 0; i < 14; i++) recent.remember("p", `c${i}`);
    recent.remember("p", "c5");
    const list = recent.of("p");
    expect(list).toHaveLength(RECENT_CARDS);
    expect(list.slice(0, 3)).toEqual(["c5", "c13", "c12"]);
    expect(list.filter((id) => id === "c5")).toHaveLength(1);
    expect(list).not.toContain("c1");
  });

  it("forgets the project least recently used beyond twelve projects", () => {
    const recent = new RecentCards();
    for (let i = 0; i < RECENT_CARDS; i++) recent.remember(`p${i}`, "root");
    // Using the oldest again keeps it; the next oldest goes when a thirteenth comes.
    recent.remember("p0", "next");
    recent.remember("new", "root");
    expect(recent.of("p0")).toEqual(["next", "root"]);
    expect(recent.of("p1")).toEqual([]);
    expect(recent.of("new")).toEqual(["root"]);
  });
});
