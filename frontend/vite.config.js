import { resolve } from 'node:path';
import { defineConfig } from 'vite';

const here = import.meta.dirname;

// One entry per page. The entry name becomes the script's file name ("main-<hash>.js").
const pages = {
  main: resolve(here, 'index.html'),
  news: resolve(here, 'news.html'),
  controller: resolve(here, 'controller.html'),
  depth: resolve(here, 'depth.html'),
};

// With one shared style sheet Vite links it into every page; the depth page has only its own
// inline rules, so its link is taken out again.
const OWN_STYLES_ONLY = ['depth.html'];
function ownStylesOnly() {
  return {
    name: 'zarivo-own-styles-only',
    generateBundle: {
      order: 'post',
      handler(_options, bundle) {
        for (const name of OWN_STYLES_ONLY) {
          const page = bundle[name];
          if (page?.type === 'asset') page.source = String(page.source).replace(/\s*<link rel="stylesheet"[^>]*>/g, '');
        }
      },
    },
  };
}

export default defineConfig({
  base: '/',
  plugins: [ownStylesOnly()],
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // One style sheet shared by the pages that link it.
    cssCodeSplit: false,
    // The logo and icons stay files of their own.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    // The depth page's script carries three.js (about 500 kB minified) in one piece.
    chunkSizeWarningLimit: 600,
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
