// The start page: network health, counters, the agents list and the newest
// detections, all computed in the browser from four polled answers; on a
// single host with nothing reported yet, the first-run card. Every counter
// and the list beside it cover the same tenants (the default one, and the
// demo's while the demo surface answers) and, for detections, the same day.
import { useQuery, useQueryClient, type QueryClient, type UseQueryResult } from '@tanstack/react-query';
import type { ReactNode } from 'react';
import { useNavigate } from 'react-router-dom';
import { DefaultTenantID, queries } from '../../api/queries';
import type { Agent, Detection, EndpointProcess } from '../../api/types';
import { deploymentCopy, pick, useDeploymentMode } from '../../auth/deployment';
import { useTenantScope } from '../../demo/DemoProvider';
import { summariseEvidence } from '../../shared/evidence';
import { Icon } from '../../shared/Icon';
import { ErrorText, ScrollBox } from '../../shared/layout';
import { QueryRefreshControls } from '../../shared/RefreshControls';
import { FirstRunPanel } from './FirstRunPanel';
import { exportReport } from './report';

const FEED_SIZE = 8;
const RADAR_DOTS = 6;
/** The summary's window: a host is online when it reported within it. */
const ACTIVE_HOST_MS = 120_000;
const DAY_MS = 24 * 3600_000;

const count = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

/** The environment status word, the first rule that applies. */
export function environmentStatus(total: number, online: number, unhealthy: number, processCount: number): string {
  if (total === 0 && processCount === 0) return 'NO DATA';
  if (total === 0 || unhealthy === 0) return 'STABLE';
  if (online === 0) return 'CRITICAL';
  return 'DEGRADED';
}

/** Online agents as a share of all, with one decimal ("66.7"); "0.0" without agents. */
export function healthFigure(online: number, total: number): string {
  return total > 0 ? ((online / total) * 100).toFixed(1) : '0.0';
}

/** Where radar dot `i` of `n` agents sits, in px from the radar's top left corner. */
export function radarPosition(i: number, n: number): { x: number; y: number } {
  const angle = (i / Math.max(n, 1)) * 2 * Math.PI;
  const radius = 40 + (i % 3) * 16;
  return { x: 96 + radius * Math.cos(angle), y: 96 + radius * Math.sin(angle) };
}

/** Whether a row belongs to a tenant in scope (a row that names none does). */
const inScope = (row: { tenant_id?: unknown }, scope: readonly string[]) =>
  typeof row.tenant_id !== 'string' || row.tenant_id === '' || scope.includes(row.tenant_id);

/** The feed: the newest detections of the scope created within the last 24 h, as the counters count them. */
export function feedOf(detections: Detection[], scope: readonly string[], now: number = Date.now()): Detection[] {
  return detections
    .filter((d) => {
      const at = new Date(typeof d.created_at === 'string' ? d.created_at : NaN).getTime();
      return inScope(d, scope) && at >= now - DAY_MS;
    })
    .slice(0, FEED_SIZE);
}

/** One line of Live Monitoring: a registered agent, a host its endpoint agent reports, or hosts reporting no AI tool. */
export interface MonitoredLine {
  key: string;
  name: string;
  kind: string;
  status: string;
}

export interface Monitoring {
  lines: MonitoredLine[];
  agents: Agent[];
  online: number;
  total: number;
  unhealthy: number;
}

/**
 * What Live Monitoring lists and the health card counts, from one set of
 * answers: the agents of the scope, one line per host whose processes the
 * endpoint agent reported within the summary's 120 s (the hosts it counts
 * online), and one line for the hosts it counts that have no process listed
 * (a probe that reports no AI tool). Online, total and unhealthy are the
 * summary's hosts plus the listed agents, so each line is counted once.
 */
export function monitoring(
  counts: { agents: number; total: number; unhealthy: number },
  agentRows: Agent[],
  processes: EndpointProcess[],
  scope: readonly string[],
  now: number = Date.now(),
): Monitoring {
  const agents = agentRows.filter((a) => inScope(a, scope));
  const hosts = new Map<string, string>();
  for (const p of processes) {
    if (new Date(p.last_seen_at).getTime() >= now - ACTIVE_HOST_MS && !hosts.has(p.host_id)) {
      hosts.set(p.host_id, p.host_name || p.host_id);
    }
  }
  const hostsOnline = Math.max(counts.agents, hosts.size);
  const quiet = hostsOnline - hosts.size;
  const lines: MonitoredLine[] = [
    ...agents.map((a, i) => ({ key: `agent:${a.id ?? i}`, name: a.name, kind: a.kind, status: a.status })),
    ...[...hosts].map(([id, name]) => ({ key: `host:${id}`, name, kind: 'pellaris', status: 'online' })),
  ];
  if (quiet > 0) {
    lines.push({
      key: 'hosts:quiet',
      name: `${quiet} ${quiet === 1 ? 'host' : 'hosts'} reporting, no AI tool seen`,
      kind: 'pellaris',
      status: 'online',
    });
  }
  const onlineAgents = agents.filter((a) => a.status === 'online').length;
  return {
    lines,
    agents,
    online: hostsOnline + onlineAgents,
    total: Math.max(counts.total, hostsOnline) + agents.length,
    unhealthy: counts.unhealthy + agents.length - onlineAgents,
  };
}

