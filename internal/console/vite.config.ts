import { fileURLToPath } from 'node:url';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';
import { iconsPlugin } from './scripts/icons';

const here = (path: string) => fileURLToPath(new URL(path, import.meta.url));

// The build writes the tree the daemon embeds: index.html, assets/ (script,
// style sheet, fonts; hashed names) and brand/ (the logo, copied from public/).
// The icons are outlines taken from the icon font at build time (scripts/icons.ts);
// the font itself is not shipped.
// CMake passes --outDir; nothing here reaches outside this folder at run time.
export default defineConfig({
  plugins: [
    react(),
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
