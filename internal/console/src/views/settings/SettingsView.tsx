// The user's preferences: a notification address kept in this browser, the
// daemon's telemetry and demo-mode switches, whether the API answers, and a
// few fixed facts about the console.
import { useMutation, useQuery, useQueryClient, type QueryKey } from '@tanstack/react-query';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { apiFetch } from '../../api/client';
import { queries } from '../../api/queries';
import { deploymentCopy, pick, useDeploymentMode } from '../../auth/deployment';
import { Icon } from '../../shared/Icon';
import { Switch } from '../../shared/Switch';
import { ViewHeader } from '../../shared/layout';

export const SETTINGS_KEY = 'orvel_settings';
/** The build-time setting that would point the console at another API origin (left empty: same origin). */
export const API_BASE_VARIABLE = 'VITE_ORVEL_API_BASE';
export const CONSOLE_VERSION = '0.1.9';
const DEMO_SITE = 'https://demo.orvel.example';
const SAVED_MS = 1500;

type BrowserSettings = { notificationEmail: string } & Record<string, unknown>;

/** The stored record laid over the defaults; the defaults when absent, unreadable or not a JSON object. */
export function readSettings(): BrowserSettings {
  const defaults = { notificationEmail: '' };
  try {
    const stored: unknown = JSON.parse(window.localStorage.getItem(SETTINGS_KEY) ?? 'null');
    if (stored !== null && typeof stored === 'object' && !Array.isArray(stored)) return { ...defaults, ...stored };
  } catch {
    // Unreadable storage or bad JSON: the defaults.
  }
  return defaults;
}

/** Writes the record whole; false when the browser refused it. */
function writeSettings(settings: BrowserSettings): boolean {
  try {
    window.localStorage.setItem(SETTINGS_KEY, JSON.stringify(settings));
    return true;
  } catch {
    return false;
  }
}

/** Empty, or non-blank, non-@ characters, one @, then such characters around a full stop. */
export function isValidEmail(text: string): boolean {
  return text === '' || /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(text);
}

function Card({ icon, title, children, className = '' }: { icon: string; title: string; children: ReactNode; className?: string }) {
  return (
    <section aria-label={title} className={`rounded-lg border border-outline-variant bg-surface-container-low p-6 ${className}`}>
      <h2 className="mb-4 flex items-center gap-2 text-lg font-semibold text-on-surface">
        <Icon name={icon} size={20} className="text-primary-fixed" />
        {title}
      </h2>
      {children}
    </section>
  );
}

function EmailRow() {
  const [stored, setStored] = useState(() => readSettings());
  const [text, setText] = useState(stored.notificationEmail);
  const [saved, setSaved] = useState(false);
  const timer = useRef<number>();
  useEffect(() => () => window.clearTimeout(timer.current), []);

  const valid = isValidEmail(text);
  const save = () => {
    if (!valid) return;
    const next = { ...readSettings(), notificationEmail: text };
    // "Saved." only when the browser really kept it.
    if (!writeSettings(next)) return;
    setStored(next);
    setSaved(true);
    window.clearTimeout(timer.current);
    timer.current = window.setTimeout(() => setSaved(false), SAVED_MS);
  };

  return (
    <div className="py-4">
      <label htmlFor="notification-email" className="font-semibold text-on-surface">
        Notification email
      </label>
      <p className="mt-1 text-sm text-on-surface-variant">
        Daily summaries and approval alerts will be sent to this address. Leave it blank to turn them off.
      </p>
      <div className="mt-3 flex gap-2">
        <input
          id="notification-email"
          type="email"
          value={text}
          placeholder="you@orvel.example"
          aria-invalid={!valid}
          onChange={(event) => setText(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === 'Enter') {
              event.preventDefault();
              save();
            }
          }}
          onBlur={save}
          className={`w-80 rounded border bg-surface-container px-3 py-2 text-sm ${valid ? 'border-outline-variant' : 'border-error'}`}
        />
        <button
          type="button"
          disabled={!valid || text === stored.notificationEmail}
          onClick={save}
          className="rounded bg-primary px-4 py-2 text-sm font-semibold text-white disabled:opacity-50"
        >
          Save
        </button>
      </div>
      {!valid && <p className="mt-2 text-sm text-error">That doesn't look like a valid email address.</p>}
      {valid && saved && <p className="mt-2 text-sm text-primary-fixed">Saved.</p>}
    </div>
  );
}

/**
 * A switch over one daemon flag: it shows the last fetched value, is disabled
 * while unknown or while a change is on its way, and after a change (done or
 * refused) shows what the daemon then answers.
 */
