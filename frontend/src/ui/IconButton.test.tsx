// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { createRef } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { IconButton } from "./IconButton";

afterEach(cleanup);

describe("an icon button", () => {
  it("is named and titled by its label, a plain button that does not submit its form", () => {
    const submit = vi.fn((e: Event) => e.preventDefault());
    render(
      <form onSubmit={(e) => submit(e.nativeEvent)}>
        <IconButton label="Close">
          <svg aria-hidden />
        </IconButton>
      </form>,
    );
    const button = screen.getByRole("button", { name: "Close" });
    expect(button.getAttribute("title")).toBe("Close");
    expect(button.getAttribute("type")).toBe("button");
    expect(button.className).toBe("icon-button");
    fireEvent.click(button);
    expect(submit).not.toHaveBeenCalled();
  });

  it("keeps its name when the tooltip says more, adds its own class and passes state, events and the element on", () => {
    const onClick = vi.fn();
    const ref = createRef<HTMLButtonElement>();
    const { rerender } = render(
      <IconButton ref={ref} label="Next source" tooltip="Next source (Alt+↓)" className="sources-next" aria-pressed={false} onClick={onClick}>
        <svg aria-hidden />
      </IconButton>,
    );
    const button = screen.getByRole("button", { name: "Next source" });
    expect(button.getAttribute("title")).toBe("Next source (Alt+↓)");
    expect(button.className).toBe("icon-button sources-next");
    expect(button.getAttribute("aria-pressed")).toBe("false");
    expect(ref.current).toBe(button);
    fireEvent.click(button);
    expect(onClick).toHaveBeenCalledTimes(1);
    rerender(
      <IconButton label="Next source" disabled onClick={onClick}>
        <svg aria-hidden />
      </IconButton>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Next source" }));
    expect(onClick).toHaveBeenCalledTimes(1);
  });
});
