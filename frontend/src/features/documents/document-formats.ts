// The document bodies built from a selection of cards: Markdown, a Mermaid flowchart and a text
// tree, with the relations between the chosen cards, and the whole file text of each format.

import { fromMarkdown } from "mdast-util-from-markdown";
import type { Link, Nodes } from "mdast";
import type { Card, Project, RelationDirection, RelationKind } from "../../api/types";
import { stepLabel } from "../../state/mapGraph";

export { stepLabel };

export type DocumentFormat = "markdown" | "pdf" | "mermaid" | "text";
export type BodyKind = "markdown" | "mermaid" | "text";

export const FORMATS: readonly DocumentFormat[] = ["markdown", "pdf", "mermaid", "text"];
export const EXTENSIONS: Record<DocumentFormat, string> = { markdown: "md", pdf: "pdf", mermaid: "mmd", text: "txt" };
export const bodyKind = (format: DocumentFormat): BodyKind => (format === "pdf" ? "markdown" : format);

const CARD_LINK = /^card:([A-Za-z0-9_.-]+)$/;

function links(body: string): Link[] {
  const found: Link[] = [];
  const walk = (node: Nodes) => {
    if (node.type === "link") found.push(node);
    if ("children" in node) for (const child of node.children) walk(child as Nodes);
  };
  walk(fromMarkdown(body));
  return found;
}

// The ids of the cards a body links to, in order, each once.
export function linkedCards(body: string): string[] {
  const ids: string[] = [];
  for (const link of links(body)) {
    const id = CARD_LINK.exec(link.url)?.[1];
    if (id && !ids.includes(id)) ids.push(id);
  }
  return ids;
}

// The body with every card link replaced by its link text as written; a link without text stays.
export function cardText(body: string): string {
  let out = "";
  let at = 0;
  for (const link of links(body)) {
    if (!CARD_LINK.test(link.url)) continue;
    const start = link.position?.start.offset;
    const end = link.position?.end.offset;
    const first = link.children[0]?.position?.start.offset;
    const last = link.children[link.children.length - 1]?.position?.end.offset;
    if (start === undefined || end === undefined || first === undefined || last === undefined || start < at) continue;
    out += body.slice(at, start) + body.slice(first, last);
    at = end;
  }
  return (out + body.slice(at)).trim();
}

export interface DocumentRelation {
  from: string;
  to: string;
  direction: RelationDirection;
  kind?: RelationKind;
  label?: string;
}

// Typed relations among the chosen cards (a reverse one turned around), then structural links
// (children, question cards, card links in bodies) between pairs not already joined.
export function documentRelations(project: Project, chosen: readonly Card[], kindName: (kind: RelationKind) => string): DocumentRelation[] {
  const ids = new Set(chosen.map((c) => c.id));
  const relations: DocumentRelation[] = [];
  const joined = new Set<string>();
  const pair = (a: string, b: string) => JSON.stringify([a, b].sort());
  for (const card of chosen)
    for (const r of card.relations ?? []) {
      if (!ids.has(r.target)) continue;
      const label = r.label?.trim() ? r.label : kindName(r.kind) || undefined;
      if (r.direction === "reverse") relations.push({ from: r.target, to: card.id, direction: "forward", kind: r.kind, label });
      else relations.push({ from: card.id, to: r.target, direction: r.direction, kind: r.kind, label });
      joined.add(pair(card.id, r.target));
    }
  for (const card of chosen) {
    const targets: string[] = [];
    const add = (id: string) => {
      if (id !== card.id && ids.has(id) && !targets.includes(id) && !joined.has(pair(card.id, id))) targets.push(id);
    };
    for (const id of card.children ?? []) add(id);
    for (const other of project.cards) if (other.origin?.parentId === card.id) add(other.id);
    for (const id of linkedCards(card.body)) add(id);
    for (const id of targets) relations.push({ from: card.id, to: id, direction: "forward" });
  }
  return relations;
}

export function mermaidLabel(text: string): string {
  return text
    .replace(/[\u0000-\u0020]+/g, " ")
    .trim()
    .replace(/["#&<>|`]/g, (c) => `#${c.charCodeAt(0)};`);
}

function arrow(r: DocumentRelation): string {
  if (r.direction === "both") return "<-->";
  if (r.direction === "none") return "---";
  return r.kind === "dependency" ? "-.->" : "-->";
}

export function markdownBody(cards: readonly Card[]): string {
  return cards
    .map((card) => {
      const text = cardText(card.body);
      return text ? `## ${stepLabel(card)}\n\n${text}` : `## ${stepLabel(card)}`;
    })
    .join("\n\n");
}

export function mermaidBody(cards: readonly Card[], relations: readonly DocumentRelation[]): string {
  const number = new Map(cards.map((c, i) => [c.id, i + 1]));
  const lines = ["flowchart TD"];
  cards.forEach((card, i) => lines.push(`  n${i + 1}["${mermaidLabel(stepLabel(card))}"]`));
  for (const r of relations) {
    const label = r.label ? `|"${mermaidLabel(r.label)}"|` : "";
    lines.push(`  n${number.get(r.from)} ${arrow(r)}${label} n${number.get(r.to)}`);
  }
  return lines.join("\n");
}

export function textBody(cards: readonly Card[], relations: readonly DocumentRelation[]): string {
  const number = new Map(cards.map((c, i) => [c.id, i + 1]));
  const byId = new Map(cards.map((c) => [c.id, c]));
  return cards
    .map((card, i) => {
      const out = relations.filter((r) => r.from === card.id);
      const lines = [`${i + 1}. ${stepLabel(card)}`];
      out.forEach((r, k) => {
        const sign = r.direction === "both" ? "↔" : r.direction === "none" ? "─" : "→";
        const target = byId.get(r.to)!;
        lines.push(`   ${k === out.length - 1 ? "└─" : "├─"}${sign} ${number.get(r.to)}. ${stepLabel(target)}${r.label ? ` (${r.label})` : ""}`);
      });
      return lines.join("\n");
    })
    .join("\n\n");
}

export function buildBody(kind: BodyKind, project: Project, cards: readonly Card[], kindName: (kind: RelationKind) => string): string {
  if (kind === "markdown") return markdownBody(cards);
  const relations = documentRelations(project, cards, kindName);
  return kind === "mermaid" ? mermaidBody(cards, relations) : textBody(cards, relations);
}

export function documentTitle(draftTitle: string, projectTitle: string): string {
  const title = draftTitle.trim() || projectTitle;
  return title.replace(/[\r\n]+/g, " ");
}

export function fileText(format: DocumentFormat, title: string, body: string): string {
  switch (bodyKind(format)) {
    case "markdown":
      return `# ${title}\n\n${body.trimEnd()}\n`;
    case "mermaid":
      return `%% ${title.replace(/%/g, "")}\n${body.trimEnd()}\n`;
    default:
      return `${title}\n\n${body.trimEnd()}\n`;
  }
}
