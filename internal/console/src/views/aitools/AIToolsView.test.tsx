import { screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import { DefaultTenantID } from '../../api/queries';
import type { EndpointProcess } from '../../api/types';
import { processesAnswer, processRow } from '../../test/answers';
import { fakeFetch, json, jwt, renderConsole, type FakeHandler } from '../../test/render';
import { shortAge } from './AIToolsView';
import { getIcon } from '../../test/icons';

const ENDPOINTS = `GET /api/v1/agents/endpoints?tenant_id=${DefaultTenantID}`;
const fleetToken = jwt({ email: 'ops@corp.example', roles: ['admin'], host_count: 3 });

function serve(processes: EndpointProcess[] | FakeHandler) {
  return fakeFetch({ [ENDPOINTS]: typeof processes === 'function' ? processes : () => json(200, processesAnswer(processes)) });
}

const count = () => screen.getByTestId('process-count').textContent;
const groupNames = () => screen.getAllByTestId('host-group').map((g) => g.getAttribute('aria-label'));
const cell = (row: HTMLElement, n: number) => within(row).getAllByRole('cell')[n];
const ago = (seconds: number) => new Date(Date.now() - seconds * 1000).toISOString();

describe('shortAge', () => {
  const now = Date.parse('2026-12-13T12:00:00Z');
  it.each([
    [-30, 'just now'],
    [0, '0s ago'],
    [59, '59s ago'],
    [60, '1m ago'],
    [3599, '59m ago'],
    [7200, '2h ago'],
    [86400 * 2, '2d ago'],
  ])('%i s ago reads %s', (seconds, text) => {
    expect(shortAge(new Date(now - seconds * 1000).toISOString(), now)).toBe(text);
  });
});

describe('AIToolsView', () => {
  it('keeps header and filters while loading, and adds the failure box when the read fails', async () => {
    serve(() => new Promise<Response>(() => {}));
    const first = renderConsole({ path: '/agents/endpoints' });
    expect(screen.getByText('Loading discovered processes…')).toBeInTheDocument();
    expect(screen.getByRole('heading', { name: 'AI Tools on this Device' })).toBeInTheDocument();
    first.unmount();

    serve(() => json(500, { error: 'list failed' }));
    renderConsole({ path: '/agents/endpoints' });
    expect(await screen.findByRole('alert')).toHaveTextContent('Failed to load discovered processes: API error: 500');
    expect(screen.getByRole('group', { name: 'Classification filter' })).toBeInTheDocument();
  });

  it.each([
    ['an empty list', () => json(200, processesAnswer([]))],
    ['a 404', () => json(404, { error: 'not found' })],
    ['a store not configured', () => json(200, { processes: [], total: 0, note: 'endpoint inventory store not configured' })],
  ])('says how to turn the probe on for %s', async (_, handler) => {
    serve(handler);
    renderConsole({ path: '/agents/endpoints' });
    expect(await screen.findByText('No AI-API-talking processes observed in the active window.')).toBeInTheDocument();
    const hint = screen.getByText(/Pellaris config needs/);
    expect(hint).toHaveTextContent(
      'No AI tools observed yet. Make sure the Pellaris daemon is running on this device — see install-solo.md. Pellaris config needs endpoint_probe.enabled = true.',
    );
    expect(within(hint).getByText('endpoint_probe.enabled = true').tagName).toBe('CODE');
    expect(count()).toBe('0 processes');
  });

  it('on a single host shows one process without a group header', async () => {
    serve([
      processRow({
        executable: '/usr/local/bin/node',
        parent_executable: '/usr/bin/bash',
        cmdline: 'node server.js --stdio',
        detection_signals: ['cmdline:--mcp', 'endpoint:api.anthropic.com', 'odd', 'cmdline:a:b'],
        established_endpoints: [{ remote_host: 'api.anthropic.com', remote_port: 443, protocol: 'tcp' }],
        first_seen_at: ago(125),
        last_seen_at: ago(10),
      }),
    ]);
    renderConsole({ path: '/agents/endpoints' });
    const [row] = await screen.findAllByTestId('process-row');
    expect(screen.getByText('AI-API-talking processes observed on this device by the Pellaris daemon. Auto-refreshes every 30 seconds.')).toBeInTheDocument();
    expect(count()).toBe('1 process');
    expect(screen.queryByRole('group', { name: 'Host filter' })).toBeNull();
    expect(screen.queryByText(/last activity/)).toBeNull();

    expect(cell(row, 0)).toHaveTextContent('nodepid 4242 · parent bashnode server.js --stdio');
    expect(within(cell(row, 0)).getByText('bash')).toHaveAttribute('title', '/usr/bin/bash');
    expect(within(cell(row, 0)).getByText('node server.js --stdio')).toHaveAttribute('title', 'node server.js --stdio');
    expect(cell(row, 1)).toHaveTextContent('Shadow');

    const chips = within(cell(row, 2)).getAllByTestId('signal-chip');
    expect(chips.map((c) => c.textContent)).toEqual(['cmdline--mcp', 'endpointapi.anthropic.com', 'tagodd', 'cmdlinea:b']);
    expect(chips[0]).toHaveClass('text-primary-container');
    expect(chips[1]).toHaveClass('bg-secondary-container/60');
    expect(chips[2]).toHaveClass('bg-outline/15');

    expect(cell(row, 3)).toHaveTextContent('api.anthropic.com:443 (tcp)');
    expect(cell(row, 4)).toHaveTextContent('2m ago');
    expect(cell(row, 5)).toHaveTextContent('10s ago');
  });

  it('shows a path without "/" whole, no parent when there is none, and dashes for empty lists', async () => {
    serve([processRow({ executable: 'C:\\Tools\\Cursor\\Cursor.exe', parent_executable: '' })]);
    renderConsole({ path: '/agents/endpoints' });
    const [row] = await screen.findAllByTestId('process-row');
    expect(cell(row, 0)).toHaveTextContent('C:\\Tools\\Cursor\\Cursor.exepid 4242node');
    expect(cell(row, 0)).not.toHaveTextContent('parent');
    expect(cell(row, 2)).toHaveTextContent('—');
    expect(cell(row, 3)).toHaveTextContent('—');
  });

  it('in fleet mode groups by host in name order and filters by host and class in the browser', async () => {
    const seen = serve([
      processRow({ id: 'z1', host_id: 'zeta-0123456789abcdef', host_name: 'zeta', host_os: 'linux', last_seen_at: ago(30) }),
      processRow({ id: 'a1', host_id: 'alpha-0123456789abcdef', host_name: 'alpha', host_os: 'darwin', last_seen_at: ago(400) }),
      processRow({ id: 'z2', host_id: 'zeta-0123456789abcdef', host_name: 'zeta', host_os: 'linux', classification: 'malicious', last_seen_at: ago(5) }),
      processRow({ id: 'a2', host_id: 'alpha-0123456789abcdef', host_name: 'alpha', host_os: 'darwin', last_seen_at: ago(200) }),
      processRow({ id: 'a3', host_id: 'alpha-0123456789abcdef', host_name: 'alpha', host_os: 'darwin', last_seen_at: ago(3000) }),
    ]);
    renderConsole({ path: '/agents/endpoints', token: fleetToken });
    await screen.findAllByTestId('process-row');
    expect(groupNames()).toEqual(['alpha', 'zeta']);
    expect(count()).toBe('5 processes across 2 hosts');

    const alpha = screen.getByRole('region', { name: 'alpha' });
    expect(alpha).toHaveTextContent('alpha-012345… · darwin');
    expect(alpha).toHaveTextContent('3 processes · last activity 3m ago');
    expect(getIcon(alpha, 'laptop_mac').parentElement).toHaveAttribute('title', 'darwin');
    expect(getIcon(screen.getByRole('region', { name: 'zeta' }), 'computer')).toBeInTheDocument();

    await userEvent.click(screen.getByRole('button', { name: 'Linux' }));
    expect(groupNames()).toEqual(['zeta']);
    expect(count()).toBe('2 processes across 1 host');
    await userEvent.click(screen.getByRole('button', { name: 'Malicious' }));
    expect(count()).toBe('1 process across 1 host');
    await userEvent.click(screen.getByRole('button', { name: 'macOS' }));
    expect(screen.getByText('No AI-API-talking processes observed in the active window.')).toBeInTheDocument();
    expect(screen.getByText(/Deploy the Pellaris daemon on a developer laptop/)).toBeInTheDocument();
    expect(seen.filter((r) => r.url.includes('/api/v1/agents/endpoints'))).toHaveLength(1);
  });

  it('on a single host filters by class only', async () => {
    serve([
      processRow({ id: 'w', host_os: 'windows' }),
      processRow({ id: 'e', host_os: 'windows', classification: 'enterprise_managed' }),
    ]);
    renderConsole({ path: '/agents/endpoints' });
    await screen.findAllByTestId('process-row');
    expect(count()).toBe('2 processes');
    await userEvent.click(screen.getByRole('button', { name: 'Enterprise Managed' }));
    expect(count()).toBe('1 process');
    expect(within(screen.getByTestId('process-row')).getByText('Enterprise')).toBeInTheDocument();
  });
});
