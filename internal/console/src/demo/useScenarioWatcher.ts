// Follows the daemon's demo scenarios: polls their list every 2 s for the
// life of the page, selects the one to show, takes the user once per run to
// where its activity lands, and resets them all on request. Demo requests are
// plain same-origin fetches: the demo endpoints need no CSRF header or token.
import { useQueryClient } from '@tanstack/react-query';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useLocation, useNavigate } from 'react-router-dom';
import { errorFromResponse } from '../api/client';

export interface ScenarioStatus {
  id: string;
  title: string;
  subtitle: string;
  body: string;
  duration_ms: number;
  lands_on: string;
  state: string;
  elapsed_ms: number;
  started_at?: string;
}

export const SCENARIOS_PATH = '/api/v1/demo/scenarios';
export const RESET_PATH = '/api/v1/demo/reset';
export const POLL_MS = 2000;

/** How long ago a run started, from one answer (all its times are read at one instant); unknown is oldest. */
function age(s: ScenarioStatus): number {
  return typeof s.elapsed_ms === 'number' && Number.isFinite(s.elapsed_ms) ? s.elapsed_ms : Infinity;
}

/** The run in `state` that started last (the first in list order on a tie). */
function newest(list: ScenarioStatus[], state: string): ScenarioStatus | null {
  let found: ScenarioStatus | null = null;
  for (const s of list) if (s.state === state && (found === null || age(s) < age(found))) found = s;
  return found;
}

/**
 * The run started last among the running ones, else among the completed
 * ones: a newer run wins over an older one, and a run that ended never hides
 * one that goes on. Only when none runs or has completed does the scenario
 * the address names show (idle as READY, stopped as STOPPED).
 */
export function selectScenario(list: ScenarioStatus[], requested: string | null): ScenarioStatus | null {
  const run = newest(list, 'running') ?? newest(list, 'completed');
  if (run !== null || requested === null) return run;
  return list.find((s) => s.id === requested) ?? null;
}

/** What a refresh of the views follows: each scenario's run and state. */
function runStates(list: ScenarioStatus[]): string {
  return JSON.stringify(list.map((s) => [runKey(s), s.state]));
}

/**
 * The longest a poll's answer waits for the views' data to be read again
 * after a run started or ended, before the banner shows the new state anyway.
 */
export const REFRESH_WAIT_MS = 5000;

/** Local storage key: the runs this browser has already been taken to, newest last. */
export const SHOWN_RUNS_KEY = 'orvel_demo_runs_shown';
const SHOWN_RUNS_KEPT = 50;

/** One run of a scenario: its id and the time it started (a new start is a new run). */
export function runKey(s: Pick<ScenarioStatus, 'id' | 'started_at'>): string {
  return `${s.id}@${s.started_at ?? ''}`;
}

function readShownRuns(): string[] {
  try {
    const parsed: unknown = JSON.parse(window.localStorage.getItem(SHOWN_RUNS_KEY) ?? '[]');
    return Array.isArray(parsed) ? parsed.filter((k): k is string => typeof k === 'string') : [];
  } catch {
    return [];
  }
}

/**
 * Notes `key` as shown in this browser (every tab, and after a reload);
 * answers whether it was new. Without storage only this page remembers it.
 */
function claimRun(key: string, page: Set<string>): boolean {
  if (page.has(key)) return false;
  page.add(key);
  const stored = readShownRuns();
  if (stored.includes(key)) return false;
  try {
    window.localStorage.setItem(SHOWN_RUNS_KEY, JSON.stringify([...stored, key].slice(-SHOWN_RUNS_KEPT)));
  } catch {
    // The page's own memory still keeps it from moving the user twice.
  }
  return true;
}

export interface ScenarioWatcher {
  available: boolean;
  /** The tenant the demo writes to, while the demo surface answers. */
  demoTenant: string | null;
  selected: ScenarioStatus | null;
  /** The text of the last failed reset, cleared by the next attempt. */
  resetError: string | null;
  reset: () => Promise<void>;
  stop: () => Promise<void>;
}

