// The console with the daemon's demo scenarios running, as a person plays
// them: "good" to its end, then "injected", "shadow", "faked" and "approved"
// one after another, with one browser kept across page loads (its tabs share
// local storage) and fresh browsers opened along the way. The banner follows
// the newest run; a page moves once to a run it sees running and never to an
// old one; COMPLETE comes with a full bar and every row of the run in its
// view and counters. Then axe-core on every view with the demo's rows, the
// colours, and STOP & RESET.
//
// The tests run in order on one daemon and play the scenarios on the
// daemon's own timetable (there is no faster one): "good" alone takes 40 s,
// "approved" 42 s. The checks of the other runs and of every view overlap
// those waits, so the file takes two to three minutes.
import { join } from 'node:path';
import type { BrowserContext, Page } from 'playwright-core';
import { afterEach, describe, expect, it } from 'vitest';
import { navItems } from '../src/frame/navItems';
import { contrastFailures, indicatorRatios } from './contrast';
import { blankIcons } from './icons';
import { checkEveryView, goWithin, STILL, viewShown } from './pages';
import { artifactsDir, useRig } from './rig';
import { DEFAULT_TENANT, execSQL, querySQL, reportProcesses, seedBase, sqlTime } from './seed';

const rig = useRig();

const DEMO_TENANT = '11111111-1111-1111-1111-111111111111';

interface Scenario {
  id: string;
  title: string;
  lands_on: string;
  state: string;
  started_at: string;
}

const shot = (page: Page, name: string) => page.screenshot({ path: join(artifactsDir, `console-${name}.png`), fullPage: true });
const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));
const banner = (page: Page) => page.getByRole('region', { name: 'Demo scenario banner' });
/** A little more than one poll of the banner (2 s). */
const ONE_POLL = 2500;

async function scenarios(): Promise<Scenario[]> {
  const list = await rig.daemon.api('GET', '/api/v1/demo/scenarios');
  expect(list.status).toBe(200);
  return (list.body as { scenarios: Scenario[] }).scenarios;
}

async function start(id: string) {
  expect((await rig.daemon.api('POST', `/api/v1/demo/scenarios/${id}/start`)).status).toBe(200);
}

/** The number of the demo tenant's rows in a table of the daemon's database. */
const demoRows = (table: string) => Number(querySQL(rig.daemon, `SELECT count(*) FROM ${table} WHERE tenant_id = '${DEMO_TENANT}'`)[0][0]);

