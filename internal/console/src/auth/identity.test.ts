import { describe, expect, it } from 'vitest';
import { jwt } from '../test/render';
import { decodeIdentity, SAMPLE_EMAIL } from './identity';


describe('decodeIdentity', () => {
  const admin = { roles: ['admin'], isAdmin: true, hostCount: 1, isTenanted: false };
  it.each([
    ['no token', undefined, null],
    ['empty token', '', null],
    ['development token', 'placeholder-token.ana@corp.example.1712345678', { email: 'ana@corp.example', ...admin }],
    ['development token, bare prefix', 'placeholder-token.', { email: SAMPLE_EMAIL, ...admin }],
    ['development token without seconds', 'placeholder-token.ana', { email: 'ana', ...admin }],
    ['development token whose only dot comes first', 'placeholder-token..5', { email: '.5', ...admin }],
    [
      'JWT of a fleet viewer',
      jwt({ email: 'v@x.example', roles: ['viewer'], host_count: 3, tenant_id: 't1', is_tenanted: true }),
      { email: 'v@x.example', tenantId: 't1', roles: ['viewer'], isAdmin: false, hostCount: 3, isTenanted: true },
    ],
    ['JWT with sub but no email', jwt({ sub: 'subject-1' }), { email: 'subject-1', roles: [], isAdmin: false }],
    ['JWT with neither', jwt({ roles: ['admin'] }), { email: '', roles: ['admin'], isAdmin: true }],
    ['JWT whose claims are not JSON', 'a.bm90IGpzb24.c', null],
    ['JWT whose claims are not base64', 'a.!!!.c', null],
    ['JWT whose claims are null', jwt(null), null],
    ['token without any dot', 'opaque', null],
  ])('%s', (_name, token, identity) => {
    const decoded = decodeIdentity(token);
    if (identity === null) expect(decoded).toBeNull();
    else expect(decoded).toEqual(expect.objectContaining(identity));
  });

  it('reads claims whose base64url needs padding and carries non-ASCII text', () => {
    expect(decodeIdentity(jwt({ email: 'zoë@x.example', roles: ['admin'] }))?.email).toBe('zoë@x.example');
  });
});
