import { fileURLToPath } from 'node:url';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';

// The build writes the tree the daemon embeds: index.html, assets/ (script,
// style sheet, fonts; hashed names) and brand/ (the logo, copied from public/).
// CMake passes --outDir; nothing here reaches outside this folder at run time.
export default defineConfig({
  plugins: [react()],
  resolve: {
    alias: {
      '@fonts': fileURLToPath(new URL('./node_modules', import.meta.url)),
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
