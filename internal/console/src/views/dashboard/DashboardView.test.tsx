import { screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import { DefaultTenantID } from '../../api/queries';
import type { Agent, DashboardSummary, Detection, EndpointProcess } from '../../api/types';
import {
  agentRow,
  detectionRow,
  detectionsAnswer,
  processesAnswer,
  processRow,
  summaryAnswer,
} from '../../test/answers';
import { captureDownload, readText } from '../../test/download';
import { fakeFetch, json, jwt, renderConsole, type FakeHandler } from '../../test/render';
import { feedOf, monitoring } from './DashboardView';
import { getIcon } from '../../test/icons';

const DEMO = '11111111-1111-1111-1111-111111111111';
/** A time `seconds` ago, as the daemon writes it. */
const ago = (seconds: number) => new Date(Date.now() - seconds * 1000).toISOString();

const SUMMARY = `GET /api/v1/dashboard/summary?tenant_id=${DefaultTenantID}`;
const AGENTS = 'GET /api/v1/agents?limit=50';
const DETECTIONS = 'GET /api/v1/detections?limit=50';
const ENDPOINTS = `GET /api/v1/agents/endpoints?tenant_id=${DefaultTenantID}`;

/** The daemon's four answers; a handler given for a route replaces its default. */
function serve({
  summary = summaryAnswer(),
  agents = [],
  detections = [],
  processes = [],
  handlers = {},
}: {
  summary?: DashboardSummary;
  agents?: Agent[];
  detections?: Detection[];
  processes?: EndpointProcess[];
  handlers?: Record<string, FakeHandler>;
} = {}) {
  return fakeFetch({
    [SUMMARY]: () => json(200, summary),
    [AGENTS]: () => json(200, agents),
    [DETECTIONS]: () => json(200, detectionsAnswer(detections)),
    [ENDPOINTS]: () => json(200, processesAnswer(processes)),
    ...handlers,
  });
}

const fleetToken = jwt({ email: 'ops@corp.example', roles: ['admin'], host_count: 3 });
const heading = () => screen.findByRole('heading', { name: 'System Overview' });
const firstRun = () => screen.queryByRole('region', { name: 'Connect your laptop' });
const never = () => new Promise<Response>(() => {});

describe('DashboardView', () => {
  it('shows the placeholder while the summary loads and only the failure sentence when it fails', async () => {
    serve({ handlers: { [SUMMARY]: never } });
    const first = renderConsole();
    expect(await screen.findByTestId('loading')).toBeInTheDocument();
    first.unmount();

    serve({ handlers: { [SUMMARY]: () => json(500, { error: 'database query failed' }) } });
    renderConsole();
    expect(await screen.findByText('Failed to load dashboard data.')).toBeInTheDocument();
    expect(screen.queryByRole('heading', { name: 'System Overview' })).toBeNull();
  });

  it('replaces earlier data by the failure sentence when a later poll fails', async () => {
    let status = 200;
    serve({ handlers: { [SUMMARY]: () => json(status, summaryAnswer({ agents: 1, total_agents: 1 })) } });
    renderConsole();
    await heading();
    status = 503;
    await userEvent.click(screen.getByRole('button', { name: 'Refresh all dashboard data' }));
    expect(await screen.findByText('Failed to load dashboard data.')).toBeInTheDocument();
  });

  it.each([
    [{ agents: 1, total_agents: 1, unhealthy_agents: 0 }, 0, '100.0', 'STABLE', 'Active', false],
    [{ agents: 0, total_agents: 2, unhealthy_agents: 1 }, 0, '0.0', 'CRITICAL', 'Down', false],
    [{ agents: 1, total_agents: 2, unhealthy_agents: 1 }, 0, '50.0', 'DEGRADED', 'Active', false],
    [{ agents: 2, total_agents: 3, unhealthy_agents: 0 }, 0, '66.7', 'STABLE', 'Active', false],
    [{}, 0, '0.0', 'NO DATA', 'Down', true],
    [{}, 1, '0.0', 'STABLE', 'Down', false],
  ])('summary %j with %i processes: %s %%, %s, %s, first-run card %s', async (counts, processes, health, status, live, card) => {
    serve({ summary: summaryAnswer(counts), processes: Array.from({ length: processes }, () => processRow()) });
    renderConsole();
    await heading();
    await waitFor(() =>
      expect(screen.getByTestId('environment-status')).toHaveTextContent(
        `Activity on this device. Environment status: ${status}.`,
      ),
    );
    expect(screen.getByTestId('health-figure')).toHaveTextContent(health);
    expect(screen.getByTestId('health-bar')).toHaveStyle({ width: `${health}%` });
    expect(screen.getByTestId('liveness')).toHaveTextContent(live);
    expect(firstRun() !== null).toBe(card);
  });

  it('shows the first-run card before the process list answers and drops it when a process arrives', async () => {
    let answer: (response: Response) => void = () => {};
    serve({ handlers: { [ENDPOINTS]: () => new Promise<Response>((resolve) => (answer = resolve)) } });
    renderConsole();
    await heading();
    expect(firstRun()).not.toBeNull();
    answer(json(200, processesAnswer([processRow()])));
    await waitFor(() => expect(firstRun()).toBeNull());
  });

  it('counts 24 h detections and alerts in their cards', async () => {
    serve({ summary: summaryAnswer({ events: 12, alerts: 3, agents: 1, total_agents: 1 }) });
    renderConsole();
    await heading();
    expect(screen.getByText('System Events Logged').parentElement).toHaveTextContent('12');
    const alerts = screen.getByText('High-Priority Alerts').parentElement!;
    expect(alerts).toHaveTextContent('Critical');
    expect(alerts).toHaveTextContent('3');
    expect(screen.queryByText('Active Monitoring Agents')).toBeNull();
  });

  it('feeds the first 8 detections with tone, words, evidence summary and time', async () => {
    const detections = Array.from({ length: 11 }, (_, i) => detectionRow({ id: `d-${i}`, severity: 'low', created_at: ago(60 + i) }));
    detections[0] = detectionRow({ id: 'd-0', severity: 'MEDIUM', decision: 'deny', evidence: '{"reasons":["x"]}', created_at: ago(30) });
    detections[1] = detectionRow({ id: 'd-1', severity: 'high', decision: 'deny', created_at: ago(40) });
    serve({ summary: summaryAnswer({ agents: 1, total_agents: 1 }), detections });
    renderConsole();
    await heading();
    const entries = await screen.findAllByTestId('feed-entry');
    expect(entries).toHaveLength(8);
    expect(entries[0]).toHaveTextContent('MEDIUM / DENY');
    expect(entries[0]).toHaveTextContent('x');
    expect(getIcon(entries[0], 'warning')).toBeInTheDocument();
    expect(entries[1]).toHaveTextContent('HIGH / DENY');
    expect(getIcon(entries[1], 'error')).toBeInTheDocument();
    expect(getIcon(entries[2], 'info')).toBeInTheDocument();
    expect(entries[2].textContent).toMatch(/\d{2}:\d{2}/);
  });

  it('shows a failed detections read only in the feed, and an empty one as no detections', async () => {
    serve({
      summary: summaryAnswer({ agents: 1, total_agents: 1, events: 4 }),
      handlers: { [DETECTIONS]: () => json(500, { error: 'database query failed' }) },
    });
    const first = renderConsole();
    expect(await screen.findByText('Failed to load events')).toBeInTheDocument();
    expect(screen.getByText('System Events Logged').parentElement).toHaveTextContent('4');
    first.unmount();

    serve({ summary: summaryAnswer({ agents: 1, total_agents: 1 }) });
    renderConsole();
    expect(await screen.findByText('No detections in the last 24h')).toBeInTheDocument();
  });

  it('lists the agents in answer order, and none for a 404', async () => {
    serve({
      agents: [
        agentRow({ id: 'a', name: 'gateway-1', kind: 'gateway', tenant_id: DefaultTenantID }),
        agentRow({ id: 'b', name: 'old', status: 'offline', tenant_id: DefaultTenantID }),
      ],
    });
    const first = renderConsole();
    const list = await screen.findByRole('list', { name: 'Agents' });
    const rows = within(list).getAllByRole('listitem');
    expect(rows.map((row) => row.textContent)).toEqual(['gateway-1gatewayonline', 'oldagentoffline']);
    first.unmount();

    serve({ handlers: { [AGENTS]: () => json(404, { error: 'not found' }) } });
    renderConsole();
    await heading();
    expect(await screen.findByText('No agents registered yet')).toBeInTheDocument();
  });

  it.each(['View all events', 'View All Detections'])('"%s" goes to the detections', async (name) => {
    serve();
    renderConsole();
    await heading();
    await userEvent.click(screen.getByRole('button', { name }));
    expect(screen.getByTestId('location')).toHaveTextContent('/events');
  });

  it('in fleet mode never shows the first-run card and draws the counter, radar and agent strip', async () => {
    const agents = Array.from({ length: 7 }, (_, i) =>
      agentRow({
        id: `a-${i}`,
        tenant_id: DefaultTenantID,
        name: `node${i}`,
        kind: i === 0 ? 'Gateway' : 'cortex',
        status: i === 1 ? 'offline' : 'online',
      }),
    );
    serve({ summary: summaryAnswer({ agents: 0, total_agents: 0 }), agents });
    renderConsole({ token: fleetToken });
    await heading();
    expect(screen.getByTestId('environment-status')).toHaveTextContent('Monitoring pellaris clusters across the fleet.');
    expect(firstRun()).toBeNull();
    // The listed agents are counted: six of seven online.
    expect(screen.getByText('Pellaris-7')).toBeInTheDocument();
    expect(screen.getByTestId('online-figure')).toHaveTextContent('6');
    expect(screen.getByText('Active Monitoring Agents')).toBeInTheDocument();

    const dots = await screen.findAllByTestId('radar-dot');
    expect(dots).toHaveLength(6);
    expect(dots[1]).toHaveAttribute('title', 'node1 - offline');
    const radii = [40, 56, 72, 40, 56, 72];
    dots.forEach((dot, i) => {
      const angle = (i / 7) * 2 * Math.PI;
      expect(parseFloat(dot.style.left) + 6).toBeCloseTo(96 + radii[i] * Math.cos(angle), 5);
      expect(parseFloat(dot.style.top) + 6).toBeCloseTo(96 + radii[i] * Math.sin(angle), 5);
    });

    const strip = screen.getByTestId('agent-strip');
    expect(strip.children).toHaveLength(7);
    expect(strip.children[0].firstElementChild).toHaveClass('bg-primary');
    expect(strip.children[0].firstElementChild).toHaveTextContent('N');
  });
  it('with the demo surface on counts the demo tenant too, beside its agents and detections', async () => {
    const DEMO_SUMMARY = `GET /api/v1/dashboard/summary?tenant_id=${DEMO}`;
    const seen = serve({
      summary: summaryAnswer({ events: 1 }),
      agents: [agentRow({ name: 'demo-coding-agent', kind: 'gateway', tenant_id: DEMO })],
      detections: [
        detectionRow({ id: 'd-1', tenant_id: DEMO, severity: 'critical', created_at: ago(20) }),
        detectionRow({ id: 'd-2', severity: 'low', created_at: ago(30) }),
      ],
      handlers: {
        'GET /api/v1/demo/scenarios': () => json(200, { scenarios: [], demo_tenant: DEMO }),
        [DEMO_SUMMARY]: () => json(200, summaryAnswer({ events: 1, alerts: 1 })),
        [`GET /api/v1/agents/endpoints?tenant_id=${DEMO}`]: () => json(200, processesAnswer([])),
      },
    });
    renderConsole();
    const alerts = () => screen.getByText('High-Priority Alerts').parentElement!;
    await waitFor(() => expect(alerts()).toHaveTextContent('Critical'));
    expect(alerts()).toHaveTextContent('1');
    expect(screen.getByText('System Events Logged').parentElement).toHaveTextContent('2');
    expect(await screen.findAllByTestId('feed-entry')).toHaveLength(2);
    expect(screen.getByRole('list', { name: 'Agents' })).toHaveTextContent('demo-coding-agent');
    expect(screen.getByTestId('online-figure')).toHaveTextContent('1');
    expect(seen.some((r) => r.url.endsWith(`tenant_id=${DEMO}`))).toBe(true);
  });

  it('without it leaves the demo tenant out of the counters and the lists alike', async () => {
    serve({
      summary: summaryAnswer({ agents: 1, total_agents: 1 }),
      agents: [agentRow({ name: 'demo-coding-agent', tenant_id: DEMO })],
      detections: [detectionRow({ tenant_id: DEMO, severity: 'critical', created_at: ago(20) })],
    });
    renderConsole();
    expect(await screen.findByText('No detections in the last 24h')).toBeInTheDocument();
    expect(screen.getByText('High-Priority Alerts').parentElement).toHaveTextContent('Clear');
    // The one host the summary counts is listed, though it reports no AI tool.
    expect(screen.getByRole('list', { name: 'Agents' })).toHaveTextContent('1 host reporting, no AI tool seen');
    expect(screen.queryByText('demo-coding-agent')).toBeNull();
  });
});

describe('feedOf', () => {
  const now = Date.parse('2026-12-15T12:00:00Z');
  const at = (iso: string, tenant_id = DefaultTenantID) => detectionRow({ id: iso + tenant_id, created_at: iso, tenant_id });
  it.each([
    ['an hour ago', at('2026-12-15T11:00:00Z'), [DefaultTenantID], true],
    ['just under a day ago', at('2026-12-14T12:00:01Z'), [DefaultTenantID], true],
    ['over a day ago', at('2026-12-14T11:59:59Z'), [DefaultTenantID], false],
    ['a time that does not parse', at('not a time'), [DefaultTenantID], false],
    ['the zero time', at('0001-01-01T00:00:00Z'), [DefaultTenantID], false],
    ['of the demo tenant, out of scope', at('2026-12-15T11:00:00Z', DEMO), [DefaultTenantID], false],
    ['of the demo tenant, in scope', at('2026-12-15T11:00:00Z', DEMO), [DefaultTenantID, DEMO], true],
    ['naming no tenant', at('2026-12-15T11:00:00Z', ''), [DefaultTenantID], true],
  ])('a detection %s is shown: %s', (_, detection, scope, shown) => {
    expect(feedOf([detection], scope, now)).toHaveLength(shown ? 1 : 0);
  });

  it('keeps the first 8 in answer order', () => {
    const rows = Array.from({ length: 11 }, (_, i) => detectionRow({ id: `d-${i}`, created_at: '2026-12-15T11:00:00Z' }));
    expect(feedOf(rows, [DefaultTenantID], now).map((d) => d.id)).toEqual(rows.slice(0, 8).map((d) => d.id));
  });
});

describe('monitoring', () => {
  const now = Date.parse('2026-12-15T12:00:00Z');
  const seen = (host_id: string, last_seen_at: string) => processRow({ host_id, host_name: `${host_id}.local`, last_seen_at });
  it.each([
    {
      what: 'a host counted, reporting no AI tool',
      counts: { agents: 1, total: 1, unhealthy: 0 },
      agents: [],
      processes: [],
      lines: ['1 host reporting, no AI tool seen:online'],
      figures: [1, 1, 0],
    },
    {
      what: 'two hosts counted, one with processes (two of them)',
      counts: { agents: 2, total: 2, unhealthy: 0 },
      agents: [],
      processes: [seen('a', '2026-12-15T11:59:30Z'), seen('a', '2026-12-15T11:59:00Z')],
      lines: ['a.local:online', '1 host reporting, no AI tool seen:online'],
      figures: [2, 2, 0],
    },
    {
      what: 'processes older than the summary counts',
      counts: { agents: 0, total: 0, unhealthy: 0 },
      agents: [],
      processes: [seen('a', '2026-12-15T11:57:00Z')],
      lines: [],
      figures: [0, 0, 0],
    },
    {
      what: 'agents of the scope, one offline, and one of another tenant',
      counts: { agents: 0, total: 0, unhealthy: 0 },
      agents: [
        agentRow({ id: 'x', name: 'gw', tenant_id: DefaultTenantID }),
        agentRow({ id: 'y', name: 'old', status: 'offline', tenant_id: DefaultTenantID }),
        agentRow({ id: 'z', name: 'demo', tenant_id: DEMO }),
      ],
      processes: [],
      lines: ['gw:online', 'old:offline'],
      figures: [1, 2, 1],
    },
  ])('$what', ({ counts, agents, processes, lines, figures }) => {
    const m = monitoring(counts, agents, processes, [DefaultTenantID], now);
    expect(m.lines.map((l) => `${l.name}:${l.status}`)).toEqual(lines);
    expect([m.online, m.total, m.unhealthy]).toEqual(figures);
  });
});

describe('Export Report', () => {
  it('saves the cached summary, agents and detections as orvel-report-<UTC date>.json', async () => {
    const summary = summaryAnswer({ agents: 1, total_agents: 1, events: 2 });
    const agents = [agentRow({ tenant_id: DefaultTenantID })];
    const detections = [detectionRow({ created_at: ago(60) })];
    serve({ summary, agents, detections });
    const { saved, revoke } = captureDownload();
    renderConsole();
    await screen.findAllByTestId('feed-entry');
    await screen.findByRole('list', { name: 'Agents' });
    await userEvent.click(screen.getByRole('button', { name: /Export Report/ }));

    expect(saved).toHaveLength(1);
    expect(saved[0].name).toBe(`orvel-report-${new Date().toISOString().slice(0, 10)}.json`);
    expect(saved[0].blob.type).toBe('application/json');
    const text = await readText(saved[0].blob);
    expect(text).toBe(JSON.stringify({ summary, agents, events: detections }, null, 2));
    expect(revoke).toHaveBeenCalledWith('blob:report');
  });

  it('leaves out the agents when their read failed', async () => {
    serve({ handlers: { [AGENTS]: () => json(500, { error: 'database query failed' }) } });
    const { saved } = captureDownload();
    renderConsole();
    await screen.findByText('No detections in the last 24h');
    await userEvent.click(screen.getByRole('button', { name: /Export Report/ }));
    const document = JSON.parse(await readText(saved[0].blob));
    expect(Object.keys(document)).toEqual(['summary', 'events']);
  });
});
