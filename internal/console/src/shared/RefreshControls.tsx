import { type QueryKey, useQueryClient } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { Icon } from './Icon';

const SECOND = 1000;
const MINUTE = 60 * SECOND;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

/** How long ago an entry was last updated; `updatedAt` 0 means never. */
export function refreshLabel(updatedAt: number, now: number): string {
  if (updatedAt <= 0) return 'loading…';
  const age = now - updatedAt;
  if (age < 5 * SECOND) return 'just now';
  if (age < MINUTE) return `updated ${Math.floor(age / SECOND)}s ago`;
  if (age < HOUR) return `updated ${Math.floor(age / MINUTE)}m ago`;
  if (age < DAY) return `updated ${Math.floor(age / HOUR)}h ago`;
  return `updated ${Math.floor(age / DAY)}d ago`;
}

/**
 * The age of a view's data and a button that refreshes it. Pass the query's
 * dataUpdatedAt and isFetching; the label is recomputed every `tickMs`
 * (0 or less stops the ticking).
 */
export function RefreshControls({
  updatedAt,
  isFetching,
  onRefresh,
  tickMs = 5 * SECOND,
}: {
  updatedAt: number;
  isFetching: boolean;
  onRefresh: () => void;
  tickMs?: number;
}) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    setNow(Date.now());
    if (tickMs <= 0) return undefined;
    const timer = window.setInterval(() => setNow(Date.now()), tickMs);
    return () => window.clearInterval(timer);
  }, [tickMs, updatedAt]);

  return (
    <div data-testid="refresh-controls" className="flex items-center gap-2">
      <span data-testid="refresh-label" className="text-xs text-on-surface-variant">
        {refreshLabel(updatedAt, now)}
      </span>
      <button
        type="button"
        aria-label="Refresh"
        data-testid="refresh-button"
        disabled={isFetching}
        onClick={onRefresh}
        className="flex h-8 w-8 items-center justify-center rounded border border-outline-variant text-on-surface-variant hover:border-primary-fixed hover:text-primary-fixed disabled:opacity-50"
      >
        <Icon name="refresh" size={18} className={isFetching ? 'animate-spin' : ''} />
      </button>
    </div>
  );
}

/**
 * RefreshControls for one cached query: its age, and a button that
 * invalidates its key so that it is fetched again at once.
 */
export function QueryRefreshControls({
  query,
  queryKey,
}: {
  query: { dataUpdatedAt: number; isFetching: boolean };
  queryKey: QueryKey;
}) {
  const client = useQueryClient();
  return (
    <RefreshControls
      updatedAt={query.dataUpdatedAt}
      isFetching={query.isFetching}
      onRefresh={() => void client.invalidateQueries({ queryKey })}
    />
  );
}
