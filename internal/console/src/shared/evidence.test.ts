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
    [JSON.stringify({ method: 'tools/call', reasons: ['a', 1, 'b'] }), { method: 'tools/call', reasons: ['a', 'b'] }],
    [JSON.stringify({ reason: 'only' }), { method: undefined, reasons: ['only'] }],
    ['null', { method: undefined, reasons: [] }],
  ])('%j', (text, expected) => {
    expect(parseEvidence(text)).toEqual({ ...expected, raw: JSON.parse(text) });
  });

  it('keeps text that is not JSON as the raw value', () => {
    expect(parseEvidence('{broken')).toEqual({ reasons: [], raw: '{broken' });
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
