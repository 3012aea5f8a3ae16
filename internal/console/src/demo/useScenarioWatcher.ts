// Follows the daemon's demo scenarios: polls their list every 2 s for the
// life of the page, selects the one to show, takes the user once per run to
// where its activity lands, and resets them all on request. Demo requests are
// plain same-origin fetches: the demo endpoints need no CSRF header or token.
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

/**
 * The scenario the address names, else the first running one, else the first
 * completed one: a run that ended never hides one that goes on.
 */
export function selectScenario(list: ScenarioStatus[], requested: string | null): ScenarioStatus | null {
  if (requested !== null) return list.find((s) => s.id === requested) ?? null;
  return list.find((s) => s.state === 'running') ?? list.find((s) => s.state === 'completed') ?? null;
}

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
  const location = useLocation();
  const navigate = useNavigate();

  useEffect(() => {
    let live = true;
    const poll = async () => {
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
      setList(Array.isArray(answer.scenarios) ? (answer.scenarios as ScenarioStatus[]) : []);
      setDemoTenant(typeof answer.demo_tenant === 'string' && answer.demo_tenant !== '' ? answer.demo_tenant : null);
      setAvailable(true);
    };
    void poll();
    const timer = window.setInterval(() => void poll(), POLL_MS);
    return () => {
      live = false;
      window.clearInterval(timer);
    };
  }, []);

  const requested = new URLSearchParams(location.search).get('scenario');
  const selected = useMemo(() => selectScenario(list, requested), [list, requested]);

  const selectedId = selected?.id ?? null;
  const selectedRun = selected === null ? null : runKey(selected);
  const landsOn = selected?.lands_on ?? '';
  useEffect(() => {
    if (selectedId === null || selectedRun === null || !claimRun(selectedRun, shownHere.current)) return;
    if (location.pathname !== landsOn) navigate(`${landsOn}?scenario=${encodeURIComponent(selectedId)}`);
    // Only a run not yet shown in this browser moves the user, never a change of address.
  }, [selectedRun, landsOn]);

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
