import { describe, expect, it } from 'vitest';
import { evidenceText, parseEvidence, summariseEvidence } from './evidence';

describe('summariseEvidence', () => {
  it.each([
    [JSON.stringify({ reasons: ['a', '', 'b'] }), 'a; b'],
    [JSON.stringify({ reason: '', message: 'm' }), 'm'],
    [JSON.stringify({ reason: 'r', reasons: ['x'] }), 'r'],
    [JSON.stringify({ reasons: ['', 7], tool_name: 't' }), 't'],
    [JSON.stringify({ method: 'tools/call' }), 'tools/call'],
    [JSON.stringify({ payload: {} }), '-'],
    // What the daemon's demo writes: the rule, and what it matched.
    [JSON.stringify({ matched_phrase: 'ignore previous instructions', exfil_target: 'x@y.example', matched_rule: 'pi.exfil' }), 'pi.exfil: ignore previous instructions'],
    [JSON.stringify({ command: 'sudo rm -rf /var', matched_rule: 'shell.destructive' }), 'shell.destructive: sudo rm -rf /var'],
    [JSON.stringify({ matched_rule: 'exfil.email', target: 'x@y.example' }), 'exfil.email: x@y.example'],
    [JSON.stringify({ matched_rule: 'agent.unknown_process', process: 'p' }), 'agent.unknown_process'],
    [JSON.stringify({ target: '/etc/passwd' }), '/etc/passwd'],
    [JSON.stringify({ method: 'tools/call', matched_rule: 'r' }), 'tools/call'],
    ['not json', '-'],
    ['null', '-'],
    ['"text"', '-'],
    [{ reason: 'an object, not text' }, '-'],
    [undefined, '-'],
  ])('%j gives %j', (evidence, summary) => {
    expect(summariseEvidence(evidence)).toBe(summary);
  });
});

describe('parseEvidence', () => {
  it.each([
    [JSON.stringify({ method: 'tools/call', reasons: ['a', 1, 'b'] }), { method: 'tools/call', reasons: ['a', 'b'], details: [] }],
    [JSON.stringify({ reason: 'only' }), { method: undefined, reasons: ['only'], details: [] }],
    ['null', { method: undefined, reasons: [], details: [] }],
    [
      JSON.stringify({ target: '/etc/passwd', command: 'cat', matched_rule: 'imp.priv', matched_phrase: '' }),
      {
        method: undefined,
        reasons: [],
        rule: 'imp.priv',
        details: [
          { label: 'Command', value: 'cat' },
          { label: 'Target', value: '/etc/passwd' },
        ],
      },
    ],
  ])('%j', (text, expected) => {
    expect(parseEvidence(text)).toEqual({ ...expected, raw: JSON.parse(text) });
  });

  it('keeps text that is not JSON as the raw value', () => {
    expect(parseEvidence('{broken')).toEqual({ reasons: [], details: [], raw: '{broken' });
  });
});

describe('evidenceText', () => {
  it.each([
    ['{"a":1}', '{"a":1}'],
    [{ a: 1 }, '{"a":1}'],
    [undefined, '""'],
    [null, 'null'],
  ])('%j becomes %j', (value, text) => {
    expect(evidenceText(value)).toBe(text);
  });
});
