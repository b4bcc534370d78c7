// The library sidebar's width: a whole number of pixels between 200 and 420, 237 by default.

export const SIDEBAR_WIDTH_KEY = "pellumbrax.sidebar-width";
export const SIDEBAR_DEFAULT = 237;
export const SIDEBAR_MIN = 200;
export const SIDEBAR_MAX = 420;
export const SIDEBAR_STEP = 12;
// At window widths up to this the sidebar becomes a drawer.
export const DRAWER_BREAKPOINT = 850;

export function clampSidebarWidth(width: number): number {
  return Math.min(SIDEBAR_MAX, Math.max(SIDEBAR_MIN, Math.round(width)));
}

// The stored text counts when it reads as a finite number above 0; anything else is the default.
export function storedSidebarWidth(stored: string | null): number {
  if (stored === null || stored.trim() === "") return SIDEBAR_DEFAULT;
  const value = Number(stored);
  return Number.isFinite(value) && value > 0 ? clampSidebarWidth(value) : SIDEBAR_DEFAULT;
}

export function drawerWidth(windowWidth: number): number {
  return Math.min(278, windowWidth * 0.87);
}
