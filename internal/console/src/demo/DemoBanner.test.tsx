import { act, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { callRow } from '../test/answers';
import { fakeFetch, json, renderConsole, type FakeHandler } from '../test/render';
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

function serve(more: Record<string, FakeHandler> = {}) {
  return fakeFetch({
    ...more,
    'GET /api/v1/demo/scenarios': () =>
      scenarios === null ? json(404, { error: 'demo surface not enabled' }) : json(200, { scenarios, demo_tenant: 'd' }),
    'POST /api/v1/demo/reset': () => {
      if (resetStatus === 200) scenarios = (scenarios ?? []).map((s) => ({ ...s, state: 'idle', elapsed_ms: 0 }));
      return resetStatus === 200 ? json(200, { reset: true }) : json(resetStatus, { error: 'wipe failed' });
    },
  });
}

/** The next poll, answered and shown (an answer is shown a moment after it arrives). */
async function nextPoll() {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(2000);
  });
  await act(() => new Promise((resolve) => setTimeout(resolve, 20)));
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

  it('never moves a page to a run that had completed when the page saw it first', async () => {
    scenarios = [scenario('good', 'completed', { elapsed_ms: 600_000, started_at: '2026-12-15T09:00:00Z' })];
    serve();
    renderConsole({ path: '/settings' });
    await waitFor(() => expect(screen.getByTestId('scenario-state')).toHaveTextContent('COMPLETE'));
    expect(screen.getByRole('progressbar', { name: 'Scenario progress: 100 percent' })).toBeInTheDocument();
    await nextPoll();
    expect(location()).toBe('/settings');
    expect(window.localStorage.getItem(SHOWN_RUNS_KEY)).toBeNull();
  });

  it('a second page, a reload, or a page the user goes to stays where it is while a run already shown goes on', async () => {
    scenarios = [scenario('good', 'running', { started_at: '2026-12-15T09:00:00Z' })];
    serve();
    const first = renderConsole();
    await waitFor(() => expect(location()).toBe('/lands/good?scenario=good'));
    // Going elsewhere (a side-bar link drops the query) is not undone.
    await userEvent.click(screen.getByRole('link', { name: 'Approvals' }));
    await nextPoll();
    expect(location()).toBe('/approvals');
    first.unmount();

    // Same browser (same local storage), a new page at another view.
    renderConsole({ path: '/settings' });
    await waitFor(() => expect(banner()).not.toBeNull());
    await nextPoll();
    expect(location()).toBe('/settings');
    expect(JSON.parse(window.localStorage.getItem(SHOWN_RUNS_KEY) ?? '[]')).toEqual(['good@2026-12-15T09:00:00Z']);
  });

  it('follows the newest run whatever the catalogue order and the address, moving once to each new one', async () => {
    // "good" ran to its end and was shown; then the others start one after another.
    scenarios = [
      scenario('good', 'completed', { elapsed_ms: 60_000, started_at: '2026-12-15T09:00:00Z' }),
      scenario('injected', 'idle'),
      scenario('shadow', 'idle'),
      scenario('faked', 'idle', { lands_on: '/lands/shadow' }),
    ];
    serve();
    const page = renderConsole({ path: '/lands/good?scenario=good' });
    await waitFor(() => expect(banner()).toHaveTextContent('Title good'));

    const start = (id: string) => {
      scenarios = scenarios!.map((s) =>
        s.state === 'running' || s.state === 'completed'
          ? { ...s, elapsed_ms: s.elapsed_ms + 5_000 }
          : s.id === id
            ? { ...s, state: 'running', elapsed_ms: 1_000, started_at: `2026-12-15T09:0${scenarios!.indexOf(s)}:00Z` }
            : s,
      );
    };
    start('injected');
    await nextPoll();
    await waitFor(() => expect(location()).toBe('/lands/injected?scenario=injected'));
    expect(banner()).toHaveTextContent('Title injected');
    expect(screen.getByTestId('scenario-state')).toHaveTextContent('RUNNING');

    // Two running: the one started last, though the catalogue and the address name the other.
    start('shadow');
    await nextPoll();
    await waitFor(() => expect(location()).toBe('/lands/shadow?scenario=shadow'));
    expect(banner()).toHaveTextContent('Title shadow');

    // A newer run that lands where the page already is: shown, the address left alone.
    start('faked');
    await nextPoll();
    await waitFor(() => expect(banner()).toHaveTextContent('Title faked'));
    expect(location()).toBe('/lands/shadow?scenario=shadow');

    // A page opened at an address naming an older run: the newest still shows, and nothing moves.
    page.unmount();
    renderConsole({ path: '/lands/injected?scenario=injected' });
    await waitFor(() => expect(banner()).toHaveTextContent('Title faked'));

    // All ended: the one started last of the completed ones, at 100 %.
    scenarios = scenarios!.map((s) => (s.state === 'running' ? { ...s, state: 'completed' } : s));
    await nextPoll();
    await waitFor(() => expect(screen.getByTestId('scenario-state')).toHaveTextContent('COMPLETE'));
    expect(banner()).toHaveTextContent('Title faked');
    expect(screen.getByRole('progressbar', { name: 'Scenario progress: 100 percent' })).toBeInTheDocument();
    expect(location()).toBe('/lands/injected?scenario=injected');
  });

  it('shows a running scenario over a newer completed one, and moves to it once', async () => {
    scenarios = [
      scenario('good', 'running', { elapsed_ms: 30_000, started_at: '2026-12-15T09:00:00Z' }),
      scenario('faked', 'completed', { elapsed_ms: 20_000, started_at: '2026-12-15T09:00:10Z' }),
    ];
    serve();
    renderConsole({ path: '/settings' });
    await waitFor(() => expect(location()).toBe('/lands/good?scenario=good'));
    expect(banner()).toHaveTextContent('Title good');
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
    ['idle', 'READY', 0],
    ['stopped', 'STOPPED', 100],
    ['paused', 'paused', 100],
  ])('with nothing running or completed, an address naming a %s scenario shows %s', async (state, label, percent) => {
    scenarios = [scenario('a', 'stopped', { elapsed_ms: 1_000 }), scenario('b', state, { elapsed_ms: state === 'idle' ? 0 : 99_000 })];
    serve();
    renderConsole({ path: '/lands/b?scenario=b' });
    await waitFor(() => expect(screen.getByTestId('scenario-state')).toHaveTextContent(label));
    expect(banner()).toHaveTextContent('Title b');
    expect(screen.getByRole('progressbar', { name: `Scenario progress: ${percent} percent` })).toBeInTheDocument();
    expect(location()).toBe('/lands/b?scenario=b');
  });

  it('says COMPLETE only once the view shown has read the rows the run wrote', async () => {
    scenarios = [scenario('good', 'running', { lands_on: '/traffic', elapsed_ms: 30_000, started_at: '2026-12-15T09:00:00Z' })];
    let calls = [callRow({ id: 'c-1' })];
    let answerCalls: (() => void) | null = null;
    const seen = serve({
      'GET /api/v1/calls?limit=50': () =>
        answerCalls === null && seen.filter((r) => r.url.includes('/calls')).length > 1
          ? new Promise<Response>((resolve) => (answerCalls = () => resolve(json(200, calls))))
          : json(200, calls),
    });
    renderConsole({ path: '/traffic' });
    await waitFor(() => expect(screen.getAllByTestId('call-row')).toHaveLength(1));
    expect(screen.getByTestId('scenario-state')).toHaveTextContent('RUNNING');

    // The run wrote its last row and ended: the list is read again first.
    calls = [callRow({ id: 'c-2', tool_name: 'create_comment' }), ...calls];
    scenarios = [{ ...scenarios![0], state: 'completed', elapsed_ms: 40_000 }];
    await nextPoll();
    await waitFor(() => expect(answerCalls).not.toBeNull());
    expect(screen.getByTestId('scenario-state')).toHaveTextContent('RUNNING');
    await act(async () => answerCalls!());
    await waitFor(() => expect(screen.getByTestId('scenario-state')).toHaveTextContent('COMPLETE'));
    expect(screen.getAllByTestId('call-row')).toHaveLength(2);
    expect(screen.getByText('Calls Recorded').parentElement).toHaveTextContent('2');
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
    await waitFor(() => expect(banner()).not.toBeNull());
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
    ['running', 0, 10_000, 0],
    ['running', 2_504, 10_000, 25],
    ['running', 10_000, 10_000, 100],
    ['running', 35_000, 10_000, 100],
    ['running', 5, 0, 100],
    ['running', 0, 0, 0],
    // A script may end before its nominal duration: done is full.
    ['completed', 23_000, 40_000, 100],
    ['stopped', 20_000, 40_000, 50],
  ])('%s, %i of %i ms, is %i percent', (state, elapsed_ms, duration_ms, percent) => {
    expect(progressPercent({ state, elapsed_ms, duration_ms })).toBe(percent);
  });
});
