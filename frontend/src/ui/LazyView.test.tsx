// @vitest-environment jsdom
import { act, cleanup, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { LazyView, lazyFile } from "./LazyView";

afterEach(cleanup);

// A view file whose import resolves when the test says so.
function deferredFile() {
  let resolve!: () => void;
  const loaded = new Promise<void>((r) => (resolve = r));
  let mounts = 0;
  function View({ label }: { label: string }) {
    const [mount] = useState(() => ++mounts);
    return <p>{`${label} ${mount}`}</p>;
  }
  const file = lazyFile<{ label: string }>(() => loaded.then(() => ({ default: View })));
  return { file, resolve, loaded };
}

describe("a view in a file of its own", () => {
  it("shows the loading state until its file arrives", async () => {
    const { file, resolve, loaded } = deferredFile();
    render(
      <LazyView title="Settings">
        <file.Component label="settings" />
      </LazyView>,
    );
    expect(screen.queryByText("settings 1")).toBeNull();
    await act(async () => {
      resolve();
      await loaded;
    });
    expect(await screen.findByText("settings 1")).toBeTruthy();
  });

  it("is drawn at once, without the loading state, when its file was fetched ahead", async () => {
    const { file, resolve, loaded } = deferredFile();
    file.preload();
    resolve();
    await act(async () => {
      await loaded;
    });
    const { container } = render(
      <LazyView title="Settings">
        <file.Component label="settings" />
      </LazyView>,
    );
    expect(container.textContent).toBe("settings 1");
  });

  it("keeps a view shown through its loading state when drawn again after the file arrived", async () => {
    const { file, resolve, loaded } = deferredFile();
    const { rerender } = render(
      <LazyView title="Settings">
        <file.Component label="first" />
      </LazyView>,
    );
    await act(async () => {
      resolve();
      await loaded;
    });
    expect(await screen.findByText("first 1")).toBeTruthy();
    rerender(
      <LazyView title="Settings">
        <file.Component label="again" />
      </LazyView>,
    );
    // The same mount: its state survives.
    expect(screen.getByText("again 1")).toBeTruthy();
  });
});
