import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The built files are packed into the program; every asset keeps its own file (no inlining),
// so the page holds no inline script or style and the security policy needs no nonce.
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
  },
  test: {
    // Pure rules run in Node; component tests (*.test.tsx) in jsdom.
    environment: "node",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    benchmark: { include: ["bench/**/*.bench.ts"] },
  },
});
