// The latest detections with severity, decision, risk and a one-line
// evidence summary; a row opens to show the evidence's method, reasons and
// raw JSON.
import { useQuery } from '@tanstack/react-query';
import { Fragment, useId, useState } from 'react';
import { queries } from '../../api/queries';
import type { Detection } from '../../api/types';
import { DecisionBadge, SeverityBadge } from '../../shared/badges';
import { answeredCount } from '../../shared/counts';
import { evidenceText, parseEvidence, summariseEvidence } from '../../shared/evidence';
import { Icon } from '../../shared/Icon';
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
import { QueryRefreshControls } from '../../shared/RefreshControls';

function riskTone(score: number): string {
  if (score >= 0.8) return 'bg-error';
  if (score >= 0.5) return 'bg-tertiary';
  return 'bg-primary-container';
}

function RiskScore({ value }: { value: unknown }) {
  const score = typeof value === 'number' && Number.isFinite(value) ? value : 0;
  return (
    <div className="flex items-center gap-3">
      <span className="font-extrabold text-on-surface">{score.toFixed(2)}</span>
      <span className="h-1.5 w-16 overflow-hidden rounded-full bg-surface-container-high">
        <span
          data-testid="risk-bar"
          className={`block h-full rounded-full ${riskTone(score)}`}
          style={{ width: `${Math.max(0, Math.min(score * 100, 100))}%` }}
        />
      </span>
    </div>
  );
}

function EvidencePanel({ evidence }: { evidence: string }) {
  const parsed = parseEvidence(evidence);
  return (
    <div data-testid="evidence-panel" className="space-y-4 bg-surface-container px-6 py-5">
      {parsed.method !== undefined && (
        <div>
          <div className="text-label-caps uppercase text-outline">Method</div>
          <div className="mt-1 font-mono text-sm text-on-surface">{parsed.method}</div>
        </div>
      )}
      {parsed.reasons.length > 0 && (
        <div>
          <div className="text-label-caps uppercase text-outline">{`Reasons (${parsed.reasons.length})`}</div>
          <ul className="mt-1 list-disc space-y-1 pl-5 text-sm text-on-surface">
            {parsed.reasons.map((reason, i) => (
              <li key={i} className="break-words">
                {reason}
              </li>
            ))}
          </ul>
        </div>
      )}
      {parsed.rule !== undefined && (
        <div>
          <div className="text-label-caps uppercase text-outline">Rule</div>
          <div className="mt-1 font-mono text-sm text-on-surface">{parsed.rule}</div>
        </div>
      )}
      {parsed.details.map(({ label, value }) => (
        <div key={label}>
          <div className="text-label-caps uppercase text-outline">{label}</div>
          <div className="mt-1 break-words font-mono text-sm text-on-surface">{value}</div>
        </div>
      ))}
      <div>
        <div className="text-label-caps uppercase text-outline">Raw Evidence</div>
        <pre className="mt-1 overflow-x-auto rounded bg-surface-container-lowest p-4 font-mono text-xs text-on-surface">
          {JSON.stringify(parsed.raw, null, 2)}
        </pre>
      </div>
    </div>
  );
}

// A row opens with a click anywhere on it; for the keyboard and assistive
// technology its last cell holds the button that opens and closes it.
function DetectionRow({ detection, open, onToggle }: { detection: Detection; open: boolean; onToggle: () => void }) {
  const evidence = evidenceText(detection.evidence);
  const panelId = useId();
  return (
    <Fragment>
      <Tr data-testid="detection-row" onClick={onToggle} className="cursor-pointer">
        <td className="px-4 py-3">
          <SeverityBadge severity={detection.severity} />
        </td>
        <td className="px-4 py-3">
          <DecisionBadge decision={detection.decision} />
        </td>
        <td className="px-4 py-3">
          <RiskScore value={detection.risk_score} />
        </td>
        <td className="max-w-md truncate px-4 py-3 text-on-surface-variant">{summariseEvidence(evidence)}</td>
        <td className="whitespace-nowrap px-4 py-3 text-on-surface-variant">
          <span className="inline-flex items-center gap-2">
            {formatLocalDateTime(detection.created_at)}
            <button
              type="button"
              aria-label="Evidence"
              aria-expanded={open}
              aria-controls={open ? panelId : undefined}
              onClick={(event) => {
                event.stopPropagation();
                onToggle();
              }}
              className="flex rounded text-on-surface-variant hover:text-on-surface"
            >
              <Icon name={open ? 'expand_less' : 'expand_more'} size={18} />
            </button>
          </span>
        </td>
      </Tr>
      {open && (
        <tr id={panelId}>
          <td colSpan={5} className="p-0">
            <EvidencePanel evidence={evidence} />
          </td>
        </tr>
      )}
    </Fragment>
  );
}

export function DetectionsView() {
  const query = useQuery(queries.events());
  const [openId, setOpenId] = useState<string | null>(null);

  if (query.isPending) return <LoadingPlaceholder rows={5} />;
  if (query.isError) return <ErrorText>Failed to load events data.</ErrorText>;

  const detections = query.data;
  return (
    <div data-testid="view">
      <ViewHeader title="Threat Detections" subtitle="Security events and threat intelligence from all monitored endpoints.">
        <QueryRefreshControls query={query} queryKey={queries.events().queryKey} />
        <CounterCard icon="shield" filled tone="error" label="Total Detections" value={answeredCount(detections.length)} />
      </ViewHeader>
      <TablePanel label="Detections">
        <thead>
          <tr className="border-b border-outline-variant/30">
            <Th>Severity</Th>
            <Th>Decision</Th>
            <Th>Risk Score</Th>
            <Th>Evidence</Th>
            <Th>Timestamp</Th>
          </tr>
        </thead>
        <tbody>
          {detections.length === 0 && <EmptyRow colSpan={5}>No detections recorded yet</EmptyRow>}
          {detections.map((detection, i) => (
            <DetectionRow
              key={detection.id ?? i}
              detection={detection}
              open={openId !== null && detection.id === openId}
              onToggle={() => setOpenId((current) => (current === detection.id ? null : detection.id))}
            />
          ))}
        </tbody>
      </TablePanel>
    </div>
  );
}
