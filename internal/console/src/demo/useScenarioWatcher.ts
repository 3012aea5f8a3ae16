// Follows the daemon's demo scenarios: polls their list every 2 s for the
// life of the page, selects the one to show, takes the user once to where its
// activity lands, and resets them all on request. Demo requests are plain
// same-origin fetches: the demo endpoints need no CSRF header or token.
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

/** The scenario the address names, else the first running or completed one. */
export function selectScenario(list: ScenarioStatus[], requested: string | null): ScenarioStatus | null {
  if (requested !== null) return list.find((s) => s.id === requested) ?? null;
  return list.find((s) => s.state === 'running' || s.state === 'completed') ?? null;
}

export interface ScenarioWatcher {
  available: boolean;
  selected: ScenarioStatus | null;
  /** The text of the last failed reset, cleared by the next attempt. */
  resetError: string | null;
  reset: () => Promise<void>;
  stop: () => Promise<void>;
}

export function useScenarioWatcher(): ScenarioWatcher {
  const [list, setList] = useState<ScenarioStatus[]>([]);
  const [available, setAvailable] = useState(false);
  const [resetError, setResetError] = useState<string | null>(null);
  const remembered = useRef<string | null>(null);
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
      const scenarios = body !== null && typeof body === 'object' ? (body as { scenarios?: unknown }).scenarios : undefined;
      setList(Array.isArray(scenarios) ? (scenarios as ScenarioStatus[]) : []);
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
  const landsOn = selected?.lands_on ?? '';
  useEffect(() => {
    if (selectedId === null || selectedId === remembered.current) return;
    remembered.current = selectedId;
    if (location.pathname !== landsOn) navigate(`${landsOn}?scenario=${encodeURIComponent(selectedId)}`);
    // Only a change of the selection moves the user, never a change of address.
  }, [selectedId, landsOn]);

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

  return { available, selected, resetError, reset, stop };
}
