import { screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import type { Agent } from '../../api/types';
import { agentRow } from '../../test/answers';
import { fakeFetch, json, jwt, renderConsole, type FakeHandler } from '../../test/render';
import { serviceAge } from './ServicesView';
import { getIcon } from '../../test/icons';

const LIST = 'GET /api/v1/agents?limit=50';
const fleetToken = jwt({ email: 'ops@corp.example', roles: ['admin'], host_count: 3 });
const notConfigured = () => json(503, { error: 'database not configured' });

/** The daemon's agents list (the same rows whatever the filter, as the daemon ignores it) and its actions. */
function serve(agents: Agent[], handlers: Record<string, FakeHandler> = {}) {
  return fakeFetch({ 'GET /api/v1/agents': () => json(200, agents), ...handlers });
}

const rows = () => screen.getAllByTestId('service-row');
const columns = () => within(screen.getByRole('table', { name: 'Services' })).getAllByRole('columnheader');
const cell = (row: HTMLElement, n: number) => within(row).getAllByRole('cell')[n];

describe('serviceAge', () => {
  const now = Date.parse('2026-12-13T12:00:00Z');
  it.each([
    [30, '30 sec ago'],
    [90, '1 min ago'],
    [3600, '1 hour ago'],
    [7200, '2 hours ago'],
    [86400, '1 day ago'],
    [3 * 86400 + 5, '3 days ago'],
    [-5, '-5 sec ago'],
  ])('%i s ago reads %s', (seconds, text) => {
    expect(serviceAge(new Date(now - seconds * 1000).toISOString(), now)).toBe(text);
  });
});

describe('ServicesView', () => {
  it('shows pulsing bars while loading and only the failure sentence when the list fails', async () => {
    fakeFetch({ [LIST]: () => new Promise<Response>(() => {}) });
    const first = renderConsole({ path: '/agents' });
    expect(screen.getByTestId('loading')).toBeInTheDocument();
    first.unmount();

    fakeFetch({ [LIST]: () => json(500, { error: 'database query failed' }) });
    renderConsole({ path: '/agents' });
    expect(await screen.findByText('Failed to load agents data.')).toBeInTheDocument();
  });

  it('lists agents on a single host with identity, class, pulse, version, age and actions', async () => {
    const seen = Date.now() - 90_000;
    serve([
      agentRow({ id: '5f0c9a1e-7b2d', name: 'gw', kind: 'gateway', last_seen_at: new Date(seen).toISOString() }),
      agentRow({ id: 'b2', name: 'sleepy', status: 'offline', last_seen_at: null }),
      agentRow({ id: 'b3', name: 'odd', status: 'degraded', classification: 'enterprise_managed' }),
      agentRow({ id: 'b4', name: 'cut', blocked_at: '2026-12-13T09:00:00Z' }),
    ]);
    renderConsole({ path: '/agents' });
    await screen.findByRole('heading', { name: 'Discovered Services' });
    expect(screen.getByText('Orvel services running on this device.')).toBeInTheDocument();
    expect(columns().map((c) => c.textContent)).toEqual([
      'Entity Identity',
      'Classification',
      'Pulse Status',
      'Version',
      'Last Seen',
      'Actions',
    ]);
    expect(screen.queryByText('Active Units')).toBeNull();

    const [gw, sleepy, odd, cut] = rows();
    expect(getIcon(cell(gw, 0), 'router')).toBeInTheDocument();
    expect(cell(gw, 0)).toHaveTextContent('gw5f0c9a1e...');
    expect(cell(gw, 1)).toHaveTextContent('Shadowgateway');
    expect(cell(gw, 2)).toHaveTextContent('Online');
    expect(cell(gw, 3)).toHaveTextContent('1.4.2');
    expect(cell(gw, 4)).toHaveTextContent('1 min ago');
    expect(within(gw).getByRole('button', { name: 'Promote' })).toHaveAttribute('title', 'Promote to enterprise_managed');
    expect(within(gw).getByRole('button', { name: 'Block' })).toBeInTheDocument();
    expect(gw.className).not.toMatch(/opacity/);

    expect(cell(sleepy, 2)).toHaveTextContent('Offline');
    expect(cell(sleepy, 4)).toHaveTextContent('-');
    expect(sleepy).toHaveClass('opacity-70');

    expect(cell(odd, 2)).toHaveTextContent('Offline');
    expect(odd.className).not.toMatch(/opacity/);
    expect(within(odd).queryByRole('button', { name: 'Promote' })).toBeNull();

    expect(cut).toHaveClass('line-through', 'opacity-50');
    expect(cell(cut, 0)).toHaveTextContent('blocked');
    expect(within(cut).queryByRole('button', { name: 'Block' })).toBeNull();
  });

  it.each([
    ['All Services', null, 'No services discovered yet'],
    ['Unknown / Shadow', 'shadow_agent', 'No unknown services. Every AI tool that has talked to Orvel is registered.'],
    ['Suspicious', 'suspicious', 'No services with classification "Suspicious"'],
    ['Malicious', 'malicious', 'No services with classification "Malicious"'],
  ])('the chip %s asks for its class and says so when nothing is in it', async (chip, classification, text) => {
    // The daemon ignores the class and answers its agents (all "shadow_agent") or nothing.
    const answer = classification === null || classification === 'shadow_agent' ? [] : [agentRow()];
    const seen = serve(answer);
    renderConsole({ path: '/agents' });
    await screen.findByRole('heading', { name: 'Discovered Services' });
    await userEvent.click(screen.getByRole('button', { name: chip }));
    const row = await screen.findByText(text);
    expect(row.closest('td')).toHaveAttribute('colspan', '6');
    const query = classification === null ? '?limit=50' : `?limit=200&classification=${classification}`;
    expect(seen.some((r) => r.url.endsWith(`/api/v1/agents${query}`))).toBe(true);
  });

  it('promotes and blocks one agent, asking before a block, and refreshes the list', async () => {
    const seen = serve([agentRow({ id: 'a-1', name: 'claude' })], {
      'POST /api/v1/agents/a-1/promote': () => json(200, { id: 'a-1' }),
      'POST /api/v1/agents/a-1/block': () => json(200, { id: 'a-1' }),
    });
    const confirm = vi.spyOn(window, 'confirm').mockReturnValueOnce(false).mockReturnValueOnce(true);
    renderConsole({ path: '/agents' });
    await screen.findAllByTestId('service-row');
    const reads = () => seen.filter((r) => r.method === 'GET' && r.url.includes('/api/v1/agents?')).length;

    await userEvent.click(screen.getByRole('button', { name: 'Promote' }));
    await waitFor(() => expect(reads()).toBe(2));

    await userEvent.click(screen.getByRole('button', { name: 'Block' }));
    expect(confirm).toHaveBeenLastCalledWith(
      'Block agent "claude"? Future sessions from this fingerprint will be rejected at the gateway.',
    );
    expect(seen.filter((r) => r.url.endsWith('/block'))).toHaveLength(0);
    await userEvent.click(screen.getByRole('button', { name: 'Block' }));
    await waitFor(() => expect(reads()).toBe(3));
    const blockRequest = seen.find((r) => r.url.endsWith('/api/v1/agents/a-1/block'))!;
    expect(await blockRequest.json()).toEqual({ reason: '' });
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it.each([
    ['Promote', 'promote failed: 503'],
    ['Block', 'block failed: 503'],
  ])('a refused %s shows its failure text and changes nothing', async (button, text) => {
    serve([agentRow({ id: 'a-1' })], {
      'POST /api/v1/agents/a-1/promote': notConfigured,
      'POST /api/v1/agents/a-1/block': notConfigured,
    });
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    renderConsole({ path: '/agents' });
    await screen.findAllByTestId('service-row');
    await userEvent.click(screen.getByRole('button', { name: button }));
    expect(await screen.findByRole('alert')).toHaveTextContent(text);
    expect(screen.getByRole('button', { name: button })).toBeEnabled();
    expect(rows()).toHaveLength(1);
  });

  it('in fleet mode selects agents and acts on them in bulk', async () => {
    let bulkStatus = 503;
    const seen = serve(
      [
        agentRow({ id: 'a-1', name: 'one' }),
        agentRow({ id: 'a-2', name: 'two', status: 'offline' }),
        agentRow({ id: 'a-3', name: 'three' }),
      ],
      { 'POST /api/v1/agents/bulk': () => json(bulkStatus, bulkStatus === 200 ? { updated: 2 } : { error: 'database not configured' }) },
    );
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(true);
    renderConsole({ path: '/agents', token: fleetToken });
    await screen.findAllByTestId('service-row');
    expect(columns()).toHaveLength(8);
    expect(screen.getByText('Active Units').parentElement).toHaveTextContent('2');
    expect(screen.getByText('Registered Orvel services and other agents detected and classified on the network.')).toBeInTheDocument();

    await userEvent.click(screen.getByRole('checkbox', { name: 'Select one' }));
    expect(screen.getByTestId('selection-bar')).toHaveTextContent('1 agent selected');
    await userEvent.click(screen.getByRole('checkbox', { name: 'Select three' }));
    expect(screen.getByTestId('selection-bar')).toHaveTextContent('2 agents selected');

    await userEvent.click(screen.getByRole('button', { name: 'Block selected' }));
    expect(confirm).toHaveBeenCalledWith(
      'Block 2 agents? Future sessions from these fingerprints will be rejected at the gateway.',
    );
    expect(await screen.findByRole('alert')).toHaveTextContent('bulk block failed: 503');
    expect(screen.getByTestId('selection-bar')).toHaveTextContent('2 agents selected');
    const request = seen.find((r) => r.method === 'POST')!;
    expect(await request.json()).toEqual({ action: 'block', ids: ['a-1', 'a-3'] });

    bulkStatus = 200;
    await userEvent.click(screen.getByRole('button', { name: 'Promote selected' }));
    await waitFor(() => expect(screen.queryByTestId('selection-bar')).toBeNull());
    expect(screen.queryByRole('alert')).toBeNull();
    expect(await seen.filter((r) => r.method === 'POST')[1].json()).toEqual({ action: 'promote', ids: ['a-1', 'a-3'] });

    const all = screen.getByRole('checkbox', { name: 'Select all visible' });
    await userEvent.click(all);
    expect(all).toBeChecked();
    expect(screen.getByTestId('selection-bar')).toHaveTextContent('3 agents selected');
    await userEvent.click(screen.getByRole('button', { name: 'Clear' }));
    expect(all).not.toBeChecked();
  });

  it('in fleet mode with no agents leaves "Select all visible" unticked and selects nothing', async () => {
    serve([]);
    renderConsole({ path: '/agents', token: fleetToken });
    const all = await screen.findByRole('checkbox', { name: 'Select all visible' });
    expect(all).not.toBeChecked();
    await userEvent.click(all);
    expect(all).not.toBeChecked();
    expect(screen.queryByTestId('selection-bar')).toBeNull();
    expect(screen.getByText('No services discovered yet').closest('td')).toHaveAttribute('colspan', '8');
  });
});
