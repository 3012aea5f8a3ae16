import { useDemo } from './DemoProvider';
import type { ScenarioStatus } from './useScenarioWatcher';

const stateLabels: Record<string, string> = {
  idle: 'READY',
  running: 'RUNNING',
  completed: 'COMPLETE',
  stopped: 'STOPPED',
};

// On the tertiary strip every label keeps at least 4.5:1: the running green
// is a darker shade of the same hue, the others stay near full strength.
function stateTone(state: string): string {
  if (state === 'running') return 'font-bold text-[#064e3b]';
  if (state === 'completed') return 'text-on-tertiary-container';
  return 'text-on-tertiary-container/80';
}

/**
 * Percent of the run done, whole: a completed run is done (its script may end
 * before the scenario's nominal duration); a running or stopped one counts its
 * elapsed time over that duration, never past 100.
 */
export function progressPercent(s: Pick<ScenarioStatus, 'state' | 'elapsed_ms' | 'duration_ms'>): number {
  if (s.state === 'completed') return 100;
  if (!(s.duration_ms > 0)) return s.elapsed_ms > 0 ? 100 : 0;
  return Math.max(0, Math.min(100, Math.round((s.elapsed_ms / s.duration_ms) * 100)));
}

/** The strip above every view while a demo scenario runs or has completed. */
export function DemoBanner() {
  const watcher = useDemo();
  if (watcher === null || !watcher.available || watcher.selected === null) return null;
  const { selected, resetError, reset } = watcher;
  const percent = progressPercent(selected);
  return (
    <section
      aria-label="Demo scenario banner"
      className="mb-6 flex items-center gap-4 rounded-lg border border-tertiary-container bg-tertiary px-4 py-3 text-on-tertiary-container"
    >
      <div className="min-w-0 flex-1">
        <div className="flex flex-wrap items-center gap-2">
          <span className="rounded bg-on-tertiary-container px-2 py-0.5 text-[10px] font-bold uppercase tracking-wider text-tertiary">
            DEMO · {selected.subtitle}
          </span>
          <span className="font-bold">{selected.title}</span>
          <span data-testid="scenario-state" className={`font-mono text-xs uppercase ${stateTone(selected.state)}`}>
            {stateLabels[selected.state] ?? selected.state}
          </span>
        </div>
        <p className="mt-1 truncate text-sm">{selected.body}</p>
        <div className="mt-2 h-1 w-full overflow-hidden rounded bg-on-tertiary-container/20">
          <div
            role="progressbar"
            aria-label={`Scenario progress: ${percent} percent`}
            aria-valuenow={percent}
            aria-valuemin={0}
            aria-valuemax={100}
            className="h-full bg-on-tertiary-container transition-[width] duration-300 ease-out"
            style={{ width: `${percent}%` }}
          />
        </div>
        {resetError !== null && (
          <p role="alert" className="mt-2 text-sm font-semibold text-on-error">
            {resetError}
          </p>
        )}
      </div>
      <button
        type="button"
        onClick={() => void reset()}
        className="shrink-0 rounded bg-on-tertiary-container px-4 py-2 text-label-caps uppercase text-tertiary hover:opacity-90"
      >
        STOP &amp; RESET
      </button>
    </section>
  );
}
