import { act, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeFetch, json, renderConsole } from '../test/render';
import { progressPercent } from './DemoBanner';
import { SHOWN_RUNS_KEY, type ScenarioStatus } from './useScenarioWatcher';

function scenario(id: string, state: string, extra: Partial<ScenarioStatus> = {}): ScenarioStatus {
  return {
    id,
    title: `Title ${id}`,
    subtitle: `Sub ${id}`,
    body: `Body ${id}`,
    duration_ms: 10_000,
    lands_on: `/lands/${id}`,
    state,
    elapsed_ms: 0,
    ...extra,
  };
}

// The daemon's demo surface: a list the test changes between polls.
let scenarios: ScenarioStatus[] | null;
let resetStatus: number;

beforeEach(() => {
  window.localStorage.clear();
  scenarios = [];
  resetStatus = 200;
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
});

function serve() {
  return fakeFetch({
    'GET /api/v1/demo/scenarios': () =>
      scenarios === null ? json(404, { error: 'demo surface not enabled' }) : json(200, { scenarios, demo_tenant: 'd' }),
    'POST /api/v1/demo/reset': () => {
      if (resetStatus === 200) scenarios = (scenarios ?? []).map((s) => ({ ...s, state: 'idle', elapsed_ms: 0 }));
      return resetStatus === 200 ? json(200, { reset: true }) : json(resetStatus, { error: 'wipe failed' });
    },
  });
}

async function nextPoll() {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(2000);
  });
}

const location = () => screen.getByTestId('location').textContent;
const banner = () => screen.queryByRole('region', { name: 'Demo scenario banner' });

