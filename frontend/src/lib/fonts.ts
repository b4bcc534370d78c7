// The interface's font families, narrowed to those installed. The style sheet names the
// preferred faces first ("Inter", "Cantarell", …); the web view looks up every named family
// that is missing again for each size and weight on the page, which costs the first frame tens
// of milliseconds on a desktop that has none of them. Each family is looked for once here, and
// the stacks keep the first installed one before their generic families.

export interface FontStack {
  property: string;
  preferred: readonly string[];
  generic: readonly string[];
}

// As styles.css names them.
export const UI_FONTS: FontStack = {
  property: "--font-ui",
  preferred: ["Inter", "Cantarell", "Noto Sans"],
  generic: ["system-ui", "sans-serif"],
};
export const CODE_FONTS: FontStack = {
  property: "--font-code",
  preferred: ["JetBrains Mono", "Fira Code", "DejaVu Sans Mono"],
  generic: ["ui-monospace", "monospace"],
};

// The stack as CSS text: the first installed preferred family, then the generic ones.
export function narrowedStack(stack: FontStack, installed: (family: string) => boolean): string {
  const found = stack.preferred.find(installed);
  return [...(found ? [`"${found}"`] : []), ...stack.generic].join(", ");
}

// A family is installed when a sample set in it, with a generic family behind, measures otherwise
// than in the generic family alone (for either of two generic families). `width` measures the
// sample in a CSS font.
export function measuredInstalled(width: (font: string) => number): (family: string) => boolean {
  return (family) =>
    ["monospace", "serif"].some((generic) => width(`32px "${family}", ${generic}`) !== width(`32px ${generic}`));
}

// Sets the narrowed stacks on the page's root: the interface's before the first draw, the code
// font's (rarely on the first page) once the page is idle.
export function narrowFonts(stacks: readonly FontStack[], root: HTMLElement = document.documentElement): void {
  const context = document.createElement("canvas").getContext("2d");
  if (!context) return;
  const sample = "mmmmmmmmmmlli WwИЖ 0123";
  const installed = measuredInstalled((font) => {
    context.font = font;
    return context.measureText(sample).width;
  });
  for (const stack of stacks) root.style.setProperty(stack.property, narrowedStack(stack, installed));
}
