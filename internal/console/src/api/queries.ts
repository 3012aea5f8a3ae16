// The catalogue of every cached read of the console: its key, its request,
// the part of the answer the views use, and how often it is polled while a
// view holding it is shown. A view subscribes with useQuery(queries.x()).
import { keepPreviousData, queryOptions } from '@tanstack/react-query';
import { ApiError, getJSON } from './client';
import { AGENTS_PATH, DETECTIONS_PATH, DefaultTenantID, dashboardPath, endpointsPath } from './paths';
import type {
  Agent,
  Approval,
  AuditPage,
  Call,
  DashboardSummary,
  Detection,
  EndpointProcess,
  Flag,
  Rule,
  TenantUsage,
} from './types';

export { DefaultTenantID };

/** The tenants a scoped read covers: the default one unless the caller names more (the demo's). */
const defaultScope: readonly string[] = [DefaultTenantID];

const SECOND = 1000;

/** A list answer, or the list member of an object answer; null or absent reads as empty. */
export function asList<T>(value: unknown): T[] {
  return Array.isArray(value) ? (value as T[]) : [];
}

function member(value: unknown, name: string): unknown {
  return value !== null && typeof value === 'object' ? (value as Record<string, unknown>)[name] : undefined;
}

function asObject<T extends object>(value: unknown): Partial<T> {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Partial<T>) : {};
}

/** getJSON, with the given failed statuses read as `empty`. */
async function getJSONOr<T>(path: string, empty: T, emptyWhen: (status: number) => boolean): Promise<T | unknown> {
  try {
    return await getJSON<unknown>(path);
  } catch (error) {
    if (error instanceof ApiError && emptyWhen(error.status)) return empty;
    throw error;
  }
}

const is404 = (status: number) => status === 404;


async function fetchAgents(path: string): Promise<Agent[]> {
  return asList<Agent>(await getJSONOr(path, [], is404));
}

/** The summaries of the tenants, their counters added up. */
async function fetchSummary(tenants: readonly string[]): Promise<Partial<DashboardSummary>> {
  const answers = await Promise.all(tenants.map(async (t) => asObject<DashboardSummary>(await getJSON<unknown>(dashboardPath(t)))));
  if (answers.length === 1) return answers[0];
  const sum: Record<string, number> = {};
  for (const answer of answers) {
    for (const [key, value] of Object.entries(answer)) {
      if (typeof value === 'number' && Number.isFinite(value)) sum[key] = (sum[key] ?? 0) + value;
    }
  }
  return sum as Partial<DashboardSummary>;
}

/** The processes of the tenants, newest report first. */
async function fetchEndpointProcesses(tenants: readonly string[]): Promise<EndpointProcess[]> {
  const lists = await Promise.all(
    tenants.map(async (t) => asList<EndpointProcess>(member(await getJSONOr(endpointsPath(t), {}, is404), 'processes'))),
  );
  if (lists.length === 1) return lists[0];
  return lists.flat().sort((a, b) => String(b.last_seen_at ?? '').localeCompare(String(a.last_seen_at ?? '')));
}

async function fetchDetections(): Promise<Detection[]> {
  return asList<Detection>(member(await getJSON<unknown>(DETECTIONS_PATH), 'detections'));
}

// The dashboard's reads, answered less than this long ago, are not asked again
// when the view mounts: a page opened at the dashboard has just read them
// (routes.tsx, prefetchRoute) and draws them at once, and asking again would
// put four requests and a second render ahead of its first frame. Their
// periodic refresh is unchanged.
const FRESH_ON_MOUNT = SECOND;

