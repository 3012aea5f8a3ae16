// The latest recorded MCP calls with their tool, method, verdict, duration
// and time.
import { useQuery } from '@tanstack/react-query';
import { queries } from '../../api/queries';
import type { Call } from '../../api/types';
import { DecisionPill } from '../../shared/badges';
import {
  CounterCard,
  EmptyRow,
  ErrorText,
  formatLocalDateTime,
  LoadingPlaceholder,
  TablePanel,
  Th,
  Tr,
  ViewHeader,
} from '../../shared/layout';
import { answeredCount } from '../../shared/counts';
import { QueryRefreshControls } from '../../shared/RefreshControls';

function toolOf(call: Call): string {
  if (call.tool_name) return call.tool_name;
  if (call.method) return call.method;
  return '-';
}

export function TrafficView() {
  const query = useQuery(queries.calls());

  if (query.isPending) return <LoadingPlaceholder rows={5} />;
  if (query.isError) return <ErrorText>Failed to load traffic data.</ErrorText>;

  const calls = query.data;
  return (
    <div data-testid="view">
      <ViewHeader title="MCP Traffic" subtitle="Every intercepted call through the Orvel gateway, with its verdict.">
        <QueryRefreshControls query={query} queryKey={queries.calls().queryKey} />
        <CounterCard icon="swap_horiz" filled label="Calls Recorded" value={answeredCount(calls.length)} />
      </ViewHeader>
      <TablePanel label="Calls">
        <thead>
          <tr className="border-b border-outline-variant/30">
            <Th>Tool</Th>
            <Th>JSON-RPC method</Th>
            <Th>Decision</Th>
            <Th>Duration</Th>
            <Th>Timestamp</Th>
          </tr>
        </thead>
        <tbody>
          {calls.length === 0 && <EmptyRow colSpan={5}>No calls recorded yet</EmptyRow>}
          {calls.map((call, i) => (
            <Tr key={call.id ?? i} data-testid="call-row">
              <td className="px-4 py-3 font-semibold text-on-surface">{toolOf(call)}</td>
              <td className="px-4 py-3 font-mono text-xs">{call.method}</td>
              <td className="px-4 py-3">
                <DecisionPill decision={call.verdict?.decision} />
              </td>
              <td className="px-4 py-3">{`${call.duration_ms ?? 0} ms`}</td>
              <td className="whitespace-nowrap px-4 py-3 text-on-surface-variant">
                {formatLocalDateTime(call.called_at)}
              </td>
            </Tr>
          ))}
        </tbody>
      </TablePanel>
    </div>
  );
}
