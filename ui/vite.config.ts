import { defineConfig } from "vite";
import { svelte } from "@sveltejs/vite-plugin-svelte";

// The build is embedded into the desktop host and served from a custom scheme under a strict content
// security policy: relative asset paths, no inline scripts, and code Chromium 102 runs.
export default defineConfig({
  base: "./",
  plugins: [svelte()],
  // WebAssembly modules are imported as assets (`?inline`: into the chunk that imports them).
  assetsInclude: ["**/*.wasm"],
  // The host serves the dev server's files under its own scheme, so hot reload must name its socket.
  server: { host: "127.0.0.1", port: 1420, strictPort: true, hmr: { host: "127.0.0.1", port: 1420, protocol: "ws" } },
  preview: { host: "127.0.0.1", port: 1421, strictPort: true },
  build: {
    target: "chrome102",
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  esbuild: { target: "chrome102" },
  optimizeDeps: { esbuildOptions: { target: "chrome102" } },
});
