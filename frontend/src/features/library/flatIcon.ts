// An icon element expanded once into the plain SVG element it draws, and that SVG given again
// for every later icon of the same kind and props. A long list draws the same few icons many
// times; each then costs its SVG's nodes only, not the icon components' work of building them
// again.

import type { ReactElement } from "react";

interface ForwardRefType {
  render: (props: Record<string, unknown>, ref: unknown) => ReactElement | null;
}

const FORWARD_REF = Symbol.for("react.forward_ref");

function isForwardRef(type: unknown): type is ForwardRefType {
  return typeof type === "object" && type !== null && (type as { $$typeof?: unknown }).$$typeof === FORWARD_REF;
}

// The props a cached icon may have: only plain values, so that equal texts mean equal icons.
function propsKey(props: Record<string, unknown>): string | null {
  for (const value of Object.values(props)) {
    const kind = typeof value;
    if (value !== null && value !== undefined && kind !== "string" && kind !== "number" && kind !== "boolean") return null;
  }
  return JSON.stringify(props);
}

// Renders the icon's own components as React would, down to the first plain element; null when
// the icon is anything else than such components (it is then drawn as it is).
function expand(element: ReactElement): ReactElement | null {
  let current: ReactElement | null = element;
  while (current && isForwardRef(current.type)) {
    const props = current.props as Record<string, unknown>;
    let withoutRef = props;
    if ("ref" in props) {
      withoutRef = {};
      for (const key in props) if (key !== "ref") withoutRef[key] = props[key];
    }
    current = current.type.render(withoutRef, props.ref ?? null);
  }
  return current && typeof current.type === "string" ? current : null;
}

const expanded = new Map<unknown, Map<string, ReactElement | null>>();

// The icon's plain SVG, expanded on its first drawing; the icon itself when it is not made of
// such components or has other than plain props. The icon components read their context while
// expanded (icons are never drawn under a provider of their own, so one expansion serves every
// place): the expansion runs in this component of its own, so that a list drawing more icons in
// a later frame does not change the hooks its own component calls.
export function FlatIcon({ icon }: { icon: ReactElement }): ReactElement {
  const key = propsKey(icon.props as Record<string, unknown>);
  if (key === null || !isForwardRef(icon.type)) return icon;
  let byProps = expanded.get(icon.type);
  if (!byProps) expanded.set(icon.type, (byProps = new Map()));
  let flat = byProps.get(key);
  if (flat === undefined) byProps.set(key, (flat = expand(icon)));
  return flat ?? icon;
}
