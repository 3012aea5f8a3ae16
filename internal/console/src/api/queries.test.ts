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
});
