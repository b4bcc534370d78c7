// The long-operation runner of the frame: one operation at a time under its busy label (a
// second one is refused with "operationInProgress"), and the ways callers run one: as is,
// reported (its failure shown as a notice), or refreshing (the settings read again at its end).

import { useCallback, useMemo, useState } from "react";
import { commands, type SettingsView } from "../../api";
import { OperationGate } from "../../state/operation";

export interface Operations {
  gate: OperationGate;
  // The running operation's label, "" when idle.
  busy: string;
  runOperation: <T>(label: string, work: () => Promise<T>) => Promise<T>;
  runReported: <T>(label: string, work: () => Promise<T>) => Promise<T | undefined>;
  runRefreshing: <T>(label: string, work: () => Promise<T>) => Promise<T>;
}

export function useOperations(showFailure: (failure: unknown) => void, onSettings: (settings: SettingsView) => void): Operations {
  const [busy, setBusy] = useState("");
  const gate = useMemo(() => new OperationGate(setBusy), []);
  const runOperation = useCallback(<T,>(label: string, work: () => Promise<T>) => gate.run(label, work), [gate]);
  const runReported = useCallback(
    async <T,>(label: string, work: () => Promise<T>): Promise<T | undefined> => {
      try {
        return await gate.run(label, work);
      } catch (failure) {
        showFailure(failure);
        return undefined;
      }
    },
    [gate, showFailure],
  );
  // An operation that can change the settings reads them again when it ends.
  const runRefreshing = useCallback(
    async <T,>(label: string, work: () => Promise<T>): Promise<T> => {
      try {
        return await gate.run(label, work);
      } finally {
        commands.settings().then(onSettings, () => {});
      }
    },
    [gate, onSettings],
  );
  return { gate, busy, runOperation, runReported, runRefreshing };
}
