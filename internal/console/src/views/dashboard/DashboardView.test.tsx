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
    const detections = Array.from({ length: 11 }, (_, i) => detectionRow({ id: `d-${i}`, severity: 'low' }));
    detections[0] = detectionRow({ id: 'd-0', severity: 'MEDIUM', decision: 'deny', evidence: '{"reasons":["x"]}' });
    detections[1] = detectionRow({ id: 'd-1', severity: 'high', decision: 'deny', created_at: 'not a time' });
    serve({ summary: summaryAnswer({ agents: 1, total_agents: 1 }), detections });
    renderConsole();
    await heading();
    const entries = await screen.findAllByTestId('feed-entry');
    expect(entries).toHaveLength(8);
    expect(entries[0]).toHaveTextContent('MEDIUM / DENY');
    expect(entries[0]).toHaveTextContent('x');
    expect(within(entries[0]).getByText('warning')).toBeInTheDocument();
    expect(entries[1]).toHaveTextContent('HIGH / DENY');
    expect(within(entries[1]).getByText('error')).toBeInTheDocument();
    expect(entries[1]).toHaveTextContent('--:--');
    expect(within(entries[2]).getByText('info')).toBeInTheDocument();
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
      agents: [agentRow({ id: 'a', name: 'gateway-1', kind: 'gateway' }), agentRow({ id: 'b', name: 'old', status: 'offline' })],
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
      agentRow({ id: `a-${i}`, name: `node${i}`, kind: i === 0 ? 'Gateway' : 'cortex', status: i === 1 ? 'offline' : 'online' }),
    );
    serve({ summary: summaryAnswer({ agents: 0, total_agents: 0 }), agents });
    renderConsole({ token: fleetToken });
    await heading();
    expect(screen.getByTestId('environment-status')).toHaveTextContent('Monitoring pellaris clusters across the fleet.');
    expect(firstRun()).toBeNull();
    expect(screen.getByText('Pellaris-0')).toBeInTheDocument();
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
});

describe('Export Report', () => {
  it('saves the cached summary, agents and detections as orvel-report-<UTC date>.json', async () => {
    const summary = summaryAnswer({ agents: 1, total_agents: 1, events: 2 });
    const agents = [agentRow()];
    const detections = [detectionRow()];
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