type Tone = 'error' | 'tertiary' | 'primary';

function severityTone(severity: unknown): Tone {
  const s = String(severity ?? '').toLowerCase();
  if (s === 'critical' || s === 'high') return 'error';
  if (s === 'medium') return 'tertiary';
  return 'primary';
}

const toneStyles: Record<Tone, { icon: string; text: string; badge: string }> = {
  error: { icon: 'error', text: 'text-error', badge: 'bg-error/10' },
  tertiary: { icon: 'warning', text: 'text-tertiary', badge: 'bg-tertiary/10' },
  primary: { icon: 'info', text: 'text-primary-container', badge: 'bg-primary/10' },
};

/** Two-digit local hour and minute, or "--:--" when the time does not parse. */
export function feedTime(value: unknown): string {
  const date = new Date(typeof value === 'string' || typeof value === 'number' ? value : NaN);
  if (Number.isNaN(date.getTime())) return '--:--';
  try {
    return date.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
  } catch {
    return '--:--';
  }
}

function DashboardPlaceholder() {
  return (
    <div data-testid="loading" aria-busy="true" className="animate-pulse space-y-8">
      <div className="flex items-end justify-between">
        <div className="h-10 w-80 rounded bg-surface-container-high" />
        <div className="flex gap-3">
          <div className="h-10 w-36 rounded bg-surface-container-high" />
          <div className="h-10 w-28 rounded bg-surface-container-high" />
        </div>
      </div>
      <div className="grid grid-cols-12 gap-6">
        <div className="col-span-12 h-72 rounded bg-surface-container-high lg:col-span-8" />
        <div className="col-span-12 space-y-6 lg:col-span-4">
          <div className="h-20 rounded bg-surface-container-high" />
          <div className="h-20 rounded bg-surface-container-high" />
          <div className="h-20 rounded bg-surface-container-high" />
        </div>
        <div className="col-span-12 h-[400px] rounded bg-surface-container-high lg:col-span-8" />
        <div className="col-span-12 h-[400px] rounded bg-surface-container-high lg:col-span-4" />
      </div>
      <div className="flex gap-6 overflow-hidden">
        {[0, 1, 2, 3].map((i) => (
          <div key={i} className="h-20 min-w-[280px] rounded bg-surface-container-high" />
        ))}
      </div>
    </div>
  );
}

function Radar({ agents }: { agents: Agent[] }) {
  return (
    <div className="hidden flex-col items-center gap-3 md:flex">
      <div data-testid="radar" className="relative h-48 w-48">
        {[160, 112, 64].map((size) => (
          <div
            key={size}
            className="absolute rounded-full border border-primary-container/40"
            style={{ width: size, height: size, left: 96 - size / 2, top: 96 - size / 2 }}
          />
        ))}
        <div className="absolute left-0 top-1/2 h-px w-full bg-primary-container/30" />
        <div className="absolute left-1/2 top-0 h-full w-px bg-primary-container/30" />
        <div className="absolute h-2 w-2 rounded-full bg-primary-fixed" style={{ left: 92, top: 92 }} />
        {agents.slice(0, RADAR_DOTS).map((agent, i) => {
          const { x, y } = radarPosition(i, agents.length);
          const online = agent.status === 'online';
          return (
            <span
              key={agent.id ?? i}
              data-testid="radar-dot"
              title={`${agent.name} - ${agent.status}`}
              className={`absolute h-3 w-3 rounded-full ${
                online ? 'bg-v-allow shadow-[0_0_8px_#22c55e]' : 'animate-pulse bg-error'
              }`}
              style={{ left: x - 6, top: y - 6 }}
            />
          );
        })}
      </div>
      <div className="flex gap-4 text-xs text-on-surface-variant">
        <span className="flex items-center gap-1">
          <span className="h-2 w-2 rounded-full bg-v-allow" /> Online
        </span>
        <span className="flex items-center gap-1">
          <span className="h-2 w-2 rounded-full bg-error" /> Offline
        </span>
      </div>
    </div>
  );
}

