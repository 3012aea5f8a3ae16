// The console with the daemon's demo scenarios running: the counters beside
// the lists they count, the banner following what runs now, moving a page
// once per run, readable colours on every view, and STOP & RESET. The tests
// run in order on one daemon; scenarios run for 35-60 s, so the waits for
// their rows and their ends overlap the checks.
import { join } from 'node:path';
import type { BrowserContext, Page } from 'playwright-core';
import { afterEach, describe, expect, it } from 'vitest';
import { navItems } from '../src/frame/navItems';
import { contrastFailures, indicatorRatios } from './contrast';
import { blankIcons } from './icons';
import { artifactsDir, useRig } from './rig';
import { DEFAULT_TENANT, execSQL, seedBase, sqlTime } from './seed';

const rig = useRig();

interface Scenario {
  id: string;
  title: string;
  lands_on: string;
  state: string;
}

const shot = (page: Page, name: string) => page.screenshot({ path: join(artifactsDir, `console-${name}.png`), fullPage: true });
const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));
const banner = (page: Page) => page.getByRole('region', { name: 'Demo scenario banner' });

async function scenarios(): Promise<Scenario[]> {
  const list = await rig.daemon.api('GET', '/api/v1/demo/scenarios');
  expect(list.status).toBe(200);
  return (list.body as { scenarios: Scenario[] }).scenarios;
}

async function start(id: string) {
  expect((await rig.daemon.api('POST', `/api/v1/demo/scenarios/${id}/start`)).status).toBe(200);
}

/** Calls `check` until it holds, pressing the view's refresh control between tries. */
async function until(page: Page, what: string, check: () => Promise<boolean>, ms = 30_000) {
  const deadline = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`not within ${ms / 1000} s: ${what}`);
    const refresh = page.getByTestId('refresh-button').first();
    if (await refresh.isEnabled().catch(() => false)) await refresh.click().catch(() => {});
    await sleep(1000);
  }
}

/** The number a dashboard card shows. */
async function cardValue(page: Page, caption: string): Promise<number> {
  const card = page.getByTestId('stat-card').filter({ hasText: caption });
  return Number((await card.locator('div.text-4xl').textContent()) ?? 'NaN');
}

// One browser context: its pages share local storage, like a person's tabs.
// A test's tabs close after it, so none of them takes a later run's move.
let context: BrowserContext;
const tabs: Page[] = [];
const tab = async (path: string) => {
  const page = await context.newPage();
  tabs.push(page);
  await page.goto(`${rig.daemon.base}${path}`);
  return page;
};
afterEach(async () => {
  for (const page of tabs.splice(0)) await page.close();
});

