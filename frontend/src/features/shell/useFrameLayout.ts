// The frame's layout: whether the window is narrow enough for the projects drawer, and the
// sidebar's width, stored when the person sets it.

import { useCallback, useEffect, useState } from "react";
import { readStored, writeStored } from "../../lib/storage";
import { DRAWER_BREAKPOINT, SIDEBAR_WIDTH_KEY, storedSidebarWidth } from "../../state/sidebar";

export function useNarrow(): boolean {
  const query = `(max-width: ${DRAWER_BREAKPOINT}px)`;
  const [narrow, setNarrow] = useState(() => window.matchMedia?.(query).matches ?? false);
  useEffect(() => {
    const list = window.matchMedia?.(query);
    if (!list) return;
    const change = () => setNarrow(list.matches);
    list.addEventListener("change", change);
    change();
    return () => list.removeEventListener("change", change);
  }, [query]);
  return narrow;
}

export function useSidebarWidth() {
  const [sidebarWidth, setSidebarWidth] = useState(() => storedSidebarWidth(readStored(SIDEBAR_WIDTH_KEY)));
  const storeWidth = useCallback((width: number) => {
    setSidebarWidth(width);
    writeStored(SIDEBAR_WIDTH_KEY, String(width));
  }, []);
  return { sidebarWidth, setSidebarWidth, storeWidth };
}
