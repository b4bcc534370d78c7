// For tests that draw the map canvas in jsdom: a canvas element with a size (the document lays
// nothing out), no drawing surface, size observers that never report, and a small map of three
// cards in a chain.
import type { StoredProject } from "../../api";

export function sizeTheCanvas(width = 1200, height = 800): void {
  globalThis.ResizeObserver ??= class {
    observe() {}
    disconnect() {}
  } as unknown as typeof ResizeObserver;
  for (const [key, value] of [["clientWidth", width], ["clientHeight", height]] as const)
    Object.defineProperty(HTMLElement.prototype, key, { configurable: true, get() { return (this as HTMLElement).classList.contains("map-canvas") ? value : 0; } });
  HTMLCanvasElement.prototype.getContext = (() => null) as unknown as HTMLCanvasElement["getContext"];
}

// The project "m": root → Alpha → Beta, optionally each with a stored position 600 apart.
export const threeCardMap = (route: string[], positioned = false): StoredProject =>
  ({
    project: {
      schemaVersion: 1,
      projectId: "m",
      title: "Map m",
      rootCardId: "root",
      cards: [
        { id: "root", title: "Root", body: "The root.", children: ["a"], sources: [] },
        { id: "a", title: "Alpha", body: "Alpha body.", children: ["b"], sources: [] },
        { id: "b", title: "Beta", body: "Beta body.", sources: [] },
      ].map((c, i) => (positioned ? { ...c, position: { x: 600 * i, y: 0 } } : c)),
    },
    route,
    stale: [],
    folders: [],
  }) as unknown as StoredProject;
