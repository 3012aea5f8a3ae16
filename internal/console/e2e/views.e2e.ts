// The console's views against a real orvel-desktop: state seeded in its
// database (or reported over gRPC as the endpoint agent does), read back
// through the REST API by the views, and changed by clicking them. A test
// whose REST handlers are still placeholders (501) is skipped.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { artifactsDir, openPage, useRig } from './rig';
import { DEFAULT_TENANT, execSQL, querySQL, reportProcesses, seedBase, serves, sqlTime } from './seed';

const rig = useRig();

async function open(path: string): Promise<Page> {
  const { page } = await openPage(rig.browser);
  await page.goto(`${rig.daemon.base}${path}`);
  return page;
}

const shot = (page: Page, name: string) => page.screenshot({ path: join(artifactsDir, `console-${name}.png`), fullPage: true });

async function needs(skip: () => void, ...routes: [string, string][]) {
  for (const [method, path] of routes) if (!(await serves(rig.daemon, method, path))) skip();
}

const seenProcess = (pid: number, executable: string, classification: string, signals: string[]) => {
  // Unix milliseconds, as the agent reports them.
  const now = Date.now();
  return {
    pid,
    ppid: 1,
    executable,
    cmdline: `${executable} --stdio`,
    parentExecutable: '/usr/lib/systemd/systemd',
    establishedEndpoints: [{ remoteHost: 'api.anthropic.com', remotePort: 443, protocol: 'tcp' }],
    detectionSignals: signals,
    firstSeen: now - 120_000,
    lastSeen: now,
    classificationHint: classification,
  };
};