function Figure({
  label,
  testId,
  tone = 'text-on-surface',
  children,
}: {
  label: string;
  testId: string;
  tone?: string;
  children: ReactNode;
}) {
  return (
    <div>
      <dt className="text-xs uppercase tracking-wider text-outline">{label}</dt>
      <dd data-testid={testId} className={`text-xl font-bold ${tone}`}>
        {children}
      </dd>
    </div>
  );
}

function StatCard({
  tone,
  icon,
  label,
  labelClass,
  value,
  caption,
}: {
  tone: 'primary' | 'tertiary' | 'error';
  icon: string;
  label: string;
  labelClass: string;
  value: number;
  caption: string;
}) {
  const styles = {
    primary: { edge: 'border-t-primary hover:border-primary', tile: 'bg-primary text-primary-fixed' },
    tertiary: {
      edge: 'border-t-tertiary-container hover:border-tertiary-container',
      tile: 'bg-tertiary-container text-on-tertiary-container',
    },
    error: { edge: 'border-t-error hover:border-error', tile: 'bg-error-container text-error' },
  }[tone];
  return (
    <div
      data-testid="stat-card"
      className={`rounded-lg border-2 border-outline-variant bg-surface-container-low p-5 transition-colors ${styles.edge}`}
    >
      <div className="mb-3 flex items-center justify-between">
        <span className={`flex h-10 w-10 items-center justify-center rounded ${styles.tile}`}>
          <Icon name={icon} size={22} />
        </span>
        <span className={`text-label-caps uppercase ${labelClass}`}>{label}</span>
      </div>
      <div className="text-4xl font-black text-on-surface">{value}</div>
      <div className="mt-1 text-xs uppercase tracking-wider text-on-surface-variant">{caption}</div>
    </div>
  );
}

function FeedEntry({ detection, last }: { detection: Detection; last: boolean }) {
  const tone = toneStyles[severityTone(detection.severity)];
  return (
    <li data-testid="feed-entry" className="relative flex gap-3 pb-5">
      {!last && <span className="absolute left-[13px] top-8 h-[calc(100%-2rem)] w-px bg-outline-variant" />}
      <span className={`flex h-7 w-7 shrink-0 items-center justify-center rounded-full ${tone.badge} ${tone.text}`}>
        <Icon name={tone.icon} size={14} />
      </span>
      <div className="min-w-0">
        <div className={`text-xs font-bold ${tone.text}`}>
          {`${detection.severity ?? ''} / ${detection.decision ?? ''}`.toUpperCase()}
        </div>
        <div className="truncate text-sm text-on-surface">{summariseEvidence(detection.evidence)}</div>
        <div className="font-mono text-xs text-outline">{feedTime(detection.created_at)}</div>
      </div>
    </li>
  );
}

function ActivityFeed({ events, scope }: { events: UseQueryResult<Detection[]>; scope: readonly string[] }) {
  const navigate = useNavigate();
  const feed = feedOf(events.data ?? [], scope);
  let body: ReactNode;
  if (events.isError) {
    body = (
      <div className="flex flex-1 flex-col items-center justify-center gap-2 text-error">
        <Icon name="cloud_off" size={32} />
        <span>Failed to load events</span>
      </div>
    );
  } else if (feed.length > 0) {
    body = (
      <ol aria-label="Activity feed" className="flex-1">
        {feed.map((detection, i) => (
          <FeedEntry key={detection.id ?? i} detection={detection} last={i === feed.length - 1} />
        ))}
      </ol>
    );
  } else if (events.isPending) {
    body = (
      <div className="flex flex-1 flex-col items-center justify-center gap-2 text-on-surface-variant">
        <Icon name="progress_activity" size={28} className="animate-spin" />
        <span>Loading events...</span>
      </div>
    );
  } else {
    body = (
      <div className="flex flex-1 flex-col items-center justify-center gap-2 text-on-surface-variant">
        <Icon name="check_circle" size={32} className="text-primary-fixed" />
        <span>No detections in the last 24h</span>
      </div>
    );
  }
  return (
    <div className="col-span-12 flex min-h-[400px] flex-col rounded-lg bg-surface-container-low p-6 shadow-lg lg:col-span-4">
      <div className="mb-5 flex items-center justify-between">
        <h2 className="text-lg font-bold text-on-surface">Activity Feed</h2>
        <button
          type="button"
          aria-label="View all events"
          onClick={() => navigate('/events')}
          className="text-on-surface-variant hover:text-primary-fixed"
        >
          <Icon name="open_in_new" size={20} />
        </button>
      </div>
      {body}
      <button
        type="button"
        onClick={() => navigate('/events')}
        className="mt-4 w-full rounded border border-outline-variant py-2 text-label-caps uppercase text-on-surface-variant hover:border-primary-fixed hover:text-primary-fixed"
      >
        View All Detections
      </button>
    </div>
  );
}

