import { resolve } from 'node:path';
import { defineConfig } from 'vite';

const here = import.meta.dirname;

// One entry per page. The entry name becomes the script's file name ("main-<hash>.js").
// The widget pages join here as they are written:
//   news: resolve(here, 'news.html'),
//   controller: resolve(here, 'controller.html'),
//   depth: resolve(here, 'depth.html'),
const pages = {
  main: resolve(here, 'index.html'),
};

export default defineConfig({
  base: '/',
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // One style sheet shared by the pages that link it.
    cssCodeSplit: false,
    // The logo and icons stay files of their own.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: pages,
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: (info) =>
          (info.names?.[0] ?? info.name ?? '').endsWith('.css')
            ? 'assets/styles-[hash][extname]'
            : 'assets/[name]-[hash][extname]',
      },
    },
  },
});