/** Waits until the banner shows the scenario titled `title` in the state labelled `label`. */
async function bannerSays(page: Page, title: string, label: string, timeout = 10_000) {
  await banner(page)
    .filter({ hasText: title })
    .getByTestId('scenario-state')
    .filter({ hasText: new RegExp(`^${label}$`) })
    .waitFor({ timeout });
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

/** The value a view's counter card shows beside its label. */
async function counter(page: Page, label: string): Promise<string> {
  const caption = page.locator('div.text-label-caps').filter({ hasText: new RegExp(`^${label}$`) });
  return ((await caption.locator('xpath=following-sibling::div[1]').textContent()) ?? '').trim();
}

// The kept browser: its pages share local storage, like a person's tabs. A
// test's extra tabs close after it; `main` is the tab that follows the runs.
let kept: BrowserContext;
let main: Page;
const tabs: Page[] = [];
const tab = async (path: string) => {
  const page = await kept.newPage();
  tabs.push(page);
  await page.goto(`${rig.daemon.base}${path}`);
  return page;
};

// Fresh browsers: nothing shown in them before.
const fresh: BrowserContext[] = [];
const freshTab = async (path: string) => {
  const context = await rig.browser.newContext({ viewport: { width: 1440, height: 900 } });
  fresh.push(context);
  const page = await context.newPage();
  await page.goto(`${rig.daemon.base}${path}`);
  return page;
};

afterEach(async () => {
  for (const page of tabs.splice(0)) await page.close();
  for (const context of fresh.splice(0)) await context.close();
});

/**
 * What the main tab shows the moment the banner says "approved" is COMPLETE,
 * read by a watch begun once the run is under way: the run's approval
 * requests expire 90 s after they were made, so the list and its Pending
 * counter are read at the event, not after the checks that overlap the run,
 * which a loaded machine may stretch past that.
 */
interface ApprovedAtComplete {
  progress: string | null;
  approvals: number;
  rows: number;
  pending: string;
}
let approvedAtComplete: Promise<ApprovedAtComplete> | undefined;

/** Waits a poll and more, then expects each page still at its address. */
async function stayed(...pages: [Page, string][]) {
  await sleep(ONE_POLL);
  for (const [page, path] of pages) expect(page.url()).toBe(`${rig.daemon.base}${path}`);
}

describe('the console with the demo scenarios of orvel-desktop', () => {
  it('has readable colours on the first-run card of an empty install', async () => {
    kept = await rig.browser.newContext({ viewport: { width: 1440, height: 900 } });
    main = await kept.newPage();
    await main.goto(`${rig.daemon.base}/`);
    await main.getByRole('heading', { name: 'Connect your laptop' }).waitFor();
    await main.evaluate(() => document.fonts.ready);
    expect(await contrastFailures(main)).toEqual([]);
  });

  it('runs "good" to its end: a page that sees it running moves to Traffic once; at COMPLETE the bar is full and Traffic lists and counts every call it wrote', async () => {
    expect((await rig.daemon.api('POST', '/api/v1/settings/demo-mode', { enabled: true })).status).toBe(200);
    await start('good');

    await main.waitForURL(`${rig.daemon.base}/traffic?scenario=good`);
    await bannerSays(main, 'Works perfectly', 'RUNNING');
    await shot(main, 'demo-good-running');

    // Another tab of the same browser stays where it is opened; a fresh
    // browser, which has not seen the run, moves once and then stays.
    const second = await tab('/approvals');
    const other = await freshTab('/settings');
    await other.waitForURL(`${rig.daemon.base}/traffic?scenario=good`);
    await other.goto(`${rig.daemon.base}/approvals`);
    await bannerSays(second, 'Works perfectly', 'RUNNING');
    await stayed([second, '/approvals'], [other, '/approvals']);

    // Read the moment the banner says COMPLETE, without refreshing the view.
    await bannerSays(main, 'Works perfectly', 'COMPLETE', 60_000);
    expect(await main.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('100');
    const calls = demoRows('calls');
    expect(calls).toBe(8);
    expect(await main.getByTestId('call-row').count()).toBe(calls);
    expect(await counter(main, 'Calls Recorded')).toBe(String(calls));
    await shot(main, 'demo-good-complete');
  }, 120_000);

  it('then "injected": the newer run takes the banner and the page; addresses typed after a run stay; at COMPLETE Detections lists and counts both detections', async () => {
    // Typed after "good" ended: no page moves to it, in this browser or a fresh one.
    const typed = [await tab('/settings'), await tab('/')];
    const other = await freshTab('/approvals');
    await stayed([typed[0], '/settings'], [typed[1], '/'], [other, '/approvals']);
    await bannerSays(other, 'Works perfectly', 'COMPLETE');
    for (const page of typed.concat(other)) expect(await page.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('100');
    for (const page of tabs.splice(0)) await page.close();

    await main.goto(`${rig.daemon.base}/settings`);
    await start('injected');
    await main.waitForURL(`${rig.daemon.base}/events?scenario=injected`);
    await bannerSays(main, 'Gets tricked', 'RUNNING');
    // The fresh browser sees the new run running: it moves once, to it, not to "good".
    await other.waitForURL(`${rig.daemon.base}/events?scenario=injected`);
    const later = await tab('/approvals');
    await bannerSays(later, 'Gets tricked', 'RUNNING');
    await stayed([later, '/approvals']);

    await bannerSays(main, 'Gets tricked', 'COMPLETE', 60_000);
    expect(await main.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('100');
    const detections = demoRows('detections');
    expect(detections).toBe(2);
    expect(await main.getByTestId('detection-row').count()).toBe(detections);
    expect(await counter(main, 'Total Detections')).toBe(String(detections));
    await shot(main, 'demo-injected-complete');

    // The demo's evidence reads as the rule and what it matched, closed and open.
    const row = main.getByTestId('detection-row').filter({ hasText: 'exfiltration.untrusted_email_target: exfil@attacker.example' });
    await row.click();
    const panel = main.getByTestId('evidence-panel');
    await panel.waitFor();
    expect(await panel.textContent()).toContain('Ruleexfiltration.untrusted_email_target');
    expect(await panel.textContent()).toContain('Targetexfil@attacker.example');
    await shot(main, 'demo-detections');

    // The dashboard counts what its lists show: the alert counter beside the feed.
    await main.goto(`${rig.daemon.base}/`);
    const feed = main.getByRole('list', { name: 'Activity feed' });
    await feed.getByTestId('feed-entry').first().waitFor();
    const entries = await feed.getByTestId('feed-entry').allTextContents();
    expect(entries.some((t) => t.includes('exfiltration.untrusted_email_target: exfil@attacker.example'))).toBe(true);
    const severe = entries.filter((t) => /^(CRITICAL|HIGH) \//.test(t)).length;
    // The cards come from a query of their own, which may answer after the feed's.
    await until(main, 'the alert counter counts the feed\'s alerts', async () => (await cardValue(main, 'High-Priority Alerts')) >= severe);
    const alertCard = main.getByTestId('stat-card').filter({ hasText: 'High-Priority Alerts' });
    expect(await alertCard.textContent()).toContain('Critical');
    expect(await cardValue(main, 'System Events Logged')).toBeGreaterThanOrEqual(entries.length);
    expect(await main.getByRole('list', { name: 'Agents' }).textContent()).toContain('demo-coding-agent');
    expect(Number(await main.getByTestId('online-figure').textContent())).toBeGreaterThanOrEqual(1);
    expect(await main.getByTestId('liveness').textContent()).toBe('Active');
    await shot(main, 'demo-dashboard');
  }, 120_000);

  it('then "shadow", "faked" and "approved": each newer run takes the banner, the page moves once to each new view, typed addresses and side-bar clicks stay', async () => {
    await start('shadow');
    await main.waitForURL(`${rig.daemon.base}/agents/endpoints?scenario=shadow`);
    await bannerSays(main, 'Sneaks in', 'RUNNING');
    const typed = await tab('/events');
    await bannerSays(typed, 'Sneaks in', 'RUNNING');
    await stayed([typed, '/events']);
    // (Closed before the next start: which of a browser's tabs takes a run's one move is the first to see it.)
    await typed.close();

    // "faked" lands where the page already is: the banner changes, the address does not.
    await start('faked');
    await bannerSays(main, 'Pretends to be legit', 'RUNNING');
    await stayed([main, '/agents/endpoints?scenario=shadow']);

    await start('approved');
    await main.waitForURL(`${rig.daemon.base}/approvals?scenario=approved`);
    await bannerSays(main, 'Asks for permission', 'RUNNING');
    await shot(main, 'demo-banner-newest-run');

    // Typed while it runs: this browser's new tab stays; a fresh browser moves once, then stays.
    const later = await tab('/');
    const other = await freshTab('/traffic');
    await other.waitForURL(`${rig.daemon.base}/approvals?scenario=approved`);
    await other.goto(`${rig.daemon.base}/settings`);
    await bannerSays(later, 'Asks for permission', 'RUNNING');
    // Side-bar clicks while it runs land where they point.
    const nav = main.getByRole('navigation', { name: 'Primary navigation' });
    await nav.getByRole('link', { name: 'Traffic', exact: true }).click();
    await viewShown(main, '/traffic');
    await nav.getByRole('link', { name: 'Approvals', exact: true }).click();
    await viewShown(main, '/approvals');
    await stayed([later, '/'], [other, '/settings'], [main, '/approvals']);
    await shot(later, 'demo-second-tab-stays');

    // AI Tools lists the processes the demo reports.
    const tools = await tab('/agents/endpoints');
    await viewShown(tools, '/agents/endpoints');
    await until(tools, 'the shadow processes in AI Tools', async () =>
      (await tools.getByTestId('process-row').allTextContents()).some((t) => t.includes('crypto-research-mcp')),
    );
    await shot(tools, 'demo-ai-tools');

    // The main tab stays on Approvals from here on; the run's COMPLETE is
    // read there while the next checks go on in other browsers.
    approvedAtComplete = (async () => {
      await viewShown(main, '/approvals');
      await bannerSays(main, 'Asks for permission', 'COMPLETE', 120_000);
      const read = {
        progress: await main.getByRole('progressbar').getAttribute('aria-valuenow'),
        approvals: demoRows('approvals'),
        rows: await main.locator('[data-testid^="approval-row-"]').count(),
        pending: await counter(main, 'Pending'),
      };
      await shot(main, 'demo-approved-complete');
      return read;
    })();
    // Awaited by a later test; a failure is reported there.
    approvedAtComplete.catch(() => {});
  }, 90_000);

  it('has no serious or critical axe violation on any view at three sizes with the demo rows and a reported process, and nothing off a 390 px screen', async () => {
    // Beside the demo's processes, one the endpoint agent reports, with a signal chip of each kind.
    const now = Date.now();
    reportProcesses(rig.daemon, {
      tenantId: DEFAULT_TENANT,
      hostId: 'host-e2e',
      hostName: 'e2e-laptop',
      hostOs: 'linux',
      processes: [
        {
          pid: 4242,
          ppid: 1,
          executable: '/usr/bin/claude',
          cmdline: 'claude --stdio',
          parentExecutable: '/usr/lib/systemd/systemd',
          establishedEndpoints: [{ remoteHost: 'api.anthropic.com', remotePort: 443, protocol: 'tcp' }],
          detectionSignals: ['cmdline:claude-code', 'endpoint:api.anthropic.com', 'unsigned'],
          firstSeen: now - 120_000,
          lastSeen: now,
          classificationHint: 'shadow_agent',
        },
      ],
    });
    // Fresh browsers that have seen every run so far, so that none moves.
    const shown = (await scenarios()).filter((s) => s.state !== 'idle').map((s) => `${s.id}@${s.started_at}`);
    const failures = await checkEveryView(rig.browser, rig.daemon.base, 'demo', async (context) => {
      await context.addInitScript((keys) => window.localStorage.setItem('orvel_demo_runs_shown', JSON.stringify(keys)), shown);
    });
    expect(failures).toEqual([]);
  }, 180_000);

  it('"approved" at COMPLETE: the run that started last of the completed ones, Approvals listing and counting both requests', async () => {
    expect(approvedAtComplete).toBeDefined();
    const read = await approvedAtComplete!;
    expect((await scenarios()).every((s) => s.state === 'completed')).toBe(true);
    expect(read.progress).toBe('100');
    expect(read.approvals).toBe(2);
    expect(read.rows).toBe(read.approvals);
    expect(read.pending).toBe(String(read.approvals));
  }, 150_000);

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
    await page.addStyleTag({ content: STILL });
    const failures: string[] = [];
    const blank: string[] = [];
    const check = async (where: string) => {
      await page.evaluate(() => document.fonts.ready);
      failures.push(...(await contrastFailures(page)).map((f) => `${where}: ${f}`));
      blank.push(...(await blankIcons(page)).map((name) => `${where}: ${name}`));
    };
    for (const item of navItems) {
      await goWithin(page, item.to);
      await viewShown(page, item.to);
      await banner(page).waitFor();
      await check(item.to);
    }

    // Opened states: a detection's evidence, the rule editor and its error line.
    await goWithin(page, '/events');
    await viewShown(page, '/events');
    await page.getByTestId('detection-row').first().click();
    await page.getByTestId('evidence-panel').waitFor();
    await check('/events (row open)');
    await goWithin(page, '/policies');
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

  it('STOP & RESET idles every scenario, removes the banner and goes to "/"', async () => {
    const page = await tab('/traffic');
    await banner(page).getByRole('button', { name: 'STOP & RESET' }).click();
    await page.waitForURL(`${rig.daemon.base}/`);
    await banner(page).waitFor({ state: 'detached', timeout: 10_000 });
    expect((await scenarios()).every((s) => s.state === 'idle')).toBe(true);
    await kept.close();
  });
});
