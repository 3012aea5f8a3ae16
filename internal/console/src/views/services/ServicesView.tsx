// The agents and services the control plane knows, with their class,
// liveness and last contact; promote or block them one at a time or, in
// fleet mode, in bulk.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { sendChange } from '../../api/client';
import { queries } from '../../api/queries';
import type { Agent } from '../../api/types';
import { deploymentCopy, pick, useDeploymentMode } from '../../auth/deployment';
import { ClassificationBadge } from '../../shared/badges';
import { Icon } from '../../shared/Icon';
import {
  CounterCard,
  EmptyRow,
  ErrorLine,
  ErrorText,
  FilterChips,
  LoadingPlaceholder,
  TablePanel,
  Th,
  Tr,
  ViewHeader,
} from '../../shared/layout';
import { RefreshControls } from '../../shared/RefreshControls';

export const SERVICE_FILTERS = [
  { value: 'all', label: 'All Services' },
  { value: 'enterprise_managed', label: 'Enterprise Managed' },
  { value: 'shadow_agent', label: 'Unknown / Shadow' },
  { value: 'suspicious', label: 'Suspicious' },
  { value: 'malicious', label: 'Malicious' },
];

/** The classification badge's words, for the empty-list sentence. */
const BADGE_LABELS: Record<string, string> = {
  enterprise_managed: 'Enterprise',
  shadow_agent: 'Shadow',
  suspicious: 'Suspicious',
  malicious: 'Malicious',
};

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

