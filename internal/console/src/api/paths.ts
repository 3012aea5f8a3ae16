// The REST paths of the reads a page may start before its main script runs
// (src/firstReads.ts) as well as through the query catalogue (queries.ts).

/** The tenant the dashboard summary and the endpoint-process list ask for. */
export const DefaultTenantID = '00000000-0000-0000-0000-000000000001';

export const dashboardPath = (tenant: string) => `/api/v1/dashboard/summary?tenant_id=${encodeURIComponent(tenant)}`;
export const endpointsPath = (tenant: string) => `/api/v1/agents/endpoints?tenant_id=${encodeURIComponent(tenant)}`;
export const AGENTS_PATH = '/api/v1/agents?limit=50';
export const DETECTIONS_PATH = '/api/v1/detections?limit=50';

/** What the dashboard reads first, for the default tenant (as it asks before it knows of a demo tenant). */
export const dashboardFirstReads: readonly string[] = [
  dashboardPath(DefaultTenantID),
  AGENTS_PATH,
  DETECTIONS_PATH,
  endpointsPath(DefaultTenantID),
];
