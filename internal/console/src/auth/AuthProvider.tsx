import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { TOKEN_KEY, readStoredToken } from '../api/client';
import { decodeIdentity, type Identity } from './identity';

/** Where sign-out leads; the console's own root. */
export const SIGN_OUT_URL = '/';

interface AuthValue {
  user: Identity | null;
  setToken: (token: string | null) => void;
  signOut: () => void;
}

const AuthContext = createContext<AuthValue | null>(null);

function writeStoredToken(token: string | null) {
  try {
    if (token === null) window.localStorage.removeItem(TOKEN_KEY);
    else window.localStorage.setItem(TOKEN_KEY, token);
  } catch {
    // Without storage the console runs with no identity.
  }
}

export function AuthProvider({ initialToken, children }: { initialToken?: string; children: ReactNode }) {
  const [token, setToken] = useState<string | null>(() => initialToken ?? (readStoredToken() || null));

  useEffect(() => writeStoredToken(token), [token]);

  const signOut = useCallback(() => {
    writeStoredToken(null);
    setToken(null);
    window.location.assign(SIGN_OUT_URL);
  }, []);

  const value = useMemo(() => ({ user: decodeIdentity(token), setToken, signOut }), [token, signOut]);
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

export function useAuth(): AuthValue {
  const value = useContext(AuthContext);
  if (value === null) throw new Error('useAuth must be used inside <AuthProvider>');
  return value;
}

/** Whether an identity may see what needs `role`: with no identity everything shows. */
export function hasRole(user: Identity | null, role: string | undefined): boolean {
  return role === undefined || user === null || user.roles.includes(role);
}

/** Shows `children`, or `fallback` when an identity exists and lacks `role`. */
export function RequireRole({ role, fallback = null, children }: { role: string; fallback?: ReactNode; children: ReactNode }) {
  const { user } = useAuth();
  return <>{hasRole(user, role) ? children : fallback}</>;
}
