// A detection's evidence arrives as text holding JSON.

function parse(text: string): { ok: true; value: unknown } | { ok: false } {
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false };
  }
}

const nonEmptyText = (value: unknown): value is string => typeof value === 'string' && value !== '';

/** The keys of what matched, as the daemon's own rules (and its demo) write them, with their labels. */
const MATCH_DETAILS = [
  ['matched_phrase', 'Matched phrase'],
  ['command', 'Command'],
  ['target', 'Target'],
] as const;

function ruleAndDetails(e: Record<string, unknown>): { rule?: string; details: { label: string; value: string }[] } {
  const details = MATCH_DETAILS.filter(([key]) => nonEmptyText(e[key])).map(([key, label]) => ({
    label,
    value: e[key] as string,
  }));
  return { rule: nonEmptyText(e.matched_rule) ? e.matched_rule : undefined, details };
}

/**
 * One line for a detection: its reason, its reasons, or its message, tool or
 * method; else the rule that matched and what it matched ("rule: phrase");
 * else "-".
 */
export function summariseEvidence(evidence: unknown): string {
  if (typeof evidence !== 'string') return '-';
  const parsed = parse(evidence);
  if (!parsed.ok || parsed.value === null || typeof parsed.value !== 'object') return '-';
  const e = parsed.value as Record<string, unknown>;
  if (nonEmptyText(e.reason)) return e.reason;
  if (Array.isArray(e.reasons)) {
    const joined = e.reasons.filter(nonEmptyText).join('; ');
    if (joined !== '') return joined;
  }
  for (const key of ['message', 'tool_name', 'method']) {
    if (nonEmptyText(e[key])) return e[key] as string;
  }
  const { rule, details } = ruleAndDetails(e);
  const matched = [rule, details[0]?.value].filter(nonEmptyText).join(': ');
  return matched !== '' ? matched : '-';
}

export interface ParsedEvidence {
  method?: string;
  reasons: string[];
  /** The rule that matched (`matched_rule`). */
  rule?: string;
  /** What it matched: the phrase, command or target, in that order, each when present. */
  details: { label: string; value: string }[];
  raw: unknown;
}

/** The method, the reasons, the matched rule and what it matched, and the raw value of a detection's evidence. */
export function parseEvidence(evidence: string): ParsedEvidence {
  const parsed = parse(evidence);
  if (!parsed.ok) return { reasons: [], details: [], raw: evidence };
  const e = parsed.value !== null && typeof parsed.value === 'object' ? (parsed.value as Record<string, unknown>) : {};
  const reasons = Array.isArray(e.reasons)
    ? e.reasons.filter((r): r is string => typeof r === 'string')
    : typeof e.reason === 'string'
      ? [e.reason]
      : [];
  const { rule, details } = ruleAndDetails(e);
  return { method: typeof e.method === 'string' ? e.method : undefined, reasons, rule, details, raw: parsed.value };
}

/** The Detections view's evidence as text: a value that is not text becomes its JSON text. */
export function evidenceText(evidence: unknown): string {
  if (typeof evidence === 'string') return evidence;
  return JSON.stringify(evidence === undefined ? '' : evidence) ?? '""';
}
