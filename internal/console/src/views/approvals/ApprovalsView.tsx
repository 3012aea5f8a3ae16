// Approval requests that verdicts held for a human: filter them by status and
// approve or deny the pending ones.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { sendChange } from '../../api/client';
import { queries } from '../../api/queries';
import type { Approval } from '../../api/types';
import { useAuth } from '../../auth/AuthProvider';
import { QueryRefreshControls } from '../../shared/RefreshControls';
import {
  CounterCard,
  EmptyPanel,
  ErrorLine,
  ErrorText,
  FilterChips,
  LoadingPlaceholder,
  TablePanel,
  Th,
  Tr,
  ViewHeader,
} from '../../shared/layout';

export const APPROVAL_FILTERS = [
  { value: 'all', label: 'All' },
  { value: 'pending', label: 'Pending' },
  { value: 'approved', label: 'Approved' },
  { value: 'denied', label: 'Denied' },
  { value: 'expired', label: 'Expired' },
];

const secondsUntil = (time: string, now: number) => Math.floor((new Date(time).getTime() - now) / 1000);

/**
 * The status to show: the daemon lists a pending request past its expiry as
 * "pending" until a look-up marks it, and deciding it then only answers 409,
 * so such a request reads as expired here (nothing stored changes).
 */
export function shownStatus(approval: Approval, now: number = Date.now()): string {
  const status = approval.status ?? '';
  if (status === 'pending' && approval.expires_at && secondsUntil(approval.expires_at, now) <= 0) return 'expired';
  return status;
}

/** "—" when empty; the first 8 characters and "…" when longer than 12. */
export function shortId(value: string | undefined | null): string {
  if (!value) return '—';
  return value.length > 12 ? `${value.slice(0, 8)}…` : value;
}

