import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";

const ICON = resolve(__dirname, "src/assets/icon.svg");

// The pages name the icon as "/icon.svg"; the main module imports the same file, so both
// paths hold the same bytes.
function pageIcon(): Plugin {
  return {
    name: "page-icon",
    generateBundle() {
      this.emitFile({ type: "asset", fileName: "icon.svg", source: readFileSync(ICON) });
    },
  };
}

// Every module outside the page folders goes into the one chunk both pages share.
function chunkOf(id: string): string | undefined {
  const path = id.replace(/\\/g, "/");
  if (path.includes("/src/app/") || path.includes("/src/share/")) return undefined;
  if (path.endsWith("/src/main.tsx") || path.endsWith("/src/share.tsx")) return undefined;
  if (path.endsWith(".html")) return undefined;
  return "index";
}

export default defineConfig({
  plugins: [react(), pageIcon()],
  base: "/",
  build: {
    outDir: process.env.TESVANI_WEB_OUT || "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    cssCodeSplit: true,
    reportCompressedSize: false,
    rollupOptions: {
      input: { main: resolve(__dirname, "index.html"), share: resolve(__dirname, "share.html") },
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
        manualChunks: chunkOf,
        inlineDynamicImports: false,
      },
    },
  },
  server: { port: 1420, strictPort: true, host: "127.0.0.1" },
});
