// The Mermaid renderer, loaded on first use and set up once for strict, text-only labels.

let ready: Promise<typeof import("mermaid").default> | null = null;

function renderer() {
  ready ??= import("mermaid").then(({ default: mermaid }) => {
    mermaid.initialize({
      startOnLoad: false,
      securityLevel: "strict",
      htmlLabels: false,
      flowchart: { htmlLabels: false },
      suppressErrorRendering: true,
      maxTextSize: 90_000,
      maxEdges: 700,
    });
    return mermaid;
  });
  return ready;
}

// The diagram as an image address: an SVG data URL.
export async function renderMermaid(body: string): Promise<string> {
  const mermaid = await renderer();
  const { svg } = await mermaid.render(`document-diagram-${crypto.randomUUID()}`, body);
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
}
