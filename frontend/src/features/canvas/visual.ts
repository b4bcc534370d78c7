// The visual constants of the canvas, kept together: sizes, thresholds and timings.

export const VISUAL = {
  desktopFocusWidthPx: 550,
  focusShadeOpacity: 0.72,
  focusBlurPx: 1.5,
  backgroundGridParallax: 0.15,
  backgroundGridZoomParallax: 0.05,
  revealMs: 70,
  foldMs: 180,
  collapsedHeight: 110,
  pointerThreshold: 4,
  keyboardZoomStep: 1.22,
  keyboardPanStep: 90,
  visibilityMargin: 120,
  clickSuppressionMs: 180,
  cameraSmoothingMs: 86,
  nearCardZoom: 0.13,
  nearCardPx: 8,
  frameCapMs: 60,
  lineSettleMs: 120,
} as const;
