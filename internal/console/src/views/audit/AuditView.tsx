// The newest audit entries with a text filter, the tenant's usage against its
// plan when the API reports a limit, and the tenant export.
import { useMutation, useQuery } from '@tanstack/react-query';
import { useState } from 'react';
import { apiFetch, errorFromResponse } from '../../api/client';
import { queries } from '../../api/queries';
import type { AuditEntry, TenantUsage } from '../../api/types';
import { deploymentCopy, pick, useDeploymentMode } from '../../auth/deployment';
import { saveDownload, utcDate } from '../../shared/download';
import { Icon } from '../../shared/Icon';
import { QueryRefreshControls } from '../../shared/RefreshControls';
import {
  EmptyRow,
  ErrorLine,
  ErrorText,
  formatLocalDateTime,
  LoadingPlaceholder,
  ScrollBox,
  Th,
  Tr,
  ViewHeader,
} from '../../shared/layout';

const EXPORT_PATH = '/api/v1/tenant/export';

/** Whether `entry` holds the trimmed filter text (any case) in its action, actor or resource. */
export function matchesFilter(entry: Partial<AuditEntry>, filter: string): boolean {
  const needle = filter.trim().toLowerCase();
  if (needle === '') return true;
  return [entry.action, entry.actor, entry.resource_type, entry.resource_id].some((field) =>
    (field ?? '').toLowerCase().includes(needle),
  );
}

/** The colour of an action: gdpr and denials in the error colour, auth, creations and approvals in the primary. */
export function actionTone(action: string): string {
  if (action.startsWith('gdpr.')) return 'text-error';
  if (action.startsWith('auth.')) return 'text-primary-container';
  if (['.deleted', '.quarantined', '.denied'].some((end) => action.endsWith(end))) return 'text-error';
  if (['.created', '.approved'].some((end) => action.endsWith(end))) return 'text-primary-container';
  return 'text-on-surface';
}

export function resourceText(entry: Partial<AuditEntry>): string {
  if (!entry.resource_type) return '—';
  return entry.resource_id ? `${entry.resource_type}:${entry.resource_id.slice(0, 8)}` : entry.resource_type;
}

/** The file name the daemon gives the export, else "orvel-tenant-export-<UTC date>.json". */
export function exportFileName(disposition: string | null, now: Date = new Date()): string {
  const match = /filename="?([^";]+)"?/i.exec(disposition ?? '');
  const name = match?.[1].trim().replace(/[/\\]/g, '_') ?? '';
  return name !== '' ? name : `orvel-tenant-export-${utcDate(now)}.json`;
}

/**
 * Fetches the tenant export through the API client and saves it; a refused
 * export rejects with "export failed: <status>[: <error>]" and the console stays.
 */
async function downloadExport(): Promise<void> {
  const response = await apiFetch(EXPORT_PATH);
  if (!response.ok) throw new Error(await errorFromResponse(response, 'export failed'));
  const body = await response.text();
  const type = response.headers.get('Content-Type') || 'application/json';
  saveDownload(exportFileName(response.headers.get('Content-Disposition')), type, body);
}

function barTone(percent: number): string {
  if (percent >= 90) return 'bg-error';
  if (percent >= 75) return 'bg-tertiary';
  return 'bg-primary-container';
}

function UsagePart({ label, used, limit }: { label: string; used: number; limit: number }) {
  const percent = Math.min(100, Math.round((used / limit) * 100));
  return (
    <div data-testid={`usage-${label.toLowerCase()}`} className="min-w-48 flex-1">
      <div className="flex justify-between text-sm">
        <span className="text-on-surface-variant">{label}</span>
        <span className="font-semibold text-on-surface">
          {used.toLocaleString()} / {limit.toLocaleString()}
        </span>
      </div>
      <div className="mt-2 h-1.5 overflow-hidden rounded-full bg-surface-container-high">
        <div data-testid="usage-bar" className={`h-full rounded-full ${barTone(percent)}`} style={{ width: `${percent}%` }} />
      </div>
    </div>
  );
}

