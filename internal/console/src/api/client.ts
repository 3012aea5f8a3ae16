// The console's one way to the REST API: same origin, the CSRF cookie echoed
// in "X-CSRF-Token", the stored token as a bearer token, JSON errors surfaced.
// The demo banner's plain requests are the only ones that bypass it.

/** Where the REST API lives; empty means the page's own origin. */
export const API_BASE = '';

export const CSRF_COOKIE = 'orvel_csrf';
export const TOKEN_KEY = 'orvel_token';

/** The URL-decoded value of the first cookie called `name`, or "". */
export function readCookie(name: string, cookies: string = document.cookie): string {
  for (const entry of cookies.split(';')) {
    const trimmed = entry.trim();
    if (trimmed.startsWith(`${name}=`)) {
      const raw = trimmed.slice(name.length + 1);
      try {
        return decodeURIComponent(raw);
      } catch {
        return raw;
      }
    }
  }
  return '';
}

/** The stored token, or "" when there is none or storage cannot be read. */
export function readStoredToken(): string {
  try {
    return window.localStorage.getItem(TOKEN_KEY) ?? '';
  } catch {
    return '';
  }
}

/**
 * Fetches `path` on the API's origin and returns the response whatever its
 * status; a request that gets no answer rejects with the browser's error.
 */
export function apiFetch(path: string, init: RequestInit = {}): Promise<Response> {
  const headers = new Headers(init.headers);
  const csrf = readCookie(CSRF_COOKIE);
  if (csrf !== '' && !headers.has('X-CSRF-Token')) headers.set('X-CSRF-Token', csrf);
  const token = readStoredToken();
  if (token !== '' && !headers.has('Authorization')) headers.set('Authorization', `Bearer ${token}`);
  return fetch(`${API_BASE}${path}`, { ...init, headers, credentials: 'include' });
}

/** An answer outside 200..299, carrying its status for callers that map some to empty. */
export class ApiError extends Error {
  constructor(readonly status: number) {
    super(`API error: ${status}`);
    this.name = 'ApiError';
  }
}

// GETs a page started before its main script ran (startReads), by path; the
// first getJSON of a path takes its answer, later ones ask again.
const started = new Map<string, Promise<Response>>();

/** Starts GETs of `paths` now, for the first getJSON of each to take. */
export function startReads(paths: readonly string[]) {
  for (const path of paths) if (!started.has(path)) started.set(path, apiFetch(path));
}

/** GETs `path` and parses its JSON; a status outside 2xx fails with "API error: <status>". */
export async function getJSON<T>(path: string): Promise<T> {
  const early = started.get(path);
  started.delete(path);
  const response = await (early ?? apiFetch(path));
  if (!response.ok) throw new ApiError(response.status);
  return (await response.json()) as T;
}

/**
 * The failure text of a change: "<prefix>: <status>: <error>" when the body is
 * JSON with a non-empty `error`, else "<prefix>: <status>".
 */
export async function errorFromResponse(response: Response, prefix: string): Promise<string> {
  let message = '';
  try {
    const body: unknown = await response.json();
    if (body !== null && typeof body === 'object' && typeof (body as { error?: unknown }).error === 'string') {
      message = (body as { error: string }).error;
    }
  } catch {
    // A body that is not JSON carries no message.
  }
  return message !== '' ? `${prefix}: ${response.status}: ${message}` : `${prefix}: ${response.status}`;
}

export interface ChangeOptions {
  /** The start of the failure text, such as "create rule failed". */
  failure: string;
  /** Append the server's `error` text to the failure (Policies, Approvals); else only the status. */
  serverText?: boolean;
}

/**
 * Sends one change as JSON (POST, PATCH, DELETE) and resolves with the parsed
 * answer (null when it has no JSON body). A status outside 2xx rejects with the
 * view's failure text, so a mutation can never report a failed change as done.
 */
export async function sendChange<T = unknown>(
  method: 'POST' | 'PATCH' | 'PUT' | 'DELETE',
  path: string,
  body: unknown,
  options: ChangeOptions,
): Promise<T | null> {
  const init: RequestInit = { method };
  if (body !== undefined) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(body);
  }
  const response = await apiFetch(path, init);
  if (!response.ok) {
    throw new Error(
      options.serverText ? await errorFromResponse(response, options.failure) : `${options.failure}: ${response.status}`,
    );
  }
  const text = await response.text();
  if (text === '') return null;
  try {
    return JSON.parse(text) as T;
  } catch {
    return null;
  }
}
