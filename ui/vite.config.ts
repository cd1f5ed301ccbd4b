import { defineConfig } from "vite";

// One script and one style sheet under /assets/, each named after its content hash; the icon is
// kept as a file of its own instead of being inlined.
export default defineConfig({
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    target: "es2020",
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: "assets/app-[hash].js",
        assetFileNames: (asset) =>
          asset.name?.endsWith(".css") ? "assets/app-[hash][extname]" : "assets/[name]-[hash][extname]",
      },
    },
  },
  test: { include: ["src/**/*.test.ts"], environment: "node" },
});
