// The AI-tool processes the endpoint agent reported, grouped by host, with
// their class, detection signals and open network endpoints.
import { useQuery } from '@tanstack/react-query';
import { useState } from 'react';
import { queries } from '../../api/queries';
import type { EndpointProcess, EstablishedEndpoint } from '../../api/types';
import { deploymentCopy, pick, useDeploymentMode } from '../../auth/deployment';
import { useTenantScope } from '../../demo/DemoProvider';
import { ClassificationBadge } from '../../shared/badges';
import { Icon } from '../../shared/Icon';
import { FilterChips, TablePanel, Th, Tr, ViewHeader } from '../../shared/layout';
import { RefreshControls } from '../../shared/RefreshControls';

const HOST_FILTERS = [
  { value: 'all', label: 'All Hosts' },
  { value: 'darwin', label: 'macOS' },
  { value: 'linux', label: 'Linux' },
];

const CLASS_FILTERS = [
  { value: 'all', label: 'All Classifications' },
  { value: 'enterprise_managed', label: 'Enterprise Managed' },
  { value: 'shadow_agent', label: 'Shadow / Unknown' },
  { value: 'suspicious', label: 'Suspicious' },
  { value: 'malicious', label: 'Malicious' },
];

/** "12s ago", "3m ago", "2h ago", "4d ago"; a time in the future is "just now". */
export function shortAge(time: string, now: number = Date.now()): string {
  const seconds = Math.floor((now - new Date(time).getTime()) / 1000);
  if (Number.isNaN(seconds)) return '—';
  if (seconds < 0) return 'just now';
  if (seconds < 60) return `${seconds}s ago`;
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  return `${Math.floor(hours / 24)}d ago`;
}

/** The text after the last "/" of a path (a path without "/" whole). */
export function baseName(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1);
}

/** A detection signal as kind and value: "cmdline:--mcp" is cmdline / --mcp, a signal without ":" a tag. */
export function splitSignal(signal: string): { kind: string; value: string } {
  const colon = signal.indexOf(':');
  return colon < 0 ? { kind: 'tag', value: signal } : { kind: signal.slice(0, colon), value: signal.slice(colon + 1) };
}

export interface HostGroup {
  hostId: string;
  hostName: string;
  hostOS: string;
  processes: EndpointProcess[];
  lastSeen: string;
}

/** Processes by host, hosts in the locale's order of their names, processes in answer order. */
export function groupByHost(processes: EndpointProcess[]): HostGroup[] {
  const groups = new Map<string, HostGroup>();
  for (const process of processes) {
    const group = groups.get(process.host_id);
    if (group === undefined) {
      groups.set(process.host_id, {
        hostId: process.host_id,
        hostName: process.host_name,
        hostOS: process.host_os,
        processes: [process],
        lastSeen: process.last_seen_at,
      });
    } else {
      group.processes.push(process);
      if (process.last_seen_at > group.lastSeen) group.lastSeen = process.last_seen_at;
    }
  }
  return [...groups.values()].sort((a, b) => String(a.hostName ?? '').localeCompare(String(b.hostName ?? '')));
}

// The secondary and outline colours are too dark to read on their own tints:
// endpoint and other chips keep their hue in the tint and draw their words light.
const chipTones: Record<string, string> = {
  endpoint: 'text-on-surface-variant bg-secondary-container/60',
  cmdline: 'text-primary-container bg-primary/10',
};

function SignalChip({ signal }: { signal: string }) {
  const { kind, value } = splitSignal(signal);
  return (
    <span
      data-testid="signal-chip"
      className={`inline-flex max-w-full items-center gap-1 rounded px-1.5 py-0.5 text-xs ${
        chipTones[kind] ?? 'text-on-surface-variant bg-outline/15'
      }`}
    >
      <span className="font-mono text-[9px] uppercase">{kind}</span>
      <span title={value} className="max-w-[12rem] truncate">
        {value}
      </span>
    </span>
  );
}

function Age({ time }: { time: string }) {
  return <span title={time}>{shortAge(time)}</span>;
}

const list = <T,>(value: T[] | null | undefined): T[] => (Array.isArray(value) ? value : []);

function endpointText(endpoint: EstablishedEndpoint): string {
  return `${endpoint.remote_host}:${endpoint.remote_port} (${endpoint.protocol})`;
}

