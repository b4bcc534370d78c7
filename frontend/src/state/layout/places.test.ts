import { describe, expect, it } from "vitest";
import { mapGraph } from "../mapGraph";
import { generatedMap } from "./generate";
import { estimateCardSize, layoutMap, relinkMovedConnections, resolvePositions, type Point } from "./layout";
import { mapPaths, relatedPairs } from "./routing";

const map = generatedMap(300, 5);
const graph = mapGraph(map);
const heights = new Map(map.cards.map((c) => [c.id, estimateCardSize(c).height]));
const placesOf = (which: string) => {
  const laid = layoutMap(map, graph, heights, 4);
  return which === "layout" ? laid.positions : resolvePositions(laid.positions, heights, new Map(), new Map(), new Map());
};

describe("the places of a layout and of a resolution", () => {
  it.each(["layout", "resolution"])("%s: read and changed as a Map of the same entries", (which) => {
    const places = placesOf(which);
    const copy = new Map([...places]);
    expect(places).toBeInstanceOf(Map);
    expect(copy.size).toBe(map.cards.length);
    const read = (m: Map<string, Point>) => {
      const visited: [string, Point][] = [];
      m.forEach((p, id, self) => {
        expect(self).toBe(m);
        visited.push([id, p]);
      });
      const found = ["root", "c7", "c299", "nowhere"].map((id) => [m.has(id), m.get(id)]);
      return { size: m.size, entries: [...m.entries()], keys: [...m.keys()], values: [...m.values()], visited, found };
    };
    const want = read(copy);
    expect(read(places)).toEqual(want);
    // The same points, not copies of them.
    expect(places.get("c7")).toBe(copy.get("c7"));
    // Still found after another map was laid out.
    const other = generatedMap(40, 2);
    layoutMap(other, mapGraph(other), new Map(), 4);
    expect(read(places)).toEqual(want);
    for (const m of [places, copy]) {
      m.delete("c7");
      m.set("new", { x: 1, y: 2 });
      m.set("root", { x: 5, y: 5 });
    }
    expect(read(places)).toEqual(read(copy));
    places.clear();
    expect([places.size, [...places]]).toEqual([0, []]);
  });

  it("a changed map of places is routed as a plain map of the same places", () => {
    const places = placesOf("resolution");
    const laid = layoutMap(map, graph, heights, 4);
    const route = (final: Map<string, Point>) =>
      JSON.stringify(mapPaths(map.cards, relinkMovedConnections(laid.connections, laid.positions, final, heights), relatedPairs(map, graph), final, heights, heights));
    places.set("c3", { x: -4000, y: 900 });
    const plain = new Map([...places]);
    expect(route(places)).toBe(route(plain));
  });
});

describe("routed lines", () => {
  it("read their points as kept, with the bounds of them all, and are written out as plain paths", () => {
    const laid = layoutMap(map, graph, heights, 4);
    const { connectionPaths } = mapPaths(map.cards, laid.connections, [], laid.positions, heights, heights);
    expect(connectionPaths.length).toBe(laid.connections.length);
    for (const path of connectionPaths) {
      expect(path.points).toBe(path.points);
      expect(path.points.length).toBeGreaterThan(1);
      // The bounds are those of all the points.
      const xs = path.points.map((p) => p.x);
      const ys = path.points.map((p) => p.y);
      expect(path.bounds).toEqual({ x0: Math.min(...xs), y0: Math.min(...ys), x1: Math.max(...xs), y1: Math.max(...ys) });
      expect(Object.keys(JSON.parse(JSON.stringify(path)))).toEqual(["connection", "points", "bounds"]);
      expect(JSON.stringify(path)).toBe(JSON.stringify({ connection: path.connection, points: path.points, bounds: path.bounds }));
    }
    const replaced = [{ x: 1, y: 2 }];
    connectionPaths[0].points = replaced;
    expect(connectionPaths[0].points).toBe(replaced);
  });
});
