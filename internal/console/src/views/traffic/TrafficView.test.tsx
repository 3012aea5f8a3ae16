import { screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import type { Call } from '../../api/types';
import { callRow } from '../../test/answers';
import { fakeFetch, json, renderConsole, type FakeHandler } from '../../test/render';

const CALLS = 'GET /api/v1/calls?limit=50';

function serve(calls: Call[] | FakeHandler) {
  return fakeFetch({ [CALLS]: typeof calls === 'function' ? calls : () => json(200, calls) });
}

const rows = () => screen.getAllByTestId('call-row');
const cells = (row: HTMLElement) => within(row).getAllByRole('cell').map((c) => c.textContent);
const counter = () => screen.getByText('Calls Recorded').parentElement;

describe('TrafficView', () => {
  it('shows pulsing bars while loading and only the failure sentence when the read fails', async () => {
    serve(() => new Promise<Response>(() => {}));
    const first = renderConsole({ path: '/traffic' });
    expect(screen.getByTestId('loading')).toBeInTheDocument();
    first.unmount();

    serve(() => json(500, { error: 'database query failed' }));
    renderConsole({ path: '/traffic' });
    expect(await screen.findByText('Failed to load traffic data.')).toBeInTheDocument();
    expect(screen.queryByRole('heading', { name: 'MCP Traffic' })).toBeNull();
  });

  it('replaces shown rows by the failure sentence when a later read fails', async () => {
    let status = 200;
    serve(() => json(status, [callRow()]));
    renderConsole({ path: '/traffic' });
    await screen.findAllByTestId('call-row');
    status = 500;
    await userEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    expect(await screen.findByText('Failed to load traffic data.')).toBeInTheDocument();
  });

  it('says so when nothing was recorded', async () => {
    serve([]);
    renderConsole({ path: '/traffic' });
    const empty = await screen.findByText('No calls recorded yet');
    expect(empty.closest('td')).toHaveAttribute('colspan', '5');
    expect(counter()).toHaveTextContent('0');
  });

  it('lists the calls with tool, method, decision pill, duration and time', async () => {
    serve([
      callRow({ id: '1', tool_name: 'read_file', duration_ms: 12, verdict: { decision: 'allow', severity: 'info', confidence: 0 } }),
      callRow({ id: '2', tool_name: '', method: 'tools/list', duration_ms: 0, verdict: { decision: 'require_approval', severity: 'medium', confidence: 0.5 } }),
      callRow({ id: '3', tool_name: '', method: '', verdict: {} }),
      callRow({ id: '4', verdict: null }),
    ]);
    renderConsole({ path: '/traffic' });
    await screen.findAllByTestId('call-row');
    expect(screen.getByText('Every intercepted call through the Orvel gateway, with its verdict.')).toBeInTheDocument();
    const [allow, list, bare, none] = rows();
    const time = new Date('2026-12-13T10:00:00Z').toLocaleString();
    expect(cells(allow)).toEqual(['read_file', 'tools/call', 'allow', '12 ms', time]);
    expect(cells(list)).toEqual(['tools/list', 'tools/list', 'require approval', '0 ms', time]);
    expect(within(list).getByText('require approval')).toHaveClass('uppercase', 'text-tertiary');
    expect(cells(bare)).toEqual(['-', '', 'unknown', '12 ms', time]);
    expect(cells(none)[2]).toBe('unknown');
    expect(counter()).toHaveTextContent('4');
  });

  it('counts a full answer as "50+"', async () => {
    serve(Array.from({ length: 50 }, (_, i) => callRow({ id: `c-${i}` })));
    renderConsole({ path: '/traffic' });
    expect(await screen.findAllByTestId('call-row')).toHaveLength(50);
    expect(counter()).toHaveTextContent('50+');
  });
});
