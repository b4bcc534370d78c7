// Markdown to a syntax tree: plain CommonMark for card mode, GitHub-flavoured for chat mode.
// Raw HTML never survives the tree: its nodes are dropped before anything is drawn.

import { fromMarkdown } from "mdast-util-from-markdown";
import { gfmFromMarkdown } from "mdast-util-gfm";
import { gfm } from "micromark-extension-gfm";
import type { Nodes, Parents, Root } from "mdast";

function dropHtml(node: Nodes): void {
  if (!("children" in node)) return;
  const parent = node as Parents;
  parent.children = parent.children.filter((child) => child.type !== "html") as Parents["children"];
  for (const child of parent.children) dropHtml(child);
}

export function parseMarkdown(value: string, chat: boolean): Root {
  const tree = chat
    ? fromMarkdown(value, { extensions: [gfm()], mdastExtensions: [gfmFromMarkdown()] })
    : fromMarkdown(value);
  dropHtml(tree);
  return tree;
}
