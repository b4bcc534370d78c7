// An edited card body back to Markdown. Loaded only when an edited body is saved.

import TurndownService from "turndown";

function escapeAlt(text: string): string {
  return text.replace(/[\\[\]]/g, (c) => `\\${c}`);
}

function imageMarkdown(alt: string, src: string | null, title: string | null): string {
  const escaped = escapeAlt(alt);
  if (!src) return escaped;
  const address = src.replace(/[<>\r\n]/g, (c) => encodeURIComponent(c));
  const titled = title ? ` "${title.replace(/[\\"]/g, (c) => `\\${c}`)}"` : "";
  return `![${escaped}](<${address}>${titled})`;
}

let service: TurndownService | null = null;

function turndown(): TurndownService {
  if (service) return service;
  service = new TurndownService({
    headingStyle: "atx",
    codeBlockStyle: "fenced",
    fence: "```",
    bulletListMarker: "*",
    emDelimiter: "_",
    strongDelimiter: "**",
    hr: "* * *",
    linkStyle: "inlined",
    br: "  ",
  });
  service.addRule("image", {
    filter: (node) => node.nodeName === "SPAN" && (node as HTMLElement).classList.contains("md-image"),
    replacement: (content, node) => {
      const el = node as HTMLElement;
      return imageMarkdown(el.textContent ?? "", el.getAttribute("data-src"), el.getAttribute("data-title"));
    },
  });
  service.addRule("division", {
    filter: "div",
    replacement: (content) => `\n\n${content}\n\n`,
  });
  return service;
}

// The rendered links keep their address in a data attribute; they become plain links again.
export function editedToMarkdown(area: HTMLElement): string {
  const copy = area.cloneNode(true) as HTMLElement;
  for (const el of Array.from(copy.querySelectorAll<HTMLElement>("[data-href]"))) {
    const link = copy.ownerDocument.createElement("a");
    link.setAttribute("href", el.getAttribute("data-href") ?? "");
    while (el.firstChild) link.appendChild(el.firstChild);
    el.replaceWith(link);
  }
  // Buttons of the rendering (copy buttons of code blocks) are not part of the text.
  for (const el of Array.from(copy.querySelectorAll("button"))) el.remove();
  return turndown().turndown(copy.innerHTML).trim();
}

export { imageMarkdown };