const count = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

function UsagePanel({ usage }: { usage: Partial<TenantUsage> }) {
  const daily = count(usage.limit?.daily);
  const monthly = count(usage.limit?.monthly);
  if (daily <= 0 && monthly <= 0) return null;
  return (
    <section
      aria-label="Usage"
      className="mb-6 flex flex-wrap items-center gap-8 rounded-lg border border-outline-variant bg-surface-container-low px-6 py-4"
    >
      {daily > 0 && <UsagePart label="Daily" used={count(usage.usage?.daily)} limit={daily} />}
      {monthly > 0 && <UsagePart label="Monthly" used={count(usage.usage?.monthly)} limit={monthly} />}
      <div>
        <div className="text-label-caps uppercase text-on-surface-variant">Plan</div>
        <div className="font-semibold text-on-surface">{usage.plan || '—'}</div>
      </div>
    </section>
  );
}

export function AuditView() {
  const mode = useDeploymentMode();
  const [filter, setFilter] = useState('');
  const query = useQuery(queries.audit());
  const usage = useQuery(queries.tenantUsage());
  const exporting = useMutation({ mutationFn: downloadExport });

  if (query.isPending) return <LoadingPlaceholder rows={2} />;
  if (query.isError) return <ErrorText>Failed to load audit entries.</ErrorText>;

  const entries = query.data.entries.filter((entry) => matchesFilter(entry, filter));
  return (
    <div data-testid="view">
      <ViewHeader title="Audit Trail" subtitle={pick(deploymentCopy.audit.heroSubtitle, mode)}>
        <QueryRefreshControls query={query} queryKey={queries.audit().queryKey} />
        <button
          type="button"
          disabled={exporting.isPending}
          onClick={() => exporting.mutate()}
          className="flex items-center gap-2 rounded border border-outline-variant px-4 py-2 text-sm font-semibold text-on-surface hover:border-primary-fixed disabled:opacity-50"
        >
          <Icon name="download" size={18} />
          {pick(deploymentCopy.audit.exportButton, mode)}
        </button>
      </ViewHeader>

      {exporting.isError && (
        <ErrorLine>{exporting.error.message}</ErrorLine>
      )}

      {usage.isSuccess && usage.data !== null && <UsagePanel usage={usage.data} />}

      <div className="overflow-hidden rounded-lg bg-surface-container-low shadow-lg">
        <div className="border-b border-outline-variant/30 p-4">
          <input
            type="search"
            aria-label="Filter audit entries"
            placeholder="Filter by action, actor, resource…"
            value={filter}
            onChange={(event) => setFilter(event.target.value)}
            className="w-full max-w-md rounded border border-outline-variant bg-surface-container px-3 py-2 text-sm"
          />
        </div>
        <ScrollBox label="Audit entries">
          <table aria-label="Audit entries" className="w-full min-w-[768px] text-left text-sm">
            <thead>
              <tr className="border-b border-outline-variant/30">
                <Th>Timestamp</Th>
                <Th>Action</Th>
                <Th>Actor</Th>
                <Th>Resource</Th>
              </tr>
            </thead>
            <tbody>
              {entries.length === 0 && <EmptyRow colSpan={4}>No audit entries match the current filter.</EmptyRow>}
              {entries.map((entry, i) => (
                <Tr key={entry.id ?? i} data-testid="audit-row">
                  <td className="px-4 py-3 font-mono text-xs">{formatLocalDateTime(entry.created_at)}</td>
                  <td className={`px-4 py-3 font-semibold ${actionTone(entry.action ?? '')}`}>{entry.action}</td>
                  <td className="px-4 py-3 font-mono text-xs">{entry.actor || '—'}</td>
                  <td className="px-4 py-3 font-mono text-xs">{resourceText(entry)}</td>
                </Tr>
              ))}
            </tbody>
          </table>
        </ScrollBox>
      </div>
    </div>
  );
}
