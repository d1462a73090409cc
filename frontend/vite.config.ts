import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The desktop program embeds the build output and serves it under a strict content security
// policy: no inline scripts, so the module preload helper must stay inside the bundle.
export default defineConfig({
  plugins: [react()],
  clearScreen: false,
  // The message catalogue is shared with the back end and lives beside its sources.
  server: { port: 1420, strictPort: true, fs: { allow: [".", "../src/core/error"] } },
  build: {
    target: "es2022",
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    // Every sheet (the shared one, the app's, each area's) goes into the one stylesheet the page
    // links, in the order the modules import them, so every rule is there before the first paint
    // whichever page opens first, and a page shown later draws as it did in the one sheet.
    cssCodeSplit: false,
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    testTimeout: 30_000,
  },
});
