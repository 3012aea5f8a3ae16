import { QueryClient } from '@tanstack/react-query';
import { describe, expect, it } from 'vitest';
import { DefaultTenantID, queries } from './api/queries';
import { prefetchRoute } from './routes';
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
