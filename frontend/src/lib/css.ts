// A value as a quoted CSS attribute-selector string (the web view's CSS.escape is not everywhere).
export function attr(value: string): string {
  return `"${value.replace(/["\\]/g, (c) => `\\${c}`).replace(/\n/g, "\\a ")}"`;
}
