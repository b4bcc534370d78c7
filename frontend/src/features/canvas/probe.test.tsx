// @vitest-environment jsdom
import { render } from "@testing-library/react";
import { it } from "vitest";
import { generatedMap } from "../../state/layout/generate";
import { MapCanvas } from "./MapCanvas";
it("renders", () => {
  (globalThis as any).ResizeObserver = class { observe() {} disconnect() {} };
  Object.defineProperty(HTMLElement.prototype, "clientWidth", { get: () => 1200, configurable: true });
  Object.defineProperty(HTMLElement.prototype, "clientHeight", { get: () => 800, configurable: true });
  const p = generatedMap(1000);
  for (const c of p.cards) delete c.origin;
  const t = performance.now();
  const r = render(<MapCanvas project={{ project: p, route: [], stale: [] }} activeId="root" busy={false} readOnly={false} preset={4} reset={1} onCard={() => {}} onDiagramEdit={async () => {}} />);
  console.log("ms", performance.now() - t, r.container.querySelectorAll(".canvas-card").length);
});