/** How long ago `time` was: "42s ago", "5m ago", "3h ago", "2d ago". */
export function approvalAge(time: string, now: number = Date.now()): string {
  const s = -secondsUntil(time, now);
  if (s < 60) return `${s}s ago`;
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ago`;
  return `${Math.floor(s / 86400)}d ago`;
}

/** "30s left", "1m left", "50h left"; "expired 0s ago", "expired 2h ago". */
export function expiryLabel(time: string, now: number = Date.now()): { text: string; expired: boolean } {
  const r = secondsUntil(time, now);
  const unit = (n: number) => (n < 60 ? `${n}s` : n < 3600 ? `${Math.floor(n / 60)}m` : `${Math.floor(n / 3600)}h`);
  return r <= 0 ? { text: `expired ${unit(-r)} ago`, expired: true } : { text: `${unit(r)} left`, expired: false };
}

const statusPills: Record<string, string> = {
  pending: 'text-tertiary bg-tertiary/15 border-tertiary/40',
  approved: 'text-primary-container bg-primary/15 border-primary-container/40',
  denied: 'text-error bg-error/15 border-error/40',
  expired: 'text-outline bg-outline/10 border-outline/30',
};

function StatusPill({ status }: { status: string }) {
  const tone = statusPills[status] ?? 'text-on-surface-variant bg-surface-container-high border-transparent';
  return (
    <span className={`inline-flex rounded-full border px-2 py-0.5 text-[10px] font-bold uppercase tracking-wider ${tone}`}>
      {status}
    </span>
  );
}

function emptyText(filter: string): string {
  if (filter === 'pending') return 'No approvals waiting on you.';
  if (filter === 'all') return 'No approvals.';
  return `No ${filter} approvals.`;
}

function IdCell({ value }: { value: string }) {
  return (
    <td className="px-4 py-3 font-mono text-xs" title={value || undefined}>
      {shortId(value)}
    </td>
  );
}

export function ApprovalsView() {
  const [filter, setFilter] = useState('pending');
  const [failure, setFailure] = useState<string | null>(null);
  const { user } = useAuth();
  const client = useQueryClient();
  const query = useQuery(queries.approvals());

  const decide = useMutation({
    mutationFn: ({ id, status }: { id: string; status: 'approved' | 'denied' }) =>
      sendChange(
        'POST',
        `/api/v1/approvals/${encodeURIComponent(id)}/decide`,
        { status, decided_by: user === null ? 'console-user' : user.email, notes: '' },
        { failure: 'decide failed', serverText: true },
      ),
    onMutate: () => setFailure(null),
    onError: (error: Error) => setFailure(error.message || 'decide failed'),
    // Success or not, the list is read again so that every row shows what the daemon holds.
    onSettled: () => client.invalidateQueries({ queryKey: queries.approvals().queryKey }),
  });

  if (query.isPending) return <LoadingPlaceholder testId="approvals-loading" rowClass="h-14" subtitle={false} />;
  if (query.isError) return <ErrorText>Failed to load approvals.</ErrorText>;

  const now = Date.now();
  const all = query.data.map((approval) => ({ approval, status: shownStatus(approval, now) }));
  const pending = all.filter((row) => row.status === 'pending').length;
  const shown = all
    .filter((row) => filter === 'all' || row.status === filter)
    .sort((a, b) => new Date(b.approval.created_at).getTime() - new Date(a.approval.created_at).getTime());

  const deny = (approval: Approval) => {
    const question = `Deny approval for ${approval.tool_name || approval.id}? The agent's tool call will be blocked.`;
    if (window.confirm(question)) decide.mutate({ id: approval.id, status: 'denied' });
  };

  return (
    <div data-testid="view">
      <ViewHeader title="Approvals" subtitle="Tool calls flagged for human review. Approve to allow, deny to block.">
        <QueryRefreshControls query={query} queryKey={queries.approvals().queryKey} />
        <CounterCard icon="pending_actions" tone="tertiary" label="Pending" value={pending} />
      </ViewHeader>

      <FilterChips label="Status filter" options={APPROVAL_FILTERS} value={filter} onChange={setFilter} />

      {failure !== null && (
        <ErrorLine>{failure}</ErrorLine>
      )}

      {shown.length === 0 ? (
        <EmptyPanel icon="done_all">{emptyText(filter)}</EmptyPanel>
      ) : (
        <TablePanel label="Approvals">
          <thead>
            <tr className="border-b border-outline-variant/30">
              <Th>Status</Th>
              <Th>Tool</Th>
              <Th>Agent</Th>
              <Th>Session</Th>
              <Th>Age</Th>
              <Th>Expires</Th>
              <Th className="text-right">Actions</Th>
            </tr>
          </thead>
          <tbody>
            {shown.map(({ approval, status }) => {
              const expiry = approval.expires_at ? expiryLabel(approval.expires_at, now) : null;
              return (
                <Tr
                  key={approval.id}
                  data-testid={`approval-row-${approval.id}`}
                  className={status === 'expired' || status === 'denied' ? 'opacity-60' : ''}
                >
                  <td className="px-4 py-3">
                    <StatusPill status={status} />
                  </td>
                  <td className="px-4 py-3 font-semibold text-on-surface">{approval.tool_name || '—'}</td>
                  <IdCell value={approval.agent_id} />
                  <IdCell value={approval.session_id} />
                  <td className="px-4 py-3 text-xs">{approval.created_at ? approvalAge(approval.created_at, now) : '—'}</td>
                  <td className={`px-4 py-3 text-xs ${expiry?.expired ? 'text-error' : ''}`}>{expiry?.text ?? '—'}</td>
                  <td className="px-4 py-3 text-right">
                    {status === 'pending' ? (
                      <span className="inline-flex gap-2">
                        <button
                          type="button"
                          data-testid={`approve-${approval.id}`}
                          disabled={decide.isPending}
                          onClick={() => decide.mutate({ id: approval.id, status: 'approved' })}
                          className="rounded border border-primary-fixed/40 px-3 py-1 text-xs font-semibold text-primary-fixed hover:bg-primary-fixed/10 disabled:opacity-50"
                        >
                          Approve
                        </button>
                        <button
                          type="button"
                          data-testid={`deny-${approval.id}`}
                          disabled={decide.isPending}
                          onClick={() => deny(approval)}
                          className="rounded border border-error/40 px-3 py-1 text-xs font-semibold text-error hover:bg-error/10 disabled:opacity-50"
                        >
                          Deny
                        </button>
                      </span>
                    ) : (
                      <em className="text-xs text-outline">decided</em>
                    )}
                  </td>
                </Tr>
              );
            })}
          </tbody>
        </TablePanel>
      )}
    </div>
  );
}