/** How long ago `time` was: "42 sec ago", "1 min ago", "2 hours ago", "3 days ago". */
export function serviceAge(time: string, now: number = Date.now()): string {
  const seconds = Math.floor((now - new Date(time).getTime()) / 1000);
  if (seconds < 60) return `${seconds} sec ago`;
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes} min ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${plural(hours, 'hour', 'hours')} ago`;
  return `${plural(Math.floor(hours / 24), 'day', 'days')} ago`;
}

const kindIcons: Record<string, { icon: string; tone: string }> = {
  gateway: { icon: 'router', tone: 'text-primary-container' },
  // (The secondary colour itself would not show on the icon's dark tile.)
  agent: { icon: 'developer_mode', tone: 'text-on-surface-variant' },
  sensor: { icon: 'settings_input_antenna', tone: 'text-tertiary' },
};

function kindIcon(kind: unknown) {
  return kindIcons[String(kind ?? '').toLowerCase()] ?? { icon: 'smart_toy', tone: 'text-outline' };
}

const BLOCK_ONE_TITLE = 'Block — gateway 403s future sessions for this fingerprint';

const agentPath = (id: string, action: string) => `/api/v1/agents/${encodeURIComponent(id)}/${action}`;

export function ServicesView() {
  const [filter, setFilter] = useState('all');
  const [selected, setSelected] = useState<ReadonlySet<string>>(new Set());
  const [actionError, setActionError] = useState('');
  const mode = useDeploymentMode();
  const fleet = !mode.isSingleHost;
  const client = useQueryClient();
  const query = useQuery(queries.agents(filter));

  const refreshAgents = () => client.invalidateQueries({ queryKey: ['agents'] });
  // A failed action is shown under the chips; the next action clears it.
  const reporting = {
    onMutate: () => setActionError(''),
    onError: (error: Error) => setActionError(error.message),
  };
  const promote = useMutation({
    mutationFn: (id: string) => sendChange('POST', agentPath(id, 'promote'), undefined, { failure: 'promote failed' }),
    onSuccess: refreshAgents,
    ...reporting,
  });
  const block = useMutation({
    mutationFn: (id: string) => sendChange('POST', agentPath(id, 'block'), { reason: '' }, { failure: 'block failed' }),
    onSuccess: refreshAgents,
    ...reporting,
  });
  const bulk = useMutation({
    mutationFn: ({ action, ids }: { action: 'promote' | 'block'; ids: string[] }) =>
      sendChange('POST', '/api/v1/agents/bulk', { action, ids }, { failure: `bulk ${action} failed` }),
    onSuccess: () => {
      setSelected(new Set());
      return refreshAgents();
    },
    ...reporting,
  });

  if (query.isPending) return <LoadingPlaceholder rows={5} />;
  if (query.isError) return <ErrorText>Failed to load agents data.</ErrorText>;

  // The daemon may ignore the filter; only agents of the chosen class are listed.
  const agents = filter === 'all' ? query.data : query.data.filter((agent) => agent.classification === filter);
  const ids = agents.map((agent) => agent.id);
  const allSelected = ids.length > 0 && ids.every((id) => selected.has(id));
  const online = agents.filter((agent) => agent.status === 'online').length;

  const toggle = (id: string, on: boolean) =>
    setSelected((current) => {
      const next = new Set(current);
      if (on) next.add(id);
      else next.delete(id);
      return next;
    });

  const blockSelected = () => {
    const n = selected.size;
    const question = `Block ${plural(n, 'agent', 'agents')}? Future sessions from these fingerprints will be rejected at the gateway.`;
    if (window.confirm(question)) bulk.mutate({ action: 'block', ids: [...selected] });
  };

  const blockOne = (agent: Agent) => {
    const question = `Block agent "${agent.name}"? Future sessions from this fingerprint will be rejected at the gateway.`;
    if (window.confirm(question)) block.mutate(agent.id);
  };

  const emptyText =
    filter === 'shadow_agent'
      ? pick(deploymentCopy.agents.emptyState, mode)
      : filter === 'all'
        ? 'No services discovered yet'
        : `No services with classification "${BADGE_LABELS[filter] ?? filter}"`;

  return (
    <div data-testid="view">
      <ViewHeader title="Discovered Services" subtitle={pick(deploymentCopy.agents.heroSubtitle, mode)}>
        <RefreshControls updatedAt={query.dataUpdatedAt} isFetching={query.isFetching} onRefresh={refreshAgents} />
        {fleet && <CounterCard icon="sensors" label="Active Units" value={online} />}
      </ViewHeader>

      <FilterChips label="Classification filter" options={SERVICE_FILTERS} value={filter} onChange={setFilter} />

      {fleet && selected.size > 0 && (
        <div
          data-testid="selection-bar"
          className="mb-4 flex flex-wrap items-center gap-3 rounded border border-primary-container/50 bg-surface-container px-4 py-3"
        >
          <span className="mr-auto text-sm text-on-surface">{`${plural(selected.size, 'agent', 'agents')} selected`}</span>
          <button
            type="button"
            disabled={bulk.isPending}
            onClick={() => bulk.mutate({ action: 'promote', ids: [...selected] })}
            className="h-9 rounded bg-primary px-4 text-label-caps uppercase text-white disabled:opacity-50"
          >
            Promote selected
          </button>
          <button
            type="button"
            disabled={bulk.isPending}
            onClick={blockSelected}
            className="h-9 rounded bg-error-container px-4 text-label-caps uppercase text-error disabled:opacity-50"
          >
            Block selected
          </button>
          <button
            type="button"
            onClick={() => setSelected(new Set())}
            className="h-9 rounded border border-outline-variant px-4 text-label-caps uppercase text-on-surface-variant"
          >
            Clear
          </button>
        </div>
      )}

      {actionError !== '' && <ErrorLine>{actionError}</ErrorLine>}

      <TablePanel label="Services">
        <thead>
          <tr className="border-b border-outline-variant/30">
            {fleet && (
              <Th className="w-10">
                <input
                  type="checkbox"
                  aria-label="Select all visible"
                  checked={allSelected}
                  onChange={(event) => setSelected(event.target.checked ? new Set(ids) : new Set())}
                />
              </Th>
            )}
            <Th>Entity Identity</Th>
            <Th>Classification</Th>
            <Th>Pulse Status</Th>
            <Th>Version</Th>
            {fleet && <Th>Origin Host</Th>}
            <Th>Last Seen</Th>
            <Th className="text-right">Actions</Th>
          </tr>
        </thead>
        <tbody>
          {agents.length === 0 && <EmptyRow colSpan={fleet ? 8 : 6}>{emptyText}</EmptyRow>}
          {agents.map((agent) => {
            const blocked = Boolean(agent.blocked_at);
            const live = agent.status === 'online';
            const icon = kindIcon(agent.kind);
            return (
              <Tr
                key={agent.id}
                data-testid="service-row"
                className={blocked ? 'line-through opacity-50' : agent.status === 'offline' ? 'opacity-70' : ''}
              >
                {fleet && (
                  <td className="px-4 py-3">
                    <input
                      type="checkbox"
                      aria-label={`Select ${agent.name}`}
                      checked={selected.has(agent.id)}
                      onChange={(event) => toggle(agent.id, event.target.checked)}
                    />
                  </td>
                )}
                <td className="px-4 py-3">
                  <div className="flex items-center gap-3">
                    <span className="flex h-10 w-10 shrink-0 items-center justify-center rounded bg-surface-container-high">
                      <Icon name={icon.icon} size={20} className={icon.tone} />
                    </span>
                    <div className="min-w-0">
                      <div className="font-semibold text-on-surface">
                        {agent.name}
                        {blocked && <span className="ml-2 text-[10px] uppercase text-error">blocked</span>}
                      </div>
                      <div className="font-mono text-xs text-outline">{`${String(agent.id ?? '').slice(0, 8)}...`}</div>
                    </div>
                  </div>
                </td>
                <td className="px-4 py-3">
                  <ClassificationBadge classification={agent.classification} />
                  <div className="mt-1 font-mono text-xs text-outline">{agent.kind}</div>
                </td>
                <td className="px-4 py-3">
                  <span className="flex items-center gap-2">
                    <span
                      className={`h-2 w-2 rounded-full ${live ? 'animate-pulse bg-primary-container' : 'bg-error'}`}
                    />
                    {live ? 'Online' : 'Offline'}
                  </span>
                </td>
                <td className="px-4 py-3 font-mono text-xs">{agent.version}</td>
                {fleet && <td className="px-4 py-3">{agent.hostname}</td>}
                <td className="px-4 py-3 text-on-surface-variant">
                  {agent.last_seen_at ? serviceAge(agent.last_seen_at) : '-'}
                </td>
                <td className="px-4 py-3">
                  <div className="flex justify-end gap-2">
                    {agent.classification !== 'enterprise_managed' && (
                      <button
                        type="button"
                        title="Promote to enterprise_managed"
                        disabled={promote.isPending}
                        onClick={() => promote.mutate(agent.id)}
                        className="rounded border border-primary-container px-3 py-1 text-xs text-primary-fixed hover:bg-primary disabled:opacity-50"
                      >
                        Promote
                      </button>
                    )}
                    {!blocked && (
                      <button
                        type="button"
                        title={BLOCK_ONE_TITLE}
                        disabled={block.isPending}
                        onClick={() => blockOne(agent)}
                        className="rounded border border-error/50 px-3 py-1 text-xs text-error hover:bg-error/10 disabled:opacity-50"
                      >
                        Block
                      </button>
                    )}
                  </div>
                </td>
              </Tr>
            );
          })}
        </tbody>
      </TablePanel>
    </div>
  );
}
