// Layout of a generated 3,000-card map against d3-hierarchy's tidy tree of the same tree, in one
// run; the placement with routing (resolution, re-linking and every path) beside it. After the
// table the run prints the ratio of the medians, measured by turns so both see the same load;
// the layout alone must stay within 1.5 times the tidy tree.
// Run: npx vitest bench --run
import { hierarchy, tree } from "d3-hierarchy";
import { bench, describe } from "vitest";
import { mapGraph } from "../src/state/mapGraph";
import { generatedMap } from "../src/state/layout/generate";
import { estimateCardSize, layoutMap, relinkMovedConnections, resolvePositions } from "../src/state/layout/layout";
import { mapPaths, relatedPairs } from "../src/state/layout/routing";

const project = generatedMap(3000);
const graph = mapGraph(project);
const heights = new Map(project.cards.map((c) => [c.id, estimateCardSize(c).height]));
const parents = new Map(project.cards.filter((c) => c.origin).map((c) => [c.id, c.origin!.parentId]));
const related = relatedPairs(project, graph);

// The same tree as the layout builds: every card under the first parent that reaches it.
type Node = { id: string; children: Node[] };
function treeOf(): Node {
  const seen = new Set<string>(["root"]);
  const top: Node = { id: "root", children: [] };
  const queue = [top];
  for (let i = 0; i < queue.length; i++)
    for (const k of graph.edges.get(queue[i].id) ?? []) {
      if (seen.has(k)) continue;
      seen.add(k);
      const n = { id: k, children: [] };
      queue[i].children.push(n);
      queue.push(n);
    }
  return top;
}


// From the project, as the layout starts: the tree, then the tidy layout.
const tidy = () => tree<Node>().nodeSize([544, 174])(hierarchy(treeOf()));
const layout = () => layoutMap(project, graph, heights, 4);
const routed = () => {
  const laid = layoutMap(project, graph, heights, 4);
  const final = resolvePositions(laid.positions, heights, new Map(), parents, new Map());
  const connections = relinkMovedConnections(laid.connections, laid.positions, final, heights);
  mapPaths(project.cards, connections, related, final, heights, heights);
};

// Median milliseconds of each function, run in turns.
function medians(fns: (() => unknown)[], rounds: number): number[] {
  const times = fns.map(() => [] as number[]);
  for (let r = 0; r < rounds; r++)
    fns.forEach((f, i) => {
      const t = performance.now();
      f();
      times[i].push(performance.now() - t);
    });
  return times.map((t) => t.sort((a, b) => a - b)[Math.floor(t.length / 2)]);
}

describe("layout of 3,000 cards", () => {
  bench("d3-hierarchy tree()", tidy);
  bench("layoutMap (preset 4)", layout);
  // Hooks do not run in bench mode; the last benchmark's teardown prints the ratios.
  bench("layoutMap + resolvePositions + routing (preset 4)", routed, {
    teardown: (_task, mode) => {
      if (mode !== "run") return;
      medians([tidy, layout], 100);
      const [base, ours] = medians([tidy, layout], 400);
      const [withRouting] = medians([routed], 10);
      const ms = (v: number) => `${v.toFixed(3)} ms`;
      console.log(`layoutMap (preset 4) / d3-hierarchy tree() = ${(ours / base).toFixed(3)} (medians ${ms(ours)} / ${ms(base)}; at most 1.5)`);
      console.log(`layoutMap + resolvePositions + routing (preset 4): median ${ms(withRouting)} = ${(withRouting / base).toFixed(1)} × d3-hierarchy tree()`);
    },
  });
});
