// The identity read from the stored token. It is decoded without any check of
// signature or expiry: it only picks wording and hides views; the control
// plane makes every access decision.

export interface Identity {
  email: string;
  tenantId?: string;
  roles: string[];
  isAdmin: boolean;
  hostCount?: number;
  isTenanted?: boolean;
}

/** The form the control plane's development login issues: "placeholder-token.<email>.<seconds>". */
export const DEV_TOKEN_PREFIX = 'placeholder-token.';

/** The name shown for a development token that carries none. */
export const SAMPLE_EMAIL = 'admin@orvel.example';

function devIdentity(rest: string): Identity {
  const lastDot = rest.lastIndexOf('.');
  const email = lastDot > 0 ? rest.slice(0, lastDot) : rest !== '' ? rest : SAMPLE_EMAIL;
  return { email, roles: ['admin'], isAdmin: true, hostCount: 1, isTenanted: false };
}

function decodeBase64Url(part: string): string {
  let base64 = part.replace(/-/g, '+').replace(/_/g, '/');
  while (base64.length % 4 !== 0) base64 += '=';
  const binary = atob(base64);
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
}

function jwtIdentity(token: string): Identity | null {
  const parts = token.split('.');
  if (parts.length < 2) return null;
  let claims: unknown;
  try {
    claims = JSON.parse(decodeBase64Url(parts[1]));
  } catch {
    return null;
  }
  if (claims === null || typeof claims !== 'object' || Array.isArray(claims)) return null;
  const c = claims as Record<string, unknown>;
  const roles = Array.isArray(c.roles) ? c.roles.filter((r): r is string => typeof r === 'string') : [];
  const email = typeof c.email === 'string' ? c.email : typeof c.sub === 'string' ? c.sub : '';
  return {
    email,
    tenantId: typeof c.tenant_id === 'string' ? c.tenant_id : undefined,
    roles,
    isAdmin: roles.includes('admin'),
    hostCount: typeof c.host_count === 'number' ? c.host_count : undefined,
    isTenanted: typeof c.is_tenanted === 'boolean' ? c.is_tenanted : undefined,
  };
}

/** The identity a stored token stands for, or null for none. */
export function decodeIdentity(token: string | null | undefined): Identity | null {
  if (!token) return null;
  if (token.startsWith(DEV_TOKEN_PREFIX)) return devIdentity(token.slice(DEV_TOKEN_PREFIX.length));
  return jwtIdentity(token);
}