export const queries = {
  /** Dashboard: the summary counters of the tenants in scope. */
  dashboard: (tenants: readonly string[] = defaultScope) =>
    queryOptions({
      queryKey: ['dashboard', ...tenants],
      queryFn: () => fetchSummary(tenants),
      refetchInterval: 5 * SECOND,
      staleTime: FRESH_ON_MOUNT,
      placeholderData: keepPreviousData,
    }),

  /** Dashboard: the agents list. */
  dashboardAgents: () =>
    queryOptions({
      queryKey: ['agents'],
      queryFn: () => fetchAgents(AGENTS_PATH),
      refetchInterval: 10 * SECOND,
      staleTime: FRESH_ON_MOUNT,
    }),

  /** Services: the agents list under a classification filter ("all" for none). */
  agents: (filter: string) =>
    queryOptions({
      queryKey: ['agents', filter],
      queryFn: () =>
        fetchAgents(
          filter === 'all'
            ? AGENTS_PATH
            : `/api/v1/agents?limit=200&classification=${encodeURIComponent(filter)}`,
        ),
      refetchInterval: 30 * SECOND,
    }),

  /** Dashboard: the latest detections. */
  dashboardEvents: () =>
    queryOptions({
      queryKey: ['events'],
      queryFn: fetchDetections,
      refetchInterval: 10 * SECOND,
      staleTime: FRESH_ON_MOUNT,
    }),

  /** Detections: the latest detections. */
  events: () => queryOptions({ queryKey: ['events'], queryFn: fetchDetections, refetchInterval: 15 * SECOND }),

  /** Dashboard: the AI-tool processes of the tenants in scope. */
  agentEndpointsSummary: (tenants: readonly string[] = defaultScope) =>
    queryOptions({
      queryKey: ['agent-endpoints-summary', ...tenants],
      queryFn: () => fetchEndpointProcesses(tenants),
      refetchInterval: 10 * SECOND,
      staleTime: FRESH_ON_MOUNT,
      placeholderData: keepPreviousData,
    }),

  /** AI Tools: the AI-tool processes of the tenants in scope. */
  agentEndpoints: (tenants: readonly string[] = defaultScope) =>
    queryOptions({
      queryKey: ['agent-endpoints', ...tenants],
      queryFn: () => fetchEndpointProcesses(tenants),
      refetchInterval: 30 * SECOND,
      placeholderData: keepPreviousData,
    }),

  /** Traffic: the latest calls. */
  calls: () =>
    queryOptions({
      queryKey: ['calls'],
      queryFn: async () => asList<Call>(await getJSON<unknown>('/api/v1/calls?limit=50')),
      refetchInterval: 15 * SECOND,
    }),

  /** Approvals: the approval requests. */
  approvals: () =>
    queryOptions({
      queryKey: ['approvals'],
      queryFn: async () => asList<Approval>(member(await getJSON<unknown>('/api/v1/approvals'), 'approvals')),
      refetchInterval: 30 * SECOND,
    }),

  /** Policies: the rules. */
  rules: () =>
    queryOptions({
      queryKey: ['rules'],
      queryFn: async () => asList<Rule>(member(await getJSON<unknown>('/api/v1/rules'), 'rules')),
      refetchInterval: 60 * SECOND,
    }),

  /** Audit: the latest entries. */
  audit: () =>
    queryOptions({
      queryKey: ['audit'],
      queryFn: async (): Promise<AuditPage> => {
        const page = asObject<AuditPage>(await getJSON<unknown>('/api/v1/audit?limit=100'));
        return { entries: asList(page.entries), total: typeof page.total === 'number' ? page.total : 0 };
      },
      refetchInterval: 60 * SECOND,
    }),

  /** Audit: the tenant's usage; any 4xx answer means there is none (null). */
  tenantUsage: () =>
    queryOptions({
      queryKey: ['tenantUsage'],
      queryFn: async () => {
        const usage = await getJSONOr('/api/v1/tenant/usage', null, (status) => status >= 400 && status < 500);
        return usage === null ? null : asObject<TenantUsage>(usage);
      },
      refetchInterval: 30 * SECOND,
    }),

  /** Settings: whether the daemon answers the dashboard request at all. */
  settingsHealth: () =>
    queryOptions({
      queryKey: ['settings-health'],
      queryFn: async () => {
        await getJSON<unknown>(dashboardPath(DefaultTenantID));
        return true;
      },
      retry: false,
    }),

  /** Settings: the demo-mode switch. */
  demoMode: () =>
    queryOptions({
      queryKey: ['demo-mode'],
      queryFn: async () => asObject<Flag>(await getJSON<unknown>('/api/v1/settings/demo-mode')),
      retry: 1,
    }),

  /** Settings: the telemetry switch. */
  telemetry: () =>
    queryOptions({
      queryKey: ['telemetry'],
      queryFn: async () => asObject<Flag>(await getJSON<unknown>('/api/v1/settings/telemetry')),
      retry: 1,
    }),
};

export type QueryName = keyof typeof queries;