const avatarColours: Record<string, string> = {
  gateway: 'bg-primary text-on-primary',
  pellaris: 'bg-tertiary text-on-tertiary',
  cortex: 'bg-secondary text-on-secondary',
};

function AgentStrip({ agents }: { agents: Agent[] }) {
  return (
    <ScrollBox label="Agent strip" className="mt-6 pb-2">
      <div data-testid="agent-strip" className="flex w-max min-w-full gap-6">
        {agents.map((agent, i) => {
          const online = agent.status === 'online';
          const name = String(agent.name ?? '');
          return (
            <div
              key={agent.id ?? i}
              className="flex min-w-[280px] items-center gap-4 rounded-lg border border-outline-variant bg-surface-container-low p-4"
            >
              <span
                className={`flex h-10 w-10 shrink-0 items-center justify-center rounded-full font-bold ${
                  avatarColours[String(agent.kind ?? '').toLowerCase()] ?? 'bg-outline text-on-surface'
                }`}
              >
                {name.charAt(0).toUpperCase()}
              </span>
              <div className="min-w-0 flex-1">
                <div className="truncate font-bold uppercase text-on-surface">{name}</div>
                <div className={`truncate text-xs ${online ? 'text-primary-container' : 'text-tertiary'}`}>
                  {agent.hostname}
                </div>
              </div>
              <div className="flex gap-1">
                {[0, 1, 2, 3].map((d) => (
                  <span
                    key={d}
                    className={`h-1.5 w-1.5 rounded-full ${
                      online ? 'bg-primary-container' : d === 0 ? 'bg-error' : 'bg-outline'
                    }`}
                  />
                ))}
              </div>
            </div>
          );
        })}
      </div>
    </ScrollBox>
  );
}

/**
 * Starts the reads the dashboard draws from (for the default tenant, as the
 * view asks first) before the view mounts; settles when all are answered or
 * have failed.
 */
export function prefetchDashboard(client: QueryClient): Promise<unknown> {
  const scope = [DefaultTenantID];
  return Promise.all([
    client.prefetchQuery(queries.dashboard(scope)),
    client.prefetchQuery(queries.dashboardAgents()),
    client.prefetchQuery(queries.dashboardEvents()),
    client.prefetchQuery(queries.agentEndpointsSummary(scope)),
  ]);
}