// Tests run in order on one daemon: the first sees the empty database.
describe('the console views against orvel-desktop', () => {
  it('shows the first-run card on an empty database and downloads its report', async ({ skip }) => {
    await needs(skip, ['GET', `/api/v1/dashboard/summary?tenant_id=${DEFAULT_TENANT}`], ['GET', '/api/v1/agents']);
    const page = await open('/');
    await page.getByRole('heading', { name: 'Connect your laptop' }).waitFor();
    await shot(page, 'dashboard-first-run');

    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('button', { name: /Export Report/ }).click(),
    ]);
    expect(download.suggestedFilename()).toBe(`orvel-report-${new Date().toISOString().slice(0, 10)}.json`);
    const report = JSON.parse(readFileSync((await download.path())!, 'utf8'));
    expect(report.summary.total_agents).toBe(0);
    expect(Array.isArray(report.agents)).toBe(true);
  });

  it('lists processes reported over gRPC by host with their classes, and the first-run card goes', async ({ skip }) => {
    await needs(skip, ['GET', `/api/v1/agents/endpoints?tenant_id=${DEFAULT_TENANT}`]);
    const report = (host: string, name: string, processes: unknown[]) => ({
      tenantId: DEFAULT_TENANT,
      hostId: host,
      hostName: name,
      hostOs: 'linux',
      processes,
    });
    const ack = reportProcesses(
      rig.daemon,
      report('host-b', 'zeta-laptop', [
        seenProcess(4242, '/usr/bin/claude', 'shadow_agent', ['cmdline:claude-code', 'endpoint:api.anthropic.com']),
      ]),
    );
    if (ack === null) skip();
    reportProcesses(
      rig.daemon,
      report('host-a', 'alpha-desk', [seenProcess(77, '/opt/cursor/cursor', 'suspicious', ['cmdline:cursor'])]),
    );

    const page = await open('/agents/endpoints');
    await page.getByRole('heading', { name: 'AI Tools on this Device' }).waitFor();
    const rows = page.getByTestId('process-row');
    await rows.first().waitFor();
    expect(await rows.count()).toBe(2);
    const text = (await page.locator('main').textContent()) ?? '';
    expect(text).toContain('claude');
    expect(text).toContain('4242');
    expect(text).toContain('Shadow');
    expect(text).toContain('Suspicious');
    expect(text).toContain('api.anthropic.com');
    await shot(page, 'ai-tools');

    await page.goto(`${rig.daemon.base}/`);
    await page.getByTestId('health-figure').waitFor();
    await page.getByRole('heading', { name: 'Connect your laptop' }).waitFor({ state: 'detached' });
  });

  /** Two calls and their detections of the default tenant, written once. */
  let trafficSeeded = false;
  function seedTraffic() {
    if (trafficSeeded) return;
    trafficSeeded = true;
    if (querySQL(rig.daemon, `SELECT id FROM agents WHERE id = 'e2e-agent-0001'`).length === 0) seedBase(rig.daemon);
    const evidence = (reason: string) => JSON.stringify({ method: 'tools/call', reasons: [reason], tool_name: 'exec' });
    execSQL(
      rig.daemon,
      `INSERT INTO calls (id, session_id, tenant_id, server_id, method, tool_name, verdict, duration_ms, called_at) VALUES
         ('e2e-call-1', 'e2e-session-0001', '${DEFAULT_TENANT}', 'filesystem', 'tools/call', 'read_file',
          '{"decision":"allow","severity":"info"}', 12, ${sqlTime(-120)}),
         ('e2e-call-2', 'e2e-session-0001', '${DEFAULT_TENANT}', 'filesystem', 'tools/call', 'run_shell',
          '{"decision":"deny","severity":"critical"}', 3, ${sqlTime(-60)});
       INSERT INTO detections (id, call_id, session_id, tenant_id, server_id, risk_score, severity, decision, evidence, created_at) VALUES
         ('e2e-det-1', 'e2e-call-1', 'e2e-session-0001', '${DEFAULT_TENANT}', 'filesystem', 0.3, 'low', 'monitor_only',
          '${evidence('Unusual file path')}', ${sqlTime(-110)}),
         ('e2e-det-2', 'e2e-call-2', 'e2e-session-0001', '${DEFAULT_TENANT}', 'filesystem', 0.92, 'critical', 'deny',
          '${evidence('Reverse shell in tool arguments')}', ${sqlTime(-50)});`,
    );
  }

  it('lists traffic and detections from the database with verdicts and evidence', async ({ skip }) => {
    await needs(skip, ['GET', '/api/v1/calls'], ['GET', '/api/v1/detections']);
    seedTraffic();
    const page = await open('/traffic');
    const calls = page.getByTestId('call-row');
    await calls.first().waitFor();
    expect(await calls.count()).toBe(2);
    expect(await calls.nth(0).textContent()).toMatch(/run_shell.*tools\/call.*deny/);
    expect(await calls.nth(1).textContent()).toMatch(/read_file.*tools\/call.*allow/);
    await shot(page, 'traffic');

    await page.goto(`${rig.daemon.base}/events`);
    const detections = page.getByTestId('detection-row');
    await detections.first().waitFor();
    expect(await detections.count()).toBe(2);
    expect(await detections.nth(0).textContent()).toMatch(/critical.*deny.*0\.92.*Reverse shell in tool arguments/);
    expect(await detections.nth(1).textContent()).toMatch(/low.*monitor only.*0\.30.*Unusual file path/);
    await detections.nth(0).click();
    const panel = page.getByTestId('evidence-panel');
    await panel.waitFor();
    expect(await panel.textContent()).toContain('Reasons (1)');
    expect(await panel.textContent()).toContain('tools/call');
    await shot(page, 'detections');
  });

  it('shows the dashboard counts and newest detections from the database', async ({ skip }) => {
    await needs(
      skip,
      ['GET', `/api/v1/dashboard/summary?tenant_id=${DEFAULT_TENANT}`],
      ['GET', '/api/v1/agents'],
      ['GET', '/api/v1/detections'],
    );
    seedTraffic();
    const summary = (await rig.daemon.api('GET', `/api/v1/dashboard/summary?tenant_id=${DEFAULT_TENANT}`)).body as {
      events: number;
      alerts: number;
    };
    const page = await open('/');
    const feed = page.getByRole('list', { name: 'Activity feed' });
    await feed.getByTestId('feed-entry').first().waitFor();
    const entries = await feed.getByTestId('feed-entry').allTextContents();
    expect(entries[0]).toContain('Reverse shell in tool arguments');
    expect(entries[0]).toContain('CRITICAL / DENY');
    expect(entries[1]).toContain('Unusual file path');
    const log = page.getByTestId('stat-card').filter({ hasText: '24h Log' });
    expect(await log.textContent()).toContain(String(summary.events));
    const alerts = page.getByTestId('stat-card').filter({ hasText: 'High-Priority Alerts' });
    expect(await alerts.textContent()).toContain(String(summary.alerts));
    expect(await page.getByRole('list', { name: 'Agents' }).textContent()).toContain('claude-desktop');
    await shot(page, 'dashboard');
  });

  it('decides a pending approval: the row changes in the database, the list follows, a second decision reads 409', async ({
    skip,
  }) => {
    await needs(skip, ['GET', '/api/v1/approvals']);
    if (querySQL(rig.daemon, `SELECT id FROM agents WHERE id = 'e2e-agent-0001'`).length === 0) seedBase(rig.daemon);
    execSQL(
      rig.daemon,
      `INSERT INTO approvals (id, tenant_id, session_id, server_id, agent_id, tool_name, status, expires_at, created_at) VALUES
         ('e2e-appr-1', '${DEFAULT_TENANT}', 'e2e-session-0001', 'filesystem', 'e2e-agent-0001', 'write_file', 'pending',
          ${sqlTime(3600)}, ${sqlTime(-90)}),
         ('e2e-appr-2', '${DEFAULT_TENANT}', 'e2e-session-0001', 'filesystem', 'e2e-agent-0001', 'delete_file', 'pending',
          ${sqlTime(3600)}, ${sqlTime(-30)});`,
    );

    // Two reviewers with the same list.
    const first = await open('/approvals');
    const second = await open('/approvals');
    for (const page of [first, second]) await page.getByTestId('approval-row-e2e-appr-1').waitFor();
    await shot(first, 'approvals');

    await first.getByTestId('approve-e2e-appr-1').click();
    await first.getByTestId('approval-row-e2e-appr-1').waitFor({ state: 'detached' });
    expect(querySQL(rig.daemon, `SELECT status FROM approvals WHERE id = 'e2e-appr-1'`)).toEqual([['approved']]);
    await first.getByRole('button', { name: 'Approved' }).click();
    await first.getByTestId('approval-row-e2e-appr-1').waitFor();
    expect(await first.getByTestId('approval-row-e2e-appr-1').textContent()).toContain('decided');

    await second.getByTestId('approve-e2e-appr-1').click();
    const banner = second.getByRole('alert');
    await banner.waitFor();
    expect(await banner.textContent()).toBe('decide failed: 409: approvals: approval already decided');
    await second.getByTestId('approval-row-e2e-appr-1').waitFor({ state: 'detached' });
    await shot(second, 'approvals-conflict');

    second.once('dialog', (dialog) => void dialog.accept());
    await second.getByTestId('deny-e2e-appr-2').click();
    await second.getByText('No approvals waiting on you.').waitFor();
    expect(querySQL(rig.daemon, `SELECT status FROM approvals WHERE id = 'e2e-appr-2'`)).toEqual([['denied']]);
  });

  it('lists the audit trail, filters it, and shows the refused export without leaving the console', async ({ skip }) => {
    await needs(skip, ['GET', '/api/v1/audit?limit=100']);
    execSQL(
      rig.daemon,
      `INSERT OR IGNORE INTO tenants (id, name, slug) VALUES ('${DEFAULT_TENANT}', 'Default', 'default');
       INSERT INTO audit_events (id, tenant_id, actor_id, actor_kind, action, resource_kind, resource_id, created_at) VALUES
         ('e2e-audit-1', '${DEFAULT_TENANT}', 'local', 'user', 'rule.created', 'rule', '7c1d2e3f-aaaa', ${sqlTime(-300)}),
         ('e2e-audit-2', '${DEFAULT_TENANT}', 'local', 'user', 'session.quarantined', 'session', 'e2e-session-0001', ${sqlTime(-200)});`,
    );
    const page = await open('/audit');
    const rows = page.getByTestId('audit-row');
    await rows.first().waitFor();
    const texts = await rows.allTextContents();
    expect(texts.some((t) => t.includes('session.quarantined') && t.includes('user:local') && t.includes('session:e2e-sess'))).toBe(true);
    expect(texts.some((t) => t.includes('rule.created') && t.includes('rule:7c1d2e3f'))).toBe(true);
    await shot(page, 'audit');

    await page.getByPlaceholder('Filter by action, actor, resource…').fill('  QUARANTINED ');
    expect(await rows.count()).toBe(1);
    await page.getByPlaceholder('Filter by action, actor, resource…').fill('');

    const exported = await rig.daemon.api('GET', '/api/v1/tenant/export');
    await page.getByRole('button', { name: /Export audit log/ }).click();
    if (exported.status >= 200 && exported.status < 300) return;
    const alert = page.getByRole('alert');
    await alert.waitFor();
    const error = (exported.body as { error?: string }).error;
    expect(await alert.textContent()).toBe(`export failed: ${exported.status}${error ? `: ${error}` : ''}`);
    expect(page.url()).toBe(`${rig.daemon.base}/audit`);
    await shot(page, 'audit-export-refused');
  });

  it('switches demo mode (the demo endpoints follow) and telemetry (the settings rows change)', async ({ skip }) => {
    await needs(skip, ['GET', '/api/v1/settings/demo-mode'], ['GET', '/api/v1/settings/telemetry']);
    const page = await open('/settings');
    const demo = page.getByRole('switch', { name: 'Demo mode' });
    const telemetry = page.getByRole('switch', { name: 'Anonymous usage telemetry' });
    await demo.waitFor();
    await page.getByText('Connected').or(page.getByText('Unreachable')).waitFor();
    expect(await demo.getAttribute('aria-checked')).toBe('false');
    expect((await rig.daemon.api('GET', '/api/v1/demo/scenarios')).status).toBe(404);

    await demo.click();
    await page.locator('[role="switch"][aria-label="Demo mode"][aria-checked="true"]').waitFor();
    expect((await rig.daemon.api('GET', '/api/v1/demo/scenarios')).status).toBe(200);

    await telemetry.click();
    await page.locator('[role="switch"][aria-label="Anonymous usage telemetry"][aria-checked="true"]').waitFor();
    const settings = Object.fromEntries(querySQL(rig.daemon, 'SELECT key, value FROM settings') as [string, string][]);
    expect(settings['telemetry.enabled']).toBe('1');
    expect(settings['telemetry.consented_at']).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    expect(settings['demo.enabled']).toBe('1');
    await shot(page, 'settings');

    await demo.click();
    await page.locator('[role="switch"][aria-label="Demo mode"][aria-checked="false"]').waitFor();
    expect((await rig.daemon.api('GET', '/api/v1/demo/scenarios')).status).toBe(404);
    await telemetry.click();
    await page.locator('[role="switch"][aria-label="Anonymous usage telemetry"][aria-checked="false"]').waitFor();
    const after = Object.fromEntries(querySQL(rig.daemon, 'SELECT key, value FROM settings') as [string, string][]);
    expect(after['telemetry.enabled']).toBe('0');
    expect(after['telemetry.consented_at']).toBe(settings['telemetry.consented_at']);
  });

  it("shows the policies view's empty state and the daemon's refusal of a new rule", async ({ skip }) => {
    await needs(skip, ['GET', '/api/v1/rules']);
    const page = await open('/policies');
    await page.getByText('No rules configured yet. Click + Add Rule to create one.').waitFor();
    expect(await page.getByText('Active rules').locator('..').textContent()).toContain('0 / 0');
    // At 1440 px the controls stand on the header's right, beside the heading, not under the note.
    const heading = (await page.getByRole('heading', { name: 'Enforcement Policies' }).boundingBox())!;
    const controls = (await page.getByTestId('header-controls').boundingBox())!;
    const note = (await page.getByTestId('built-in-note').boundingBox())!;
    expect(controls.y).toBeLessThan(note.y + note.height);
    expect(controls.x).toBeGreaterThanOrEqual(note.x + note.width);
    expect(controls.y).toBeLessThanOrEqual(heading.y + heading.height);
    await shot(page, 'policies');

    await page.getByRole('button', { name: '+ Add Rule' }).click();
    const dialog = page.getByRole('dialog', { name: 'New Rule' });
    await dialog.getByLabel('Name').fill('No secrets in arguments');
    await dialog.getByLabel('Pattern').fill('(?i)api[_-]?key');
    await dialog.getByRole('button', { name: 'Save' }).click();
    const alert = page.getByRole('alert');
    await alert.waitFor();
    expect(await alert.textContent()).toMatch(/^create rule failed: (400: tenant_id is required|503: database not configured)$/);
    expect(await dialog.isVisible()).toBe(true);
    await shot(page, 'policies-refused');
  });
});
