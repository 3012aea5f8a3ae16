// The browser tests' hand on the daemon's state: SQL on its database and
// process reports over gRPC, through console_e2e_seed (built with the tests).
//   ORVEL_E2E_SEED  the helper binary (required by the tests that seed)
import { spawnSync } from 'node:child_process';
import type { Daemon } from './rig';

export const DEFAULT_TENANT = '00000000-0000-0000-0000-000000000001';

function run(args: string[]): { status: number; out: string; err: string } {
  const binary = process.env.ORVEL_E2E_SEED;
  if (!binary) throw new Error('ORVEL_E2E_SEED must name the console_e2e_seed binary');
  const result = spawnSync(binary, args, { encoding: 'utf8', timeout: 30_000 });
  return { status: result.status ?? -1, out: result.stdout ?? '', err: result.stderr ?? '' };
}

/** Runs SQL statements on the daemon's database. */
export function execSQL(daemon: Daemon, script: string): void {
  const r = run(['exec', daemon.db, script]);
  if (r.status !== 0) throw new Error(`seed exec failed (${r.status}): ${r.err}`);
}

/** The rows of a query, each an array of texts (null for NULL). */
export function querySQL(daemon: Daemon, sql: string): (string | null)[][] {
  const r = run(['query', daemon.db, sql]);
  if (r.status !== 0) throw new Error(`seed query failed (${r.status}): ${r.err}`);
  return r.out
    .split('\n')
    .filter((line) => line !== '')
    .map((line) => JSON.parse(line) as (string | null)[]);
}

/**
 * Sends one ReportAgentProcesses as the endpoint agent does; null when the
 * daemon does not serve the call yet.
 */
export function reportProcesses(daemon: Daemon, report: unknown): unknown | null {
  const r = run(['report', daemon.grpc, JSON.stringify(report)]);
  if (r.status === 3) return null;
  if (r.status !== 0) throw new Error(`seed report failed (${r.status}): ${r.err}`);
  return JSON.parse(r.out);
}

/** Whether the daemon serves `method path` (not its placeholder's 501). */
export async function serves(daemon: Daemon, method: string, path: string, body?: unknown): Promise<boolean> {
  return (await daemon.api(method, path, body)).status !== 501;
}

/** SQL for a time `seconds` from now (negative: ago), in the RFC 3339 form the daemon writes. */
export const sqlTime = (seconds: number) => `strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '${seconds >= 0 ? '+' : ''}${seconds} seconds')`;

/** The default tenant, one agent, one session and one MCP server that calls and approvals refer to. */
export function seedBase(daemon: Daemon): void {
  execSQL(
    daemon,
    `INSERT OR IGNORE INTO tenants (id, name, slug) VALUES ('${DEFAULT_TENANT}', 'Default', 'default');
     INSERT INTO agents (id, tenant_id, name, kind, hostname, version, status, last_seen_at)
       VALUES ('e2e-agent-0001', '${DEFAULT_TENANT}', 'claude-desktop', 'agent', 'ws-01', '1.4.2', 'online', ${sqlTime(-30)});
     INSERT INTO sessions (id, tenant_id, agent_id, external_id)
       VALUES ('e2e-session-0001', '${DEFAULT_TENANT}', 'e2e-agent-0001', 'ext-1');
     INSERT INTO mcp_servers (id, tenant_id) VALUES ('filesystem', '${DEFAULT_TENANT}');`,
  );
}
