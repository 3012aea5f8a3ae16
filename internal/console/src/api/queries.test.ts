import { QueryClient } from '@tanstack/react-query';
import { describe, expect, it } from 'vitest';
import { fakeFetch, json } from '../test/render';
import { DefaultTenantID, queries } from './queries';

async function run<T>(options: { queryKey: readonly unknown[]; queryFn?: unknown }): Promise<T> {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  return client.fetchQuery(options as never) as Promise<T>;
}

describe('query catalogue', () => {
  it.each([
    ['dashboardAgents', 'GET /api/v1/agents?limit=50', null, []],
    ['dashboardAgents', 'GET /api/v1/agents?limit=50', { agents: [] }, []],
    ['events', 'GET /api/v1/detections?limit=50', { detections: null, total: 0 }, []],
    ['events', 'GET /api/v1/detections?limit=50', {}, []],
    ['calls', 'GET /api/v1/calls?limit=50', null, []],
    ['approvals', 'GET /api/v1/approvals', { total: 0 }, []],
    ['rules', 'GET /api/v1/rules', { rules: null, total: 0 }, []],
    ['audit', 'GET /api/v1/audit?limit=100', { entries: null }, { entries: [], total: 0 }],
    ['agentEndpoints', `GET /api/v1/agents/endpoints?tenant_id=${DefaultTenantID}`, { note: 'x' }, []],
    ['dashboard', `GET /api/v1/dashboard/summary?tenant_id=${DefaultTenantID}`, null, {}],
  ] as const)('%s reads %j answered %j as empty', async (name, route, body, expected) => {
    fakeFetch({ [route]: () => json(200, body) });
    expect(await run(queries[name]())).toEqual(expected);
  });

  it.each([
    ['dashboardAgents', 'GET /api/v1/agents?limit=50', 404, []],
    ['agentEndpointsSummary', `GET /api/v1/agents/endpoints?tenant_id=${DefaultTenantID}`, 404, []],
    ['tenantUsage', 'GET /api/v1/tenant/usage', 400, null],
    ['tenantUsage', 'GET /api/v1/tenant/usage', 403, null],
  ] as const)('%s reads a %i answer as empty', async (name, route, status, expected) => {
    fakeFetch({ [route]: () => json(status, { error: 'x' }) });
    expect(await run(queries[name]())).toEqual(expected);
  });

  it.each([
    ['dashboardAgents', 'GET /api/v1/agents?limit=50'],
    ['tenantUsage', 'GET /api/v1/tenant/usage'],
    ['events', 'GET /api/v1/detections?limit=50'],
  ] as const)('%s fails on a 500', async (name, route) => {
    fakeFetch({ [route]: () => json(500, { error: 'x' }) });
    await expect(run(queries[name]())).rejects.toThrow('API error: 500');
  });

  it('asks for a classification only under a filter', async () => {
    const seen = fakeFetch({
      'GET /api/v1/agents?limit=50': () => json(200, [{ id: 'a' }]),
      'GET /api/v1/agents?limit=200&classification=shadow_agent': () => json(200, [{ id: 'b' }]),
    });
    expect(await run(queries.agents('all'))).toEqual([{ id: 'a' }]);
    expect(await run(queries.agents('shadow_agent'))).toEqual([{ id: 'b' }]);
    expect(seen).toHaveLength(2);
  });

  it('adds up the summaries and joins the processes of several tenants', async () => {
    const DEMO = '11111111-1111-1111-1111-111111111111';
    const process = (id: string, last_seen_at: string) => ({ id, last_seen_at });
    fakeFetch({
      [`GET /api/v1/dashboard/summary?tenant_id=${DefaultTenantID}`]: () => json(200, { agents: 1, alerts: 0, events: 2 }),
      [`GET /api/v1/dashboard/summary?tenant_id=${DEMO}`]: () => json(200, { agents: 0, alerts: 3, events: 5, note: 'x' }),
      [`GET /api/v1/agents/endpoints?tenant_id=${DefaultTenantID}`]: () =>
        json(200, { processes: [process('a', '2026-12-15T10:00:00Z')] }),
      [`GET /api/v1/agents/endpoints?tenant_id=${DEMO}`]: () => json(404, { error: 'x' }),
    });
    expect(await run(queries.dashboard([DefaultTenantID, DEMO]))).toEqual({ agents: 1, alerts: 3, events: 7 });
    expect(await run(queries.agentEndpoints([DefaultTenantID, DEMO]))).toEqual([process('a', '2026-12-15T10:00:00Z')]);
    expect(queries.dashboard([DefaultTenantID, DEMO]).queryKey.slice(0, 1)).toEqual(['dashboard']);
  });
});
