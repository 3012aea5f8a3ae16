import '@testing-library/jest-dom/vitest';
import { cleanup, configure } from '@testing-library/react';
import { afterEach, beforeAll, vi } from 'vitest';
import { routes } from '../routes';

// The findBy/waitFor limit: a loaded machine (CI runs on two cores) can take
// more than the default second to settle a view after a click.
configure({ asyncUtilTimeout: 5000 });

// The views that come in scripts of their own (routes.tsx) are fetched before
// the tests, so that a view is drawn as soon as it is rendered, as on a page
// whose script has arrived.
beforeAll(async () => {
  await Promise.all(routes.map((route) => route.load?.()));
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  vi.useRealTimers();
  window.localStorage.clear();
  document.cookie.split(';').forEach((c) => {
    const name = c.split('=')[0].trim();
    if (name !== '') document.cookie = `${name}=; expires=Thu, 01 Jan 1970 00:00:00 GMT; path=/`;
  });
});
