// Renders the console's frame and routes the way the page does, at a chosen
// address and with a chosen token, and fakes the REST API for the test.
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { render } from '@testing-library/react';
import type { ReactNode } from 'react';
import { MemoryRouter, useLocation } from 'react-router-dom';
import { vi } from 'vitest';
import { ConsoleRoutes } from '../App';
import { AuthProvider } from '../auth/AuthProvider';
import { routerFuture } from '../routes';

/** Shows the router's address, so a test can read where navigation went. */
export function LocationProbe() {
  const location = useLocation();
  return <div data-testid="location">{`${location.pathname}${location.search}`}</div>;
}

export function renderConsole({
  path = '/',
  token,
  children,
}: { path?: string; token?: string; children?: ReactNode } = {}) {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  return render(
    <QueryClientProvider client={client}>
      <MemoryRouter initialEntries={[path]} future={routerFuture}>
        <AuthProvider initialToken={token}>
          <ConsoleRoutes />
          <LocationProbe />
          {children}
        </AuthProvider>
      </MemoryRouter>
    </QueryClientProvider>,
  );
}

export type FakeHandler = (request: Request) => Response | Promise<Response>;

/**
 * Replaces fetch with a table of "METHOD /path" handlers (the query ignored
 * unless the key holds one); anything else answers 404. Returns the requests seen.
 */
export function fakeFetch(routes: Record<string, FakeHandler>) {
  const seen: Request[] = [];
  const fetchMock = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
    const request = new Request(new URL(String(input instanceof Request ? input.url : input), 'http://console.test'), init);
    seen.push(request);
    const url = new URL(request.url);
    const handler = routes[`${request.method} ${url.pathname}${url.search}`] ?? routes[`${request.method} ${url.pathname}`];
    return handler ? handler(request) : json(404, { error: 'not found' });
  });
  vi.stubGlobal('fetch', fetchMock);
  return seen;
}

export function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
}

/** An unsigned JSON Web Token carrying `claims`, as the console reads one. */
export function jwt(claims: unknown): string {
  const utf8 = String.fromCharCode(...new TextEncoder().encode(JSON.stringify(claims)));
  const part = btoa(utf8).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  return `eyJhbGciOiJub25lIn0.${part}.sig`;
}
