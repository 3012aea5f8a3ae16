// A detection's evidence arrives as text holding JSON.

function parse(text: string): { ok: true; value: unknown } | { ok: false } {
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false };
  }
}

const nonEmptyText = (value: unknown): value is string => typeof value === 'string' && value !== '';

/** One line for a detection: its reason, its reasons, or its message, tool or method; else "-". */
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
  return '-';
}

export interface ParsedEvidence {
  method?: string;
  reasons: string[];
  raw: unknown;
}

/** The method, the reasons and the raw value of a detection's evidence. */
export function parseEvidence(evidence: string): ParsedEvidence {
  const parsed = parse(evidence);
  if (!parsed.ok) return { reasons: [], raw: evidence };
  const e = parsed.value !== null && typeof parsed.value === 'object' ? (parsed.value as Record<string, unknown>) : {};
  const reasons = Array.isArray(e.reasons)
    ? e.reasons.filter((r): r is string => typeof r === 'string')
    : typeof e.reason === 'string'
      ? [e.reason]
      : [];
  return { method: typeof e.method === 'string' ? e.method : undefined, reasons, raw: parsed.value };
}

/** The Detections view's evidence as text: a value that is not text becomes its JSON text. */
export function evidenceText(evidence: unknown): string {
  if (typeof evidence === 'string') return evidence;
  return JSON.stringify(evidence === undefined ? '' : evidence) ?? '""';
}