describe('the console with the demo scenarios of orvel-desktop', () => {
  it('has readable colours on the first-run card of an empty install', async () => {
    context = await rig.browser.newContext({ viewport: { width: 1440, height: 900 } });
    const page = await tab('/');
    await page.getByRole('heading', { name: 'Connect your laptop' }).waitFor();
    await page.evaluate(() => document.fonts.ready);
    expect(await contrastFailures(page)).toEqual([]);
  });

  it('counts what the lists beside the counters show, on the dashboard and in AI Tools', async () => {
    expect((await rig.daemon.api('POST', '/api/v1/settings/demo-mode', { enabled: true })).status).toBe(200);
    await start('injected');
    await start('shadow');

    // A page opened while they run goes once to the first running one's view.
    const page = await tab('/');
    await banner(page).waitFor({ timeout: 10_000 });
    await page.waitForURL(`${rig.daemon.base}/events?scenario=injected`);
    expect(await page.getByTestId('scenario-state').textContent()).toBe('RUNNING');
    await shot(page, 'demo-banner');

    // "Sneaks in" lands on AI Tools, which lists the demo's processes. (Named
    // in the address, its run counts as shown: when "injected" ends first,
    // this browser is not moved to it again.)
    await page.goto(`${rig.daemon.base}/agents/endpoints?scenario=shadow`);
    await page.getByRole('heading', { name: 'AI Tools on this Device' }).waitFor();
    const rows = page.getByTestId('process-row');
    await until(page, 'the shadow processes in AI Tools', async () =>
      (await rows.allTextContents()).some((t) => t.includes('crypto-research-mcp')),
    );
    await shot(page, 'demo-ai-tools');

    // The dashboard's alert counter beside the feed of the injected detections.
    await page.goto(`${rig.daemon.base}/`);
    const feed = page.getByRole('list', { name: 'Activity feed' });
    await until(page, 'a critical detection in the feed', async () =>
      (await feed.getByTestId('feed-entry').allTextContents().catch(() => [])).some((t) => t.includes('CRITICAL')),
    );
    const entries = await feed.getByTestId('feed-entry').allTextContents();
    const severe = entries.filter((t) => /^(CRITICAL|HIGH) \//.test(t)).length;
    const alertCard = page.getByTestId('stat-card').filter({ hasText: 'High-Priority Alerts' });
    await until(page, 'the alert counter to count the feed', async () => (await cardValue(page, 'High-Priority Alerts')) >= severe);
    expect(await alertCard.textContent()).toContain('Critical');
    expect(await alertCard.textContent()).not.toContain('Clear');
    expect(await cardValue(page, 'System Events Logged')).toBeGreaterThanOrEqual(entries.length);
    expect(entries.some((t) => t.includes('exfiltration.untrusted_email_target: exfil@attacker.example'))).toBe(true);
    const agents = page.getByRole('list', { name: 'Agents' });
    expect(await agents.textContent()).toContain('demo-coding-agent');
    expect(Number(await page.getByTestId('online-figure').textContent())).toBeGreaterThanOrEqual(1);
    expect(await page.getByTestId('liveness').textContent()).toBe('Active');
    await shot(page, 'demo-dashboard');

    // The demo's evidence reads as the rule and what it matched, closed and open.
    await page.goto(`${rig.daemon.base}/events`);
    const row = page.getByTestId('detection-row').filter({ hasText: 'exfiltration.untrusted_email_target: exfil@attacker.example' });
    await row.click();
    const panel = page.getByTestId('evidence-panel');
    await panel.waitFor();
    expect(await panel.textContent()).toContain('Ruleexfiltration.untrusted_email_target');
    expect(await panel.textContent()).toContain('Targetexfil@attacker.example');
    await shot(page, 'demo-detections');
  });

  it('has readable colours on every view, with the banner and the lists filled', async () => {
    seedBase(rig.daemon);
    execSQL(
      rig.daemon,
      `INSERT INTO approvals (id, tenant_id, session_id, server_id, agent_id, tool_name, status, expires_at, created_at) VALUES
         ('c-appr-1', '${DEFAULT_TENANT}', 'e2e-session-0001', 'filesystem', 'e2e-agent-0001', 'write_file', 'pending', ${sqlTime(3600)}, ${sqlTime(-90)}),
         ('c-appr-2', '${DEFAULT_TENANT}', 'e2e-session-0001', 'filesystem', 'e2e-agent-0001', 'delete_file', 'denied', ${sqlTime(3600)}, ${sqlTime(-60)});
       INSERT INTO audit_events (id, tenant_id, actor_id, actor_kind, action, resource_kind, resource_id, created_at) VALUES
         ('c-audit-1', '${DEFAULT_TENANT}', 'local', 'user', 'rule.created', 'rule', 'r-1', ${sqlTime(-300)}),
         ('c-audit-2', '${DEFAULT_TENANT}', 'local', 'user', 'auth.dev_login', 'user', 'u-1', ${sqlTime(-200)});`,
    );
    const page = await tab('/');
    await banner(page).waitFor({ timeout: 10_000 });
    const failures: string[] = [];
    const blank: string[] = [];
    const check = async (where: string) => {
      await page.evaluate(() => document.fonts.ready);
      // Let the colour transitions (150-300 ms) end before reading colours.
      await sleep(400);
      failures.push(...(await contrastFailures(page)).map((f) => `${where}: ${f}`));
      blank.push(...(await blankIcons(page)).map((name) => `${where}: ${name}`));
    };
    for (const item of navItems) {
      await page.goto(`${rig.daemon.base}${item.to}`);
      await page.locator('main [data-testid="view"]').waitFor();
      await banner(page).waitFor();
      await check(item.to);
    }

    // Opened states: a detection's evidence, the rule editor and its error line.
    await page.goto(`${rig.daemon.base}/events`);
    await page.getByTestId('detection-row').first().click();
    await page.getByTestId('evidence-panel').waitFor();
    await check('/events (row open)');
    await page.goto(`${rig.daemon.base}/policies`);
    await page.getByRole('button', { name: '+ Add Rule' }).click();
    const dialog = page.getByRole('dialog', { name: 'New Rule' });
    await dialog.getByLabel('Name').fill('No secrets in arguments');
    await check('/policies (editor)');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await page.getByRole('alert').waitFor();
    await check('/policies (refused)');
    expect(failures).toEqual([]);
    // Every icon drawn on these views is one the build made an outline for.
    expect(blank).toEqual([]);

    // Indicators without text: at least 3:1 against what they sit on.
    await page.goto(`${rig.daemon.base}/`);
    await page.getByTestId('health-bar').waitFor();
    await page.getByTestId('liveness-dot').first().waitFor();
    for (const ratio of [
      ...(await indicatorRatios(page, '[data-testid="health-bar"]')),
      ...(await indicatorRatios(page, '[data-testid="liveness-dot"]')),
    ]) {
      expect(ratio).toBeGreaterThanOrEqual(3);
    }
    await page.goto(`${rig.daemon.base}/settings`);
    await page.getByTestId('connection-dot').waitFor();
    expect((await indicatorRatios(page, '[data-testid="connection-dot"]'))[0]).toBeGreaterThanOrEqual(3);
  });

  it('shows the running scenario over completed ones, and moves a page once per run in this browser', async () => {
    // Both started in the second test; their scripts end within 30 s.
    const deadline = Date.now() + 60_000;
    for (;;) {
      const states = Object.fromEntries((await scenarios()).map((s) => [s.id, s.state]));
      if (states.injected === 'completed' && states.shadow === 'completed') break;
      if (Date.now() > deadline) throw new Error(`scenarios did not complete: ${JSON.stringify(states)}`);
      await sleep(1000);
    }
    await start('approved');

    // A new tab at "/" is taken to the new run's view, and shows it running
    // (not the completed "Gets tricked" before it in the catalogue).
    const first = await tab('/');
    await first.waitForURL(`${rig.daemon.base}/approvals?scenario=approved`);
    await banner(first).filter({ hasText: 'Asks for permission' }).waitFor();
    expect(await first.getByTestId('scenario-state').textContent()).toBe('RUNNING');
    await shot(first, 'demo-banner-running-over-completed');

    // A second tab, and a reload, stay where they were opened.
    const second = await tab('/traffic');
    await banner(second).filter({ hasText: 'Asks for permission' }).waitFor();
    await sleep(2500); // more than one poll
    expect(second.url()).toBe(`${rig.daemon.base}/traffic`);
    await first.goto(`${rig.daemon.base}/settings`);
    await banner(first).waitFor();
    await sleep(2500);
    expect(first.url()).toBe(`${rig.daemon.base}/settings`);
    await shot(second, 'demo-second-tab-stays');

    // STOP & RESET: every scenario idle, the banner gone, back at "/".
    await banner(second).getByRole('button', { name: 'STOP & RESET' }).click();
    await second.waitForURL(`${rig.daemon.base}/`);
    await banner(second).waitFor({ state: 'detached', timeout: 10_000 });
    expect((await scenarios()).every((s) => s.state === 'idle')).toBe(true);
    await context.close();
  });
});
