import { defineConfig } from 'vitest/config';

// End-to-end tests: Chromium against a real orvel-desktop. Every file starts
// a daemon and a browser of its own, on free ports, and spends most of its
// time waiting on them (the demo's timers, the dashboard's polls), so two
// files run at once.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.e2e.ts'],
    fileParallelism: true,
    maxWorkers: 2,
    minWorkers: 1,
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
