// What the frame offers the views inside it: the one-long-operation rule, notices and the
// dialog slot.

import { createContext, useContext } from "react";
import type { Overlay } from "./overlay";

export interface Shell {
  runOperation: <T>(label: string, work: () => Promise<T>) => Promise<T>;
  runOperationReported: <T>(label: string, work: () => Promise<T>) => Promise<T | undefined>;
  showFailure: (failure: unknown) => void;
  showNotice: (text: string, error?: boolean) => void;
  openOverlay: (overlay: Overlay) => void;
  busy: string;
}

export const ShellContext = createContext<Shell | null>(null);

export function useShell(): Shell {
  const shell = useContext(ShellContext);
  if (!shell) throw new Error("a view of the frame is drawn outside the frame");
  return shell;
}
