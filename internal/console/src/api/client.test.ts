import { describe, expect, it } from 'vitest';
import { fakeFetch, json } from '../test/render';
import { apiFetch, errorFromResponse, getJSON, readCookie, sendChange, startReads } from './client';

describe('readCookie', () => {
  it.each([
    ['a=1; orvel_csrf=abc; b=2', 'abc'],
    ['orvel_csrf=a%2Fb', 'a/b'],
    ['x_orvel_csrf=no; orvel_csrf=yes', 'yes'],
    ['orvel_csrf_other=no', ''],
    ['', ''],
    ['orvel_csrf=%E0%A4%A', '%E0%A4%A'],
  ])('%j gives %j', (cookies, value) => {
    expect(readCookie('orvel_csrf', cookies)).toBe(value);
  });
});

describe('apiFetch', () => {
  const cases: {
    name: string;
    cookie?: string;
    token?: string;
    headers?: Record<string, string>;
    csrf: string | null;
    authorization: string | null;
  }[] = [
    { name: 'nothing stored', csrf: null, authorization: null },
    { name: 'CSRF header once the cookie exists', cookie: 'orvel_csrf=a%2Fb', csrf: 'a/b', authorization: null },
    { name: 'bearer token', token: 'placeholder-token.me@x.y.1', csrf: null, authorization: 'Bearer placeholder-token.me@x.y.1' },
    { name: 'a token without any dot is still sent', token: 'opaque', csrf: null, authorization: 'Bearer opaque' },
    {
      name: 'headers given by the caller win',
      cookie: 'orvel_csrf=c',
      token: 't',
      headers: { 'X-CSRF-Token': 'mine', Authorization: 'Basic x' },
      csrf: 'mine',
      authorization: 'Basic x',
    },
  ];
  it.each(cases)('$name', async ({ cookie, token, headers, csrf, authorization }) => {
    if (cookie) document.cookie = cookie;
    if (token) window.localStorage.setItem('orvel_token', token);
    const seen = fakeFetch({ 'GET /api/v1/agents': () => json(200, []) });
    await apiFetch('/api/v1/agents', { headers });
    expect(seen).toHaveLength(1);
    expect(seen[0].headers.get('X-CSRF-Token')).toBe(csrf);
    expect(seen[0].headers.get('Authorization')).toBe(authorization);
    expect(seen[0].credentials).toBe('include');
  });
});

describe('getJSON', () => {
  it('parses a 2xx answer and fails others with the status', async () => {
    fakeFetch({
      'GET /ok': () => json(200, { a: 1 }),
      'GET /broken': () => json(500, { error: 'boom' }),
    });
    await expect(getJSON('/ok')).resolves.toEqual({ a: 1 });
    await expect(getJSON('/broken')).rejects.toThrow(/^API error: 500$/);
  });

  it('takes the answer of a read started early once, then asks again', async () => {
    let count = 0;
    const seen = fakeFetch({ 'GET /api/v1/agents': () => json(200, { n: ++count }) });
    startReads(['/api/v1/agents', '/api/v1/agents']);
    expect(seen).toHaveLength(1);
    await expect(getJSON('/api/v1/agents')).resolves.toEqual({ n: 1 });
    expect(seen).toHaveLength(1);
    await expect(getJSON('/api/v1/agents')).resolves.toEqual({ n: 2 });
    expect(seen).toHaveLength(2);
  });

  it('an early read that failed fails its taker as a read of its own would', async () => {
    fakeFetch({ 'GET /api/v1/rules': () => json(503, {}) });
    startReads(['/api/v1/rules']);
    await expect(getJSON('/api/v1/rules')).rejects.toThrow(/^API error: 503$/);
  });
});

describe('errorFromResponse', () => {
  it.each([
    [new Response(JSON.stringify({ error: 'database not configured' }), { status: 503 }), 'create rule failed: 503: database not configured'],
    [new Response('<html>', { status: 400 }), 'create rule failed: 400'],
    [new Response(JSON.stringify({ error: '' }), { status: 409 }), 'create rule failed: 409'],
    [new Response(JSON.stringify({ error: 7 }), { status: 500 }), 'create rule failed: 500'],
    [new Response('', { status: 502 }), 'create rule failed: 502'],
  ])('%#', async (response, text) => {
    expect(await errorFromResponse(response, 'create rule failed')).toBe(text);
  });
});

describe('sendChange', () => {
  it('sends JSON with the CSRF header and rejects a refused change with the failure text', async () => {
    document.cookie = 'orvel_csrf=c1';
    const seen = fakeFetch({
      'POST /api/v1/rules': () => json(503, { error: 'database not configured' }),
      'POST /api/v1/approvals/a/decide': () => json(200, { status: 'approved', request_id: 'a' }),
    });
    await expect(
      sendChange('POST', '/api/v1/rules', { name: 'r' }, { failure: 'create rule failed', serverText: true }),
    ).rejects.toThrow('create rule failed: 503: database not configured');
    await expect(sendChange('POST', '/api/v1/rules', {}, { failure: 'save failed' })).rejects.toThrow(/^save failed: 503$/);
    await expect(
      sendChange('POST', '/api/v1/approvals/a/decide', { status: 'approved' }, { failure: 'decide failed' }),
    ).resolves.toEqual({ status: 'approved', request_id: 'a' });
    expect(seen[0].headers.get('Content-Type')).toBe('application/json');
    expect(seen[0].headers.get('X-CSRF-Token')).toBe('c1');
    expect(await seen[0].text()).toBe('{"name":"r"}');
  });
});