function FlagRow({
  label,
  help,
  query,
  queryKey,
  path,
  failure,
}: {
  label: string;
  help: ReactNode;
  query: { data?: { enabled?: unknown }; isSuccess: boolean };
  queryKey: QueryKey;
  path: string;
  failure: string;
}) {
  const client = useQueryClient();
  const change = useMutation({
    mutationFn: async (enabled: boolean) => {
      const response = await apiFetch(path, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ enabled }),
      });
      if (!response.ok) throw new Error(`${response.status}`);
    },
    onSettled: () => client.invalidateQueries({ queryKey }),
  });
  const on = query.isSuccess && query.data?.enabled === true;
  return (
    <div className="py-4">
      <div className="flex items-start justify-between gap-6">
        <div>
          <div className="font-semibold text-on-surface">{label}</div>
          <p className="mt-1 text-sm text-on-surface-variant">{help}</p>
        </div>
        <Switch label={label} on={on} disabled={!query.isSuccess || change.isPending} onClick={() => change.mutate(!on)} />
      </div>
      {change.isError && (
        <p role="alert" className="mt-2 text-sm text-error">
          {failure}
        </p>
      )}
    </div>
  );
}

function InfoRow({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex items-center justify-between border-b border-outline-variant/30 py-3 last:border-b-0">
      <span className="text-sm text-on-surface-variant">{label}</span>
      <span className="text-sm text-on-surface">{children}</span>
    </div>
  );
}

const code = 'rounded bg-surface-container px-2 py-0.5 font-mono text-xs';
const badge = 'rounded bg-primary px-2 py-0.5 text-xs font-semibold text-primary-fixed';

export function SettingsView() {
  const mode = useDeploymentMode();
  const health = useQuery(queries.settingsHealth());
  const demo = useQuery(queries.demoMode());
  const telemetry = useQuery(queries.telemetry());

  return (
    <div data-testid="view">
      <ViewHeader
        title={pick(deploymentCopy.settings.heroTitle, mode)}
        subtitle={pick(deploymentCopy.settings.heroSubtitle, mode)}
      />
      <Card icon="tune" title="Preferences" className="mb-6">
        <div className="divide-y divide-outline-variant/30">
          <EmailRow />
          <FlagRow
            label="Anonymous usage telemetry"
            help="Helps the Orvel team understand which features get used. Collected: install count, time to first detection and retention. Never collected: the contents of rules, traffic or detections. Off by default."
            query={telemetry}
            queryKey={queries.telemetry().queryKey}
            path="/api/v1/settings/telemetry"
            failure="Couldn't update telemetry. Check the daemon is reachable and try again."
          />
          {demo.isSuccess && (
            <FlagRow
              label="Demo mode"
              help={
                <>
                  Lets the{' '}
                  <a href={DEMO_SITE} target="_blank" rel="noreferrer noopener" className="text-primary-fixed underline">
                    Orvel demo site
                  </a>{' '}
                  drive scripted scenarios against this install. They write to a dedicated demo tenant, so your real
                  audit history is untouched. Off by default; turning it off again wipes the demo tenant's rows at the
                  next start of the daemon.
                </>
              }
              query={demo}
              queryKey={queries.demoMode().queryKey}
              path="/api/v1/settings/demo-mode"
              failure="Couldn't flip demo mode. Check the daemon is reachable and try again."
            />
          )}
          <p className="py-4 text-sm text-on-surface-variant">
            <span className="font-medium">Coming soon:</span> theme (dark/light), retention period, rule-pack selector.
          </p>
        </div>
      </Card>
      <div className="grid gap-6 lg:grid-cols-2">
        <Card icon="api" title="API Connection">
          <InfoRow label="Base URL">
            <code className={code}>same origin</code>
          </InfoRow>
          <InfoRow label="Status">
            {health.isPending ? (
              <span data-testid="health-checking" className="inline-block h-4 w-24 animate-pulse rounded bg-surface-container-high" />
            ) : health.isSuccess ? (
              <span className="inline-flex items-center gap-2">
                <span data-testid="connection-dot" className="h-2 w-2 animate-pulse rounded-full bg-primary-container" />
                Connected
              </span>
            ) : (
              <span className="inline-flex items-center gap-2">
                <span className="h-2 w-2 rounded-full bg-error/60" />
                Unreachable
              </span>
            )}
          </InfoRow>
          <InfoRow label="Environment Variable">
            <code className={code}>{API_BASE_VARIABLE}</code>
          </InfoRow>
        </Card>
        <Card icon="info" title="Platform Info">
          <InfoRow label="Platform">
            <span className={badge}>Orvel</span>
          </InfoRow>
          <InfoRow label="Version">{CONSOLE_VERSION}</InfoRow>
          <InfoRow label="Environment">
            <span className={badge}>Production</span>
          </InfoRow>
        </Card>
      </div>
    </div>
  );
}
