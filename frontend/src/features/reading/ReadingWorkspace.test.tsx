// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Project, StoredProject } from "../../api";
import { mapGraph } from "../../state/mapGraph";
import ReadingWorkspace from "./ReadingWorkspace";
import { showcase } from "./showcase.fixture";

afterEach(cleanup);

function stored(project: Project, route: string[]): StoredProject {
  return { project, route, stale: [], folders: [] };
}

function view(route: string[], extra: Partial<Parameters<typeof ReadingWorkspace>[0]> = {}) {
  const project = showcase(false) as unknown as Project;
  const props = {
    project: stored(project, route),
    edges: mapGraph(project).edges,
    route,
    headerTrail: null,
    questions: {},
    busy: false,
    aiConnected: true,
    readOnly: false,
    onNavigate: vi.fn(),
    onJump: vi.fn(),
    onQuestion: vi.fn(async () => {}),
    onConnectAi: vi.fn(),
    ...extra,
  };
  return { props, ...render(<ReadingWorkspace {...props} />) };
}

describe("the reading view", () => {
  it("shows the root alone in one pane with its related cards", () => {
    const { container } = view(["root"]);
    expect(container.querySelectorAll(".reading-pane")).toHaveLength(1);
    expect([...container.querySelectorAll(".reading-related .next-card")].map((b) => b.textContent)).toEqual(["Routing"]);
  });
});

describe("the reading view's panes", () => {
  it("opens the answer pane beside the main text when a link is followed since entering", () => {
    const first = view(["root"]);
    const project = first.props.project;
    first.rerender(<ReadingWorkspace {...first.props} route={["root", "store"]} project={{ ...project, route: ["root", "store"] }} />);
    const panes = first.container.querySelectorAll(".reading-pane");
    expect(panes).toHaveLength(2);
  });
});
