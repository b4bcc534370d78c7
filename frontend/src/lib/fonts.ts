// The interface's font families, narrowed to those installed. The style sheet names the
// preferred faces first ("Inter", "Cantarell", …); the web view looks up every named family
// that is missing again for each size and weight on the page, which costs the first frame tens
// of milliseconds on a desktop that has none of them. Each family is looked for once here, and
// the stacks keep the first installed one before their generic families; a generic family that
// draws no family of its own (`system-ui` where the desktop names none installed) is left out
// too, as it is looked up again for each size and weight only to fall to the next one.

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

// The stack as CSS text: the first installed preferred family, then the generic ones that draw
// otherwise than the last generic family, which always stays.
export function narrowedStack(
  stack: FontStack,
  installed: (family: string) => boolean,
  ownFamily: (generic: string, fallback: string) => boolean = () => true,
): string {
  const found = stack.preferred.find(installed);
  const fallback = stack.generic[stack.generic.length - 1];
  const generic = stack.generic.filter((name) => name === fallback || ownFamily(name, fallback));
  return [...(found ? [`"${found}"`] : []), ...generic].join(", ");
}

// A family is installed when a sample set in it, with a generic family behind, measures otherwise
// than in the generic family alone (for either of two generic families). `width` measures the
// sample in a CSS font.
export function measuredInstalled(width: (font: string) => number): (family: string) => boolean {
  return (family) =>
    ["monospace", "serif"].some((generic) => width(`32px "${family}", ${generic}`) !== width(`32px ${generic}`));
}

// A generic family has a family of its own when the sample set in it, with the fallback behind,
// measures otherwise than in the fallback alone.
export function measuredOwnFamily(width: (font: string) => number): (generic: string, fallback: string) => boolean {
  return (generic, fallback) => width(`32px ${generic}, ${fallback}`) !== width(`32px ${fallback}`);
}

// Sets the narrowed stacks on the page's root: the interface's before the first draw, the code
// font's (rarely on the first page) once the page is idle.
export function narrowFonts(stacks: readonly FontStack[], root: HTMLElement = document.documentElement): void {
  const context = document.createElement("canvas").getContext("2d");
  if (!context) return;
  const sample = "mmmmmmmmmmlli WwИЖ 0123";
  // The generic families are the reference of every family's measurement: each is measured once.
  const widths = new Map<string, number>();
  const width = (font: string) => {
    let measured = widths.get(font);
    if (measured === undefined) {
      context.font = font;
      measured = context.measureText(sample).width;
      widths.set(font, measured);
    }
    return measured;
  };
  const installed = measuredInstalled(width);
  const ownFamily = measuredOwnFamily(width);
  for (const stack of stacks) root.style.setProperty(stack.property, narrowedStack(stack, installed, ownFamily));
}
