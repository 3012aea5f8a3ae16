import { fileURLToPath } from 'node:url';
import react from '@vitejs/plugin-react';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';
import { iconsPlugin } from './scripts/icons';

const here = (path: string) => fileURLToPath(new URL(path, import.meta.url));

// src/firstReads.ts is an entry of its own: a few KB the shell loads with
// `async`, so a page opened at the dashboard sends its first reads while the
// main script is still on its way, and the main thread's wait for it does
// their setup (cookie, storage, requests). The main script imports the same
// chunk (main.tsx), so the reads' module is one instance whichever runs first.
function firstReadsScript(): Plugin {
  return {
    name: 'orvel-first-reads',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(html, context) {
        const chunk = Object.values(context.bundle ?? {}).find(
          (file) => file.type === 'chunk' && file.isEntry && file.name === 'firstReads',
        );
        if (chunk === undefined) throw new Error('console build: no firstReads chunk');
        // Ahead of the font preloads and the main script, so that it is asked for first.
        const tag = `<script type="module" async crossorigin src="/${chunk.fileName}"></script>`;
        if (!html.includes('</title>')) throw new Error('console build: the shell has no <title>');
        return html.replace('</title>', `</title>\n    ${tag}`);
      },
    },
  };
}

// The build writes the tree the daemon embeds: index.html, assets/ (script,
// style sheet, fonts; hashed names) and brand/ (the logo, copied from public/).
// The icons are outlines taken from the icon font at build time (scripts/icons.ts);
// the font itself is not shipped.
// CMake passes --outDir; nothing here reaches outside this folder at run time.
export default defineConfig({
  plugins: [
    react(),
    firstReadsScript(),
    iconsPlugin(
      here('./src'),
      here('./node_modules/@fontsource-variable/material-symbols-outlined/files/material-symbols-outlined-latin-fill-normal.woff2'),
    ),
  ],
  resolve: {
    alias: {
      '@fonts': here('./node_modules'),
    },
  },
  build: {
    target: 'es2020',
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 1024,
    reportCompressedSize: false,
    rollupOptions: {
      input: { index: here('./index.html'), firstReads: here('./src/firstReads.ts') },
    },
  },
  test: {
    environment: 'jsdom',
    globals: true,
    setupFiles: ['./src/test/setup.ts'],
    include: ['src/**/*.test.{ts,tsx}'],
    css: false,
    // Generous for a loaded 2-core machine; a hung test still ends.
    testTimeout: 20_000,
  },
});
