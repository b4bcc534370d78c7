// The PDF of a document: its Markdown body parsed as CommonMark and laid out on A4 pages with
// the PDF library, which is loaded on first use.

import { fromMarkdown } from "mdast-util-from-markdown";
import type { Nodes, PhrasingContent, RootContent } from "mdast";

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Content = any;

const CODE = { background: "#eef1f7", color: "#24304d" };

function safeLink(url: string): string | null {
  try {
    const u = new URL(url);
    return (u.protocol === "http:" || u.protocol === "https:") && !u.username && !u.password ? u.href : null;
  } catch {
    return null;
  }
}

function inline(nodes: readonly PhrasingContent[] | readonly Nodes[], style: Record<string, unknown> = {}): Content[] {
  const out: Content[] = [];
  for (const node of nodes as Nodes[]) {
    switch (node.type) {
      case "text":
      case "html":
        out.push({ text: node.value, ...style });
        break;
      case "break":
        out.push({ text: "\n", ...style });
        break;
      case "inlineCode":
        out.push({ text: node.value, ...style, ...CODE });
        break;
      case "strong":
        out.push(...inline(node.children, { ...style, bold: true }));
        break;
      case "emphasis":
        out.push(...inline(node.children, { ...style, italics: true }));
        break;
      case "link": {
        const href = safeLink(node.url);
        out.push(...inline(node.children, href ? { ...style, link: href, color: "#244eb5", decoration: "underline" } : style));
        break;
      }
      case "linkReference":
        out.push(...inline(node.children, style));
        break;
      case "image":
      case "imageReference":
        out.push({ text: node.alt ?? "", ...style });
        break;
    }
  }
  return out;
}

function blocks(nodes: readonly RootContent[] | readonly Nodes[]): Content[] {
  const out: Content[] = [];
  for (const node of nodes as Nodes[]) {
    switch (node.type) {
      case "heading":
        out.push({ text: inline(node.children), fontSize: Math.max(12, 21 - 2 * node.depth), bold: true, margin: [0, 10, 0, 5] });
        break;
      case "paragraph":
        out.push({ text: inline(node.children), margin: [0, 0, 0, 7] });
        break;
      case "code":
        out.push({
          table: { widths: ["*"], body: [[{ text: node.value, fontSize: 9, color: CODE.color, fillColor: CODE.background, preserveLeadingSpaces: true }]] },
          layout: "noBorders",
          margin: [8, 2, 0, 9],
        });
        break;
      case "blockquote":
        out.push({ stack: blocks(node.children), italics: true, color: "#516077", margin: [14, 4, 0, 6] });
        break;
      case "list": {
        const items = node.children.map((item) => ({ stack: blocks(item.children) }));
        out.push(node.ordered ? { ol: items, start: node.start ?? 1, margin: [0, 0, 0, 8] } : { ul: items, margin: [0, 0, 0, 8] });
        break;
      }
      case "thematicBreak":
        out.push({ canvas: [{ type: "line", x1: 0, y1: 3, x2: 480, y2: 3, lineWidth: 1, lineColor: "#cbd2e0" }], height: 6, margin: [0, 0, 0, 8] });
        break;
      case "html":
        out.push({ text: node.value, margin: [0, 0, 0, 7] });
        break;
    }
  }
  return out;
}

export function selectionPdfDefinition(title: string, markdown: string): Content {
  return {
    pageSize: "A4",
    pageMargins: [52, 50, 52, 49],
    info: { title },
    defaultStyle: { font: "Roboto", fontSize: 11, lineHeight: 1.24, color: "#20283a" },
    content: [{ text: title, fontSize: 25, bold: true, margin: [0, 0, 0, 14] }, ...blocks(fromMarkdown(markdown).children)],
    footer: (page: number, pages: number) => ({ text: `${page} / ${pages}`, alignment: "right", fontSize: 9, color: "#687589", margin: [52, 12, 52, 0] }),
  };
}

export async function makeSelectionPdf(title: string, markdown: string): Promise<Uint8Array> {
  const [{ default: pdfMake }, { default: vfs }] = await Promise.all([
    import("pdfmake/build/pdfmake") as Promise<{ default: Content }>,
    import("pdfmake/build/vfs_fonts") as Promise<{ default: Content }>,
  ]);
  pdfMake.addVirtualFileSystem(vfs);
  const buffer = await pdfMake.createPdf(selectionPdfDefinition(title, markdown)).getBuffer();
  return new Uint8Array(buffer);
}