export function DashboardView() {
  const scope = useTenantScope();
  const summary = useQuery(queries.dashboard(scope));
  const agentsQuery = useQuery(queries.dashboardAgents());
  const events = useQuery(queries.dashboardEvents());
  const endpoints = useQuery(queries.agentEndpointsSummary(scope));
  const mode = useDeploymentMode();
  const client = useQueryClient();

  if (summary.isPending) return <DashboardPlaceholder />;
  if (summary.isError) return <ErrorText>Failed to load dashboard data.</ErrorText>;

  const monitored = monitoring(
    {
      agents: count(summary.data.agents),
      total: count(summary.data.total_agents),
      unhealthy: count(summary.data.unhealthy_agents),
    },
    agentsQuery.data ?? [],
    endpoints.data ?? [],
    scope,
  );
  const { online, total, unhealthy, agents } = monitored;
  const events24h = count(summary.data.events);
  const alerts = count(summary.data.alerts);
  const processCount = endpoints.data?.length ?? 0;
  const fleet = !mode.isSingleHost;
  const showFirstRun = mode.isSingleHost && total === 0 && processCount === 0;
  const status = environmentStatus(total, online, unhealthy, processCount);
  const health = healthFigure(online, total);

  return (
    <div data-testid="view">
      <div className="mb-8 flex flex-wrap items-end justify-between gap-4">
        <div>
          <h1 className="text-[36px] font-black leading-tight text-on-surface">System Overview</h1>
          <p data-testid="environment-status" className="mt-2 text-lg text-on-surface-variant/80">
            {pick(deploymentCopy.dashboard.heroSubtitle, mode)} Environment status:{' '}
            <strong className="font-bold text-primary-container">{status}</strong>.
          </p>
        </div>
        <div className="flex max-w-full flex-wrap items-center gap-3">
          <QueryRefreshControls query={summary} queryKey={queries.dashboard(scope).queryKey} />
          <button
            type="button"
            onClick={() => exportReport(client, scope)}
            className="flex h-10 items-center gap-2 rounded border border-outline-variant px-4 text-label-caps uppercase text-on-surface hover:border-primary-fixed"
          >
            <Icon name="download" size={18} />
            Export Report
          </button>
          <button
            type="button"
            aria-label="Refresh all dashboard data"
            onClick={() => void client.invalidateQueries()}
            className="flex h-10 items-center gap-2 rounded bg-gradient-to-br from-primary to-secondary-container px-4 text-label-caps uppercase text-white"
          >
            <Icon name="sync" size={18} />
            Refresh
          </button>
        </div>
      </div>

      {showFirstRun && <FirstRunPanel />}

      <div className="grid grid-cols-12 gap-6">
        <div className="col-span-12 flex items-center justify-between gap-6 rounded-lg bg-surface-container-low p-8 shadow-lg lg:col-span-8">
          <div className="min-w-0">
            <div className="text-label-caps uppercase text-on-surface-variant">Network Health</div>
            <div className="mt-2 flex items-baseline gap-1">
              <span data-testid="health-figure" className="text-[60px] font-black leading-none text-on-surface">
                {health}
              </span>
              <span className="text-2xl font-bold text-on-surface-variant">%</span>
            </div>
            <dl className="mt-6 flex flex-wrap gap-x-10 gap-y-4">
              <Figure label="Online" testId="online-figure">
                {online}
              </Figure>
              <Figure label="Unhealthy" testId="unhealthy-figure">
                {unhealthy}
              </Figure>
              <Figure label="Status" testId="liveness" tone={online > 0 ? 'text-primary-container' : 'text-error'}>
                {online > 0 ? 'Active' : 'Down'}
              </Figure>
            </dl>
            <div className="mt-6 h-2 w-64 max-w-full overflow-hidden rounded-full bg-surface-container-high">
              <div
                data-testid="health-bar"
                className="h-full rounded-full bg-primary-container shadow-[0_0_10px_#7495ab]"
                style={{ width: `${Math.min(100, Number(health))}%` }}
              />
            </div>
          </div>
          {fleet && <Radar agents={agents} />}
        </div>

        <div className="col-span-12 space-y-6 lg:col-span-4">
          {fleet && (
            <StatCard
              tone="primary"
              icon="security"
              label={`Pellaris-${total}`}
              labelClass="text-primary-fixed"
              value={online}
              caption="Active Monitoring Agents"
            />
          )}
          <StatCard
            tone="tertiary"
            icon="event_note"
            label="24h Log"
            labelClass="text-tertiary"
            value={events24h}
            caption="System Events Logged"
          />
          {alerts > 0 ? (
            <StatCard
              tone="error"
              icon="warning"
              label="Critical"
              labelClass="text-error"
              value={alerts}
              caption="High-Priority Alerts"
            />
          ) : (
            <StatCard
              tone="primary"
              icon="verified"
              label="Clear"
              labelClass="text-primary-fixed"
              value={alerts}
              caption="High-Priority Alerts"
            />
          )}
        </div>

        <div className="col-span-12 min-h-[400px] rounded-lg bg-surface-container-low p-6 shadow-lg lg:col-span-8">
          <div className="mb-5 flex items-center gap-2 text-primary-fixed">
            <Icon name="monitoring" size={20} />
            <span className="text-label-caps uppercase">Live Monitoring</span>
          </div>
          {monitored.lines.length === 0 ? (
            <div className="flex h-64 flex-col items-center justify-center gap-2 text-outline">
              <Icon name="sensors_off" size={36} />
              <span>No agents registered yet</span>
            </div>
          ) : (
            <ul aria-label="Agents">
              {monitored.lines.map((line) => {
                const live = line.status === 'online';
                return (
                  <li
                    key={line.key}
                    className="flex items-center gap-3 border-b border-outline-variant/30 py-3 last:border-b-0"
                  >
                    <span
                      data-testid="liveness-dot"
                      className={`h-2.5 w-2.5 rounded-full ${
                        live ? 'animate-pulse bg-primary-container shadow-[0_0_8px_#7495ab]' : 'bg-error'
                      }`}
                    />
                    <span className="flex-1 truncate text-on-surface">{line.name}</span>
                    <span className="text-xs uppercase text-outline">{line.kind}</span>
                    <span className={`w-16 text-right text-xs ${live ? 'text-primary-container' : 'text-error'}`}>
                      {line.status}
                    </span>
                  </li>
                );
              })}
            </ul>
          )}
        </div>

        <ActivityFeed events={events} scope={scope} />
      </div>

      {fleet && agents.length > 0 && <AgentStrip agents={agents} />}
    </div>
  );
}
