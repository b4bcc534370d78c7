// A generated study map of any size for tests, benchmarks and the window's pictures: a tree
// with sequences, explanation cards and body links, from a fixed seed.

import type { Card, Project } from "../../api";

export function generatedMap(count: number, seed = 7): Project {
  let state = seed >>> 0;
  const random = () => {
    state = (state * 1664525 + 1013904223) >>> 0;
    return state / 2 ** 32;
  };
  const cards: Card[] = [{ id: "root", title: "Overview", body: "The whole map.", sources: [], children: [] }];
  const words = ["Orders", "Storage", "Routing", "Payments", "Users", "Search", "Reports", "Queues", "Cache", "Parser"];
  for (let i = 1; i < count; i++) {
    // Early cards get most children, so the tree is several levels deep and wide at the top.
    const parent = cards[Math.floor(random() ** 2 * cards.length)];
    const id = `c${i}`;
    const question = i > 10 && random() < 0.06;
    const lines = 1 + Math.floor(random() * 4);
    const body = Array.from({ length: lines }, (_, j) => `${words[(i + j) % words.length]} step ${i}.${j} ${"detail ".repeat(Math.floor(random() * 12))}`).join("\n");
    const card: Card = {
      id,
      title: `${words[i % words.length]} ${i}`,
      body,
      sources: [],
      ...(question ? { origin: { parentId: parent.id, selection: random() < 0.5 ? "step" : "", question: "Why?" } } : {}),
    };
    cards.push(card);
    if (!question) {
      (parent.children ??= []).push(id);
      if (random() < 0.3) (parent.sequence ??= []).push(id);
    }
  }
  // A few body links that are not tree lines.
  for (let i = 0; i < count / 20; i++) {
    const a = cards[Math.floor(random() * cards.length)];
    const b = cards[Math.floor(random() * cards.length)];
    if (a.children && a !== b) a.body += `\nSee [${b.title}](card:${b.id}).`;
  }
  return { schemaVersion: 1, projectId: `generated-${count}`, title: `Generated map of ${count}`, rootCardId: "root", cards };
}
