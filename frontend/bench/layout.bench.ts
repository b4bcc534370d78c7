// Layout of a generated 3,000-card map against d3-hierarchy's tidy tree of the same tree, in one
// run; the placement with routing (resolution, re-linking and every path) beside it, and the
// growth of the placement from 750 to 6,000 cards. After the
// table the run prints the ratio of the medians, measured in turns so both see the same load;
// the layout alone must stay within 1.5 times the tidy tree. The canvas lays the same cards out
// again whenever a height or the preset changes, and the layout keeps the cards' numbering
// while their ids stay the same; the layout that numbers them afresh (the first after the ids
// changed) is reported beside.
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
// The bench map right after a map of other ids (as after a card is added): numbered afresh.
const single = generatedMap(1);
const singleGraph = mapGraph(single);
const afresh = () => {
  layoutMap(single, singleGraph, new Map(), 4);
  return layoutMap(project, graph, heights, 4);
};
// The canvas's placement of a map: layout, resolution of places, re-linking and every path.
function placement(p: typeof project) {
  const g = mapGraph(p);
  const hs = new Map(p.cards.map((c) => [c.id, estimateCardSize(c).height]));
  const qs = new Map(p.cards.filter((c) => c.origin).map((c) => [c.id, c.origin!.parentId]));
  const pairs = relatedPairs(p, g);
  return () => {
    const laid = layoutMap(p, g, hs, 4);
    const final = resolvePositions(laid.positions, hs, new Map(), qs, new Map());
    const connections = relinkMovedConnections(laid.connections, laid.positions, final, hs);
    mapPaths(p.cards, connections, pairs, final, hs, hs);
  };
}
const routed = placement(project);
// The growth of the placement with the size of the map: linear growth doubles the time with
// every doubling of the cards.
const SIZES = [750, 1500, 3000, 6000];
const growth = SIZES.map((n) => placement(generatedMap(n)));

// Milliseconds of each function, run in turns: the order flips every round, so neither always
// follows the other.
function timings(fns: (() => unknown)[], rounds: number): number[][] {
  const times = fns.map(() => [] as number[]);
  for (let r = 0; r < rounds; r++)
    for (let j = 0; j < fns.length; j++) {
      const i = r % 2 === 0 ? j : fns.length - 1 - j;
      const t = performance.now();
      fns[i]();
      times[i].push(performance.now() - t);
    }
  return times;
}
const median = (t: readonly number[]) => [...t].sort((a, b) => a - b)[Math.floor(t.length / 2)];

describe("layout of 3,000 cards", () => {
  bench("d3-hierarchy tree()", tidy);
  bench("layoutMap (preset 4)", layout);
  // Hooks do not run in bench mode; the last benchmark's teardown prints the ratios.
  bench("layoutMap + resolvePositions + routing (preset 4)", routed, {
    teardown: (_task, mode) => {
      if (mode !== "run") return;
      const ms = (v: number) => `${v.toFixed(3)} ms`;
      timings([tidy, layout], 200);
      // 1,000 rounds in five blocks; the spread of the blocks' ratios shows how steady the
      // figure is.
      const [base, ours] = timings([tidy, layout], 1000);
      const blocks = [0, 1, 2, 3, 4].map((b) => median(ours.slice(b * 200, b * 200 + 200)) / median(base.slice(b * 200, b * 200 + 200)));
      const ratio = median(ours) / median(base);
      console.log(
        `layoutMap (preset 4) / d3-hierarchy tree() = ${ratio.toFixed(3)} (medians ${ms(median(ours))} / ${ms(median(base))}; blocks ${Math.min(...blocks).toFixed(3)}–${Math.max(...blocks).toFixed(3)}; at most 1.5)`,
      );
      timings([tidy, afresh], 100);
      const [base2, renumbered] = timings([tidy, afresh], 400);
      console.log(`layoutMap right after a map of other ids (preset 4): median ${ms(median(renumbered))} = ${(median(renumbered) / median(base2)).toFixed(3)} × d3-hierarchy tree()`);
      timings([tidy, routed], 20);
      const [base3, withRouting] = timings([tidy, routed], 100);
      console.log(`layoutMap + resolvePositions + routing (preset 4): median ${ms(median(withRouting))} = ${(median(withRouting) / median(base3)).toFixed(1)} × d3-hierarchy tree() (at most 10)`);
      timings(growth, 5);
      const grown = timings(growth, 40).map(median);
      console.log("placement (layout + resolution + routing, preset 4) by map size:");
      console.log("  cards   median      × previous");
      SIZES.forEach((n, i) =>
        console.log(`  ${String(n).padStart(5)}   ${ms(grown[i]).padStart(10)}   ${i === 0 ? "" : (grown[i] / grown[i - 1]).toFixed(2)}`),
      );
      // The figure the growth is judged by: 6,000 against 1,500 cards in alternated rounds, the
      // median of the rounds' ratios. A round runs the two sizes ten times each, in turns (the
      // order flips every time), and its ratio is that of their total times: a change of the
      // machine's load falls on both sizes of a round, and each size pays for the collections its
      // own allocations bring about, rather than the one that happened to be running. Rounds
      // differ by a fifth and more on a busy machine, so the median is taken of many.
      const pair = [growth[1], growth[3]];
      timings(pair, 10);
      const ratios: number[] = [];
      for (let r = 0; r < 41; r++) {
        const [small, large] = timings(pair, 10).map((t) => t.reduce((a, b) => a + b, 0));
        ratios.push(large / small);
      }
      console.log(
        `placement of 6,000 cards / 1,500 cards = ${median(ratios).toFixed(2)} (median of ${ratios.length} alternated rounds of 10 each; ${Math.min(...ratios).toFixed(2)}–${Math.max(...ratios).toFixed(2)}; linear 4; at most 4.5)`,
      );
    },
  });
});