function ProcessTable({ processes }: { processes: EndpointProcess[] }) {
  return (
    <TablePanel label="Processes">
      <thead>
        <tr className="border-b border-outline-variant/30">
          <Th>Process</Th>
          <Th>Classification</Th>
          <Th>Detection Signals</Th>
          <Th>Endpoints</Th>
          <Th className="text-right">First Seen</Th>
          <Th className="text-right">Last Seen</Th>
        </tr>
      </thead>
      <tbody>
        {processes.map((process) => {
          const signals = list(process.detection_signals);
          const endpoints = list(process.established_endpoints);
          return (
            <Tr key={process.id} data-testid="process-row">
              <td className="max-w-xs px-4 py-3">
                <div className="font-mono text-on-surface">{baseName(String(process.executable ?? ''))}</div>
                <div className="text-xs text-on-surface-variant">
                  {`pid ${process.pid}`}
                  {process.parent_executable ? (
                    <>
                      {' · parent '}
                      <span title={process.parent_executable}>{baseName(process.parent_executable)}</span>
                    </>
                  ) : null}
                </div>
                <div title={process.cmdline} className="truncate font-mono text-xs text-on-surface/60">
                  {process.cmdline}
                </div>
              </td>
              <td className="px-4 py-3">
                <ClassificationBadge classification={process.classification} />
              </td>
              <td className="px-4 py-3">
                {signals.length === 0 ? (
                  '—'
                ) : (
                  <div className="flex flex-wrap gap-1">
                    {signals.map((signal, i) => (
                      <SignalChip key={i} signal={String(signal)} />
                    ))}
                  </div>
                )}
              </td>
              <td className="px-4 py-3">
                {endpoints.length === 0
                  ? '—'
                  : endpoints.map((endpoint, i) => (
                      <div key={i} className="font-mono text-xs">
                        {endpointText(endpoint)}
                      </div>
                    ))}
              </td>
              <td className="px-4 py-3 text-right text-on-surface-variant">
                <Age time={process.first_seen_at} />
              </td>
              <td className="px-4 py-3 text-right text-on-surface-variant">
                <Age time={process.last_seen_at} />
              </td>
            </Tr>
          );
        })}
      </tbody>
    </TablePanel>
  );
}

export function AIToolsView() {
  const [hostFilter, setHostFilter] = useState('all');
  const [classFilter, setClassFilter] = useState('all');
  const mode = useDeploymentMode();
  const fleet = !mode.isSingleHost;
  const query = useQuery(queries.agentEndpoints(useTenantScope()));

  const shown = (query.data ?? []).filter(
    (process) =>
      (classFilter === 'all' || process.classification === classFilter) &&
      (!fleet || hostFilter === 'all' || process.host_os === hostFilter),
  );
  const groups = groupByHost(shown);
  const failure = query.error instanceof Error && query.error.message !== '' ? query.error.message : 'unknown error';

  return (
    <div data-testid="view">
      <ViewHeader
        title="AI Tools on this Device"
        subtitle={`${pick(deploymentCopy.agentEndpoints.heroSubtitle, mode)} Auto-refreshes every 30 seconds.`}
      >
        <RefreshControls
          updatedAt={query.dataUpdatedAt}
          isFetching={query.isFetching}
          onRefresh={() => void query.refetch()}
        />
      </ViewHeader>

      <div className="mb-6 flex flex-wrap items-center gap-3">
        {fleet && <FilterChips variant="pills" label="Host filter" options={HOST_FILTERS} value={hostFilter} onChange={setHostFilter} />}
        <FilterChips
          variant="pills"
          label="Classification filter"
          options={CLASS_FILTERS}
          value={classFilter}
          onChange={setClassFilter}
        />
        <span data-testid="process-count" className="ml-auto text-sm text-on-surface-variant">
          {pick(deploymentCopy.agentEndpoints.processCount(shown.length, groups.length), mode)}
        </span>
      </div>

      {query.isPending && <p className="text-on-surface-variant">Loading discovered processes…</p>}
      {query.isError && (
        <div role="alert" className="mb-6 rounded border border-error/40 bg-error/10 px-4 py-3 text-error">
          {`Failed to load discovered processes: ${failure}`}
        </div>
      )}
      {!query.isPending && !query.isError && shown.length === 0 && (
        <div className="rounded-lg border border-outline-variant p-8 text-center">
          <p className="font-semibold text-on-surface">No AI-API-talking processes observed in the active window.</p>
          <p className="mt-2 text-sm text-on-surface-variant">
            {pick(deploymentCopy.agentEndpoints.emptyState, mode)} Pellaris config needs{' '}
            <code className="font-mono text-primary-fixed">endpoint_probe.enabled = true</code>.
          </p>
        </div>
      )}

      <div className="space-y-6">
        {groups.map((group) => (
          <section
            key={group.hostId}
            aria-label={group.hostName}
            data-testid="host-group"
            className="rounded-lg border border-outline-variant/60 p-4"
          >
            {fleet && (
              <div className="mb-4 flex items-center gap-3">
                <span title={group.hostOS}>
                  <Icon name={group.hostOS === 'darwin' ? 'laptop_mac' : 'computer'} size={24} />
                </span>
                <div>
                  <div className="font-semibold text-on-surface">{group.hostName}</div>
                  <div className="font-mono text-xs text-outline">
                    {`${String(group.hostId ?? '').slice(0, 12)}… · ${group.hostOS}`}
                  </div>
                </div>
                <div className="ml-auto text-xs text-on-surface-variant">
                  {`${group.processes.length} ${group.processes.length === 1 ? 'process' : 'processes'} · last activity `}
                  <Age time={group.lastSeen} />
                </div>
              </div>
            )}
            <ProcessTable processes={group.processes} />
          </section>
        ))}
      </div>
    </div>
  );
}
