import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { render, screen } from '@testing-library/react';
import { type ComponentType, createElement } from 'react';
import { MemoryRouter } from 'react-router-dom';
import { describe, expect, it, vi } from 'vitest';
import { DefaultTenantID, queries } from './api/queries';
import { AuthProvider } from './auth/AuthProvider';
import { ConsoleErrorBoundary } from './frame/ConsoleErrorBoundary';
import { type ConsoleRoute, lazyView, prefetchRoute, routes } from './routes';
import { fakeFetch, json } from './test/render';

const summaryPath = `/api/v1/dashboard/summary?tenant_id=${DefaultTenantID}`;

describe('prefetchRoute', () => {
  it('at "/" fills the cache with the dashboard\'s four first reads, under the keys the view asks for', async () => {
    const seen = fakeFetch({
      [`GET ${summaryPath}`]: () => json(200, { total_agents: 3, agents: 2 }),
      'GET /api/v1/agents': () => json(200, [{ id: 'a1', name: 'gw' }]),
      'GET /api/v1/detections': () => json(200, { detections: [] }),
      'GET /api/v1/agents/endpoints': () => json(200, { processes: [] }),
    });
    const client = new QueryClient();
    await prefetchRoute(client, '/');
    expect(seen.map((r) => new URL(r.url).pathname).sort()).toEqual([
      '/api/v1/agents',
      '/api/v1/agents/endpoints',
      '/api/v1/dashboard/summary',
      '/api/v1/detections',
    ]);
    const scope = [DefaultTenantID];
    expect(client.getQueryData(queries.dashboard(scope).queryKey)).toEqual({ total_agents: 3, agents: 2 });
    expect(client.getQueryData(queries.dashboardAgents().queryKey)).toEqual([{ id: 'a1', name: 'gw' }]);
    expect(client.getQueryData(queries.dashboardEvents().queryKey)).toEqual([]);
    expect(client.getQueryData(queries.agentEndpointsSummary(scope).queryKey)).toEqual([]);
  });

  it('at "/" leaves the dashboard nothing to ask again when it mounts', async () => {
    const seen = fakeFetch({
      [`GET ${summaryPath}`]: () => json(200, { total_agents: 1, agents: 1 }),
      'GET /api/v1/agents': () => json(200, []),
      'GET /api/v1/detections': () => json(200, { detections: [] }),
      'GET /api/v1/agents/endpoints': () => json(200, { processes: [] }),
    });
    const client = new QueryClient();
    await prefetchRoute(client, '/');
    render(
      createElement(
        QueryClientProvider,
        { client },
        createElement(MemoryRouter, null, createElement(AuthProvider, null, routes[0].element)),
      ),
    );
    // render() has run the view's effects, where a read asked again on mount starts.
    expect(screen.getByTestId('view')).toBeInTheDocument();
    expect(seen).toHaveLength(4);
  });

  it('settles when the reads fail, and leaves the view to show the failure', async () => {
    fakeFetch({ [`GET ${summaryPath}`]: () => json(500, { error: 'boom' }) });
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    await expect(prefetchRoute(client, '/')).resolves.toBeUndefined();
    expect(client.getQueryState(queries.dashboard([DefaultTenantID]).queryKey)?.status).toBe('error');
  });

  it.each(['/traffic', '/agents/endpoints', '/nowhere', '/events/'])('at %s asks for nothing', async (path) => {
    const seen = fakeFetch({});
    await prefetchRoute(new QueryClient(), path);
    expect(seen).toEqual([]);
  });
});

describe('lazyView', () => {
  // A view's script that arrives when the test says so.
  function script() {
    let arrive!: () => void;
    let fail!: (error: Error) => void;
    const fetchView = vi.fn(
      () =>
        new Promise<ComponentType>((resolve, reject) => {
          arrive = () => resolve(() => createElement('p', null, 'the view'));
          fail = reject;
        }),
    );
    return { fetchView, arrive: () => arrive(), fail: (error: Error) => fail(error) };
  }

  it('draws nothing until its script arrives, then the view; the script is fetched once', async () => {
    const { fetchView, arrive } = script();
    const route = lazyView(fetchView);
    render(route.element);
    expect(screen.queryByText('the view')).toBeNull();
    const loaded = route.load();
    arrive();
    await loaded;
    expect(await screen.findByText('the view')).toBeInTheDocument();
    await route.load();
    expect(fetchView).toHaveBeenCalledTimes(1);
  });

  it('once its script has arrived, draws the view in the first render', async () => {
    const { fetchView, arrive } = script();
    const route = lazyView(fetchView);
    const loaded = route.load();
    arrive();
    await loaded;
    render(route.element);
    expect(screen.getByText('the view')).toBeInTheDocument();
  });

  it('settles its fetch without failing when the script does not arrive, and shows the crash screen', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { fetchView, fail } = script();
    const route = lazyView(fetchView);
    render(createElement(ConsoleErrorBoundary, null, route.element));
    const loaded = route.load();
    fail(new Error('no such script'));
    await expect(loaded).resolves.toBeUndefined();
    expect(await screen.findByRole('alert')).toBeInTheDocument();
    expect(screen.queryByText('the view')).toBeNull();
    expect(fetchView).toHaveBeenCalledTimes(1);
  });

  it.each(['/traffic', '/audit', '/agents/endpoints'])("at %s fetches that view's script and nothing else", async (path) => {
    const seen = fakeFetch({});
    const lazy = routes.filter((route) => route.load !== undefined);
    const spies = lazy.map((route) => vi.spyOn(route as Required<ConsoleRoute>, 'load'));
    await prefetchRoute(new QueryClient(), path);
    expect(lazy.filter((_, i) => spies[i].mock.calls.length > 0).map((route) => route.path)).toEqual([path]);
    expect(seen).toEqual([]);
  });

  it('leaves the dashboard in the main script', () => {
    expect(routes.find((route) => route.path === '/')?.load).toBeUndefined();
  });
});
