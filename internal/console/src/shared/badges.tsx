// Verdict and classification badges shared by the views.
import { Icon } from './Icon';

const pill = 'inline-flex items-center rounded-full px-2 py-0.5 text-[10px] font-bold uppercase tracking-wider';

const severityTones: Record<string, string> = {
  critical: 'text-error bg-error-container/30',
  high: 'text-error bg-error/20',
  medium: 'text-tertiary bg-tertiary-container/30',
  low: 'text-outline bg-surface-container-high/50',
};

export function SeverityBadge({ severity }: { severity: string }) {
  return <span className={`${pill} ${severityTones[severity] ?? 'text-outline bg-surface-container-high/30'}`}>{severity}</span>;
}

const decisionMarks: Record<string, { icon: string; tone: string }> = {
  deny: { icon: 'block', tone: 'text-error' },
  require_approval: { icon: 'approval', tone: 'text-tertiary' },
  monitor_only: { icon: 'visibility', tone: 'text-outline' },
  allow: { icon: 'check_circle', tone: 'text-primary-container' },
};

/** A decision as a filled icon and its words ("require approval"). */
export function DecisionBadge({ decision }: { decision: string }) {
  const mark = decisionMarks[decision] ?? { icon: 'help', tone: 'text-outline' };
  return (
    <span className={`inline-flex items-center gap-1 text-sm ${mark.tone}`}>
      <Icon name={mark.icon} filled size={16} />
      <span>{decision.replace(/_/g, ' ')}</span>
    </span>
  );
}

const decisionPillTones: Record<string, string> = {
  allow: 'text-primary-fixed bg-primary/15',
  monitor_only: 'text-outline bg-surface-container-high/50',
  require_approval: 'text-tertiary bg-tertiary-container/30',
  redact: 'text-tertiary bg-tertiary-container/30',
  hide: 'text-tertiary bg-tertiary-container/30',
  deny: 'text-error bg-error/20',
  quarantine: 'text-error bg-error-container/30',
};

/** A decision as an upper-case pill; a missing decision reads "unknown". */
export function DecisionPill({ decision }: { decision?: string | null }) {
  const text = decision ? decision.replace(/_/g, ' ') : 'unknown';
  const tone = (decision && decisionPillTones[decision]) || 'text-outline bg-surface-container-high/30';
  return <span className={`${pill} ${tone}`}>{text}</span>;
}

const classifications: Record<string, { label: string; tone: string }> = {
  enterprise_managed: { label: 'Enterprise', tone: 'text-primary-container bg-primary/10' },
  shadow_agent: { label: 'Shadow', tone: 'text-tertiary bg-tertiary/15' },
  suspicious: { label: 'Suspicious', tone: 'text-error bg-error/15' },
  malicious: { label: 'Malicious', tone: 'font-bold text-error bg-error/25' },
};

export function ClassificationBadge({ classification }: { classification: string }) {
  const known = classifications[classification];
  return (
    <span className={`inline-flex items-center rounded px-2 py-0.5 text-xs ${known?.tone ?? 'text-outline bg-outline/10'}`}>
      {known?.label ?? classification}
    </span>
  );
}
