import { defineConfig } from 'vitest/config';

// End-to-end tests: Chromium against a real orvel-desktop, one file at a time.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.e2e.ts'],
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