describe('DemoBanner', () => {
  it('with demo mode off shows nothing and keeps polling every 2 s', async () => {
    scenarios = null;
    const seen = serve();
    renderConsole();
    await nextPoll();
    await nextPoll();
    expect(banner()).toBeNull();
    expect(seen.filter((r) => r.url.endsWith('/api/v1/demo/scenarios'))).toHaveLength(3);
    expect(seen.every((r) => !r.headers.has('X-CSRF-Token') && !r.headers.has('Authorization'))).toBe(true);
  });

  it('takes the user once per run to where a running scenario lands', async () => {
    scenarios = [scenario('a', 'idle'), scenario('b', 'running', { elapsed_ms: 2500, started_at: '2026-12-15T10:00:00Z' })];
    serve();
    renderConsole();
    await waitFor(() => expect(location()).toBe('/lands/b?scenario=b'));
    expect(banner()).toHaveTextContent('DEMO · Sub b');
    expect(screen.getByTestId('scenario-state')).toHaveTextContent('RUNNING');
    expect(screen.getByRole('progressbar', { name: 'Scenario progress: 25 percent' })).toBeInTheDocument();

    await userEvent.click(screen.getByRole('button', { name: 'STOP & RESET' }));
    await waitFor(() => expect(location()).toBe('/'));
    await nextPoll();
    expect(banner()).toBeNull();

    // Started again: a new run, shown once more.
    scenarios = scenarios!.map((s) => (s.id === 'b' ? { ...s, state: 'running', started_at: '2026-12-15T10:05:00Z' } : s));
    await nextPoll();
    await waitFor(() => expect(location()).toBe('/lands/b?scenario=b'));
  });

  it('a reload or a second tab stays where it was opened while a run already shown goes on', async () => {
    scenarios = [scenario('good', 'completed', { started_at: '2026-12-15T09:00:00Z' })];
    serve();
    const first = renderConsole();
    await waitFor(() => expect(location()).toBe('/lands/good?scenario=good'));
    first.unmount();

    // Same browser (same local storage), a new page at another view.
    renderConsole({ path: '/approvals' });
    await waitFor(() => expect(banner()).not.toBeNull());
    await nextPoll();
    expect(location()).toBe('/approvals');
    expect(JSON.parse(window.localStorage.getItem(SHOWN_RUNS_KEY) ?? '[]')).toEqual(['good@2026-12-15T09:00:00Z']);
  });

  it('shows a running scenario over a completed one before it, and moves to it once', async () => {
    scenarios = [
      scenario('good', 'completed', { elapsed_ms: 45_000, started_at: '2026-12-15T09:00:00Z' }),
      scenario('approved', 'running', { elapsed_ms: 1_000, started_at: '2026-12-15T09:01:00Z' }),
    ];
    window.localStorage.setItem(SHOWN_RUNS_KEY, JSON.stringify(['good@2026-12-15T09:00:00Z']));
    serve();
    renderConsole({ path: '/settings' });
    await waitFor(() => expect(location()).toBe('/lands/approved?scenario=approved'));
    expect(banner()).toHaveTextContent('Title approved');
    expect(screen.getByTestId('scenario-state')).toHaveTextContent('RUNNING');
  });

  it('without local storage still moves a page only once per run', async () => {
    scenarios = [scenario('b', 'running', { started_at: '2026-12-15T10:00:00Z' })];
    serve();
    const storage = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    try {
      renderConsole();
      await waitFor(() => expect(location()).toBe('/lands/b?scenario=b'));
      await userEvent.click(screen.getByRole('button', { name: 'STOP & RESET' }));
      await waitFor(() => expect(location()).toBe('/'));
      scenarios = [scenario('b', 'running', { started_at: '2026-12-15T10:00:00Z' })];
      await nextPoll();
      await nextPoll();
      expect(location()).toBe('/');
    } finally {
      storage.mockRestore();
    }
  });

  it.each([
    ['idle', 'READY'],
    ['stopped', 'STOPPED'],
    ['completed', 'COMPLETE'],
    ['paused', 'paused'],
  ])('an address naming a %s scenario shows %s', async (state, label) => {
    scenarios = [scenario('a', 'running'), scenario('b', state, { elapsed_ms: 99_000 })];
    serve();
    renderConsole({ path: '/lands/b?scenario=b' });
    await waitFor(() => expect(screen.getByTestId('scenario-state')).toHaveTextContent(label));
    expect(banner()).toHaveTextContent('Title b');
    expect(location()).toBe('/lands/b?scenario=b');
  });

  it('a refused reset stays where it is and says so in the strip', async () => {
    scenarios = [scenario('a', 'completed', { elapsed_ms: 10_000 })];
    resetStatus = 500;
    serve();
    renderConsole({ path: '/lands/a?scenario=a' });
    await userEvent.click(await screen.findByRole('button', { name: 'STOP & RESET' }));
    expect(await screen.findByRole('alert')).toHaveTextContent('reset failed: 500: wipe failed');
    expect(location()).toBe('/lands/a?scenario=a');
    expect(banner()).not.toBeNull();
  });

  it('hides the strip when a poll fails and shows it again when one succeeds', async () => {
    scenarios = [scenario('a', 'running')];
    serve();
    renderConsole({ path: '/lands/a' });
    await waitFor(() => expect(banner()).not.toBeNull());
    scenarios = null;
    await nextPoll();
    expect(banner()).toBeNull();
    scenarios = [scenario('a', 'running')];
    await nextPoll();
    expect(banner()).not.toBeNull();
  });

  it('a list answer without scenarios, or not JSON, shows nothing', async () => {
    const seen = fakeFetch({
      'GET /api/v1/demo/scenarios': () =>
        seen.length === 1 ? json(200, { scenarios: null }) : new Response('<html>', { status: 200 }),
    });
    renderConsole();
    await nextPoll();
    expect(banner()).toBeNull();
  });
});

describe('progressPercent', () => {
  it.each([
    [0, 10_000, 0],
    [2_504, 10_000, 25],
    [10_000, 10_000, 100],
    [35_000, 10_000, 100],
    [5, 0, 100],
    [0, 0, 0],
  ])('%i of %i ms is %i percent', (elapsed_ms, duration_ms, percent) => {
    expect(progressPercent({ elapsed_ms, duration_ms })).toBe(percent);
  });
});