export function useScenarioWatcher(): ScenarioWatcher {
  const [list, setList] = useState<ScenarioStatus[]>([]);
  const [available, setAvailable] = useState(false);
  const [demoTenant, setDemoTenant] = useState<string | null>(null);
  const [resetError, setResetError] = useState<string | null>(null);
  const shownHere = useRef(new Set<string>());
  const queryClient = useQueryClient();
  const location = useLocation();
  const navigate = useNavigate();

  useEffect(() => {
    let live = true;
    // Polls overlap: an answer is shown only when no later one has been.
    let asked = 0;
    let shown = 0;
    let states: string | null = null;
    let refreshed: Promise<unknown> = Promise.resolve();
    const poll = async () => {
      const mine = ++asked;
      let response: Response;
      try {
        response = await fetch(SCENARIOS_PATH, { credentials: 'same-origin' });
      } catch {
        if (live) setAvailable(false);
        return;
      }
      if (!response.ok) {
        if (live) {
          setAvailable(false);
          setList((previous) => (previous.length === 0 ? previous : []));
        }
        return;
      }
      let body: unknown;
      try {
        body = await response.json();
      } catch {
        if (live) setAvailable(false);
        return;
      }
      if (!live) return;
      const answer = body !== null && typeof body === 'object' ? (body as { scenarios?: unknown; demo_tenant?: unknown }) : {};
      const scenarios = Array.isArray(answer.scenarios) ? (answer.scenarios as ScenarioStatus[]) : [];
      // A run that started or ended has written rows the views have not read
      // yet: they read again before the banner says so, so that a scenario
      // shown COMPLETE has every row it wrote in the view and its counters.
      const now = runStates(scenarios);
      if (states !== null && now !== states) {
        refreshed = Promise.race([
          queryClient.invalidateQueries(),
          new Promise((resolve) => window.setTimeout(resolve, REFRESH_WAIT_MS)),
        ]);
      }
      states = now;
      await refreshed;
      // The cache hands fresh answers to the views on its next tick: the
      // views draw them before the banner draws the new state.
      await new Promise((resolve) => window.setTimeout(resolve, 0));
      if (!live || mine < shown) return;
      shown = mine;
      setList(scenarios);
      setDemoTenant(typeof answer.demo_tenant === 'string' && answer.demo_tenant !== '' ? answer.demo_tenant : null);
      setAvailable(true);
    };
    void poll();
    const timer = window.setInterval(() => void poll(), POLL_MS);
    return () => {
      live = false;
      window.clearInterval(timer);
    };
  }, [queryClient]);

  const requested = new URLSearchParams(location.search).get('scenario');
  const selected = useMemo(() => selectScenario(list, requested), [list, requested]);

  // A page moves only to a run it sees running, once per run in this browser:
  // never to one that had ended before the page saw it, and never again when
  // the user goes elsewhere while it runs.
  const selectedId = selected?.id ?? null;
  const runningRun = selected !== null && selected.state === 'running' ? runKey(selected) : null;
  const landsOn = selected?.lands_on ?? '';
  useEffect(() => {
    if (selectedId === null || runningRun === null || !claimRun(runningRun, shownHere.current)) return;
    if (location.pathname !== landsOn) navigate(`${landsOn}?scenario=${encodeURIComponent(selectedId)}`);
    // Only a run not yet shown in this browser moves the user, never a change of address.
  }, [runningRun, landsOn]);

  const reset = useCallback(async () => {
    setResetError(null);
    let response: Response;
    try {
      response = await fetch(RESET_PATH, { method: 'POST', credentials: 'same-origin' });
    } catch {
      return;
    }
    if (!response.ok) {
      // A refused reset stopped nothing: stay, and say so in the strip.
      setResetError(await errorFromResponse(response, 'reset failed'));
      return;
    }
    navigate('/', { replace: true });
  }, [navigate]);

  const stopId = selectedId ?? requested;
  const stop = useCallback(async () => {
    if (stopId === null) return;
    try {
      await fetch(`${SCENARIOS_PATH}/${encodeURIComponent(stopId)}/stop`, { method: 'POST', credentials: 'same-origin' });
    } catch {
      // Like every demo request, a stop without an answer changes nothing here.
    }
  }, [stopId]);

  return { available, demoTenant: available ? demoTenant : null, selected, resetError, reset, stop };
}
