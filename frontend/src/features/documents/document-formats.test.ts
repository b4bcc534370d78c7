import { describe, expect, it } from "vitest";
import { documentFileName } from "../../api/client";
import type { Card, Project } from "../../api/types";
import { buildBody, cardText, fileText, mermaidLabel } from "./document-formats";

const card = (id: string, extra: Partial<Card> = {}): Card => ({ id, title: `Card ${id}`, body: "", sources: [], ...extra });
const project = (cards: Card[]): Project => ({ schemaVersion: 1, projectId: "p", title: "P", rootCardId: cards[0].id, cards });
const kindName = (k: string) => ({ flow: "Flow", dependency: "Dependency", association: "Association" })[k] ?? "";

describe("document bodies", () => {
  it("turns a labelled reverse relation around and adds no structural link", () => {
    const cards = [card("1", { relations: [{ target: "2", kind: "flow", direction: "reverse", label: "L" }], children: ["2"] }), card("2")];
    expect(buildBody("mermaid", project(cards), cards, kindName)).toBe('flowchart TD\n  n1["Card 1"]\n  n2["Card 2"]\n  n2 -->|"L"| n1');
  });
  it("links a card to chosen cards its body links to, without a label, and ignores others", () => {
    const cards = [card("1", { body: "See [two](card:2) and [out](card:9)." }), card("2")];
    const body = buildBody("mermaid", project([...cards, card("9")]), cards, kindName);
    expect(body.split("\n").slice(3)).toEqual(["  n1 --> n2"]);
    expect(buildBody("markdown", project(cards), cards, kindName)).toBe("## Card 1\n\nSee two and out.\n\n## Card 2");
  });
  it("escapes Mermaid labels", () => {
    expect(mermaidLabel(' say "hi"\n\t<b> | ')).toBe("say #34;hi#34; #60;b#62; #124;");
  });
  it("draws the text tree with ├─ and └─", () => {
    const cards = [
      card("1", { relations: [{ target: "2", kind: "dependency", direction: "forward" }, { target: "3", kind: "flow", direction: "both", label: "x" }] }),
      card("2"),
      card("3"),
    ];
    expect(buildBody("text", project(cards), cards, kindName)).toBe("1. Card 1\n   ├─→ 2. Card 2 (Dependency)\n   └─↔ 3. Card 3 (x)\n\n2. Card 2\n\n3. Card 3");
  });
  it("keeps the text around a card link and a link without text", () => {
    expect(cardText("  a [*b*](card:x) c [](card:y) d  ")).toBe("a *b* c [](card:y) d");
  });
  it("writes each format's file text", () => {
    expect(fileText("pdf", "T", "body  \n\n")).toBe("# T\n\nbody\n");
    expect(fileText("mermaid", "50% done", "flowchart TD\n")).toBe("%% 50 done\nflowchart TD\n");
    expect(fileText("text", "T", "1. A\n")).toBe("T\n\n1. A\n");
  });
  it("proposes a file name with - for : / ?", () => {
    expect(documentFileName("a:b/c?", "Create document")).toBe("a-b-c-");
  });
});
