import { describe, expect, it } from "vitest";
import { OperationGate } from "./operation";

describe("one long operation at a time", () => {
  it("refuses a second operation at once and frees the flag after a failure", async () => {
    const labels: string[] = [];
    const gate = new OperationGate((l) => labels.push(l));
    let finish!: () => void;
    const first = gate.run("openingProject", () => new Promise<void>((r) => (finish = r)));
    await expect(gate.run("openingDemo", async () => 1)).rejects.toBe("Wait for the current operation to finish");
    expect(gate.label).toBe("openingProject");
    finish();
    await first;
    expect(gate.busy).toBe(false);
    await expect(gate.run("x", async () => Promise.reject("boom"))).rejects.toBe("boom");
    expect(gate.busy).toBe(false);
    expect(await gate.run("y", async () => 7)).toBe(7);
    expect(labels).toEqual(["openingProject", "", "x", "", "y", ""]);
  });
});
