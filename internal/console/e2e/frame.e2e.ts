import { join } from 'node:path';
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { navItems } from '../src/frame/navItems';
import { artifactsDir, Daemon, launchBrowser, openPage } from './rig';

let daemon: Daemon;
let browser: Browser;

beforeAll(async () => {
  daemon = await Daemon.start();
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await daemon?.stop();
});

describe('the console served by orvel-desktop', () => {
  it('renders the frame at "/" with its fonts and logo, asking nothing of another host', async () => {
    const { page, requests } = await openPage(browser);
    await page.goto(`${daemon.base}/`);
    await page.getByRole('navigation', { name: 'Primary navigation' }).waitFor();
    await page.getByRole('heading', { name: 'Dashboard' }).waitFor();
    await page.evaluate(() => document.fonts.ready);

    // Each face loads from the daemon's own assets.
    const loaded = await page.evaluate(() =>
      Promise.all(
        ['400 16px Figtree', '800 16px Figtree', '500 16px "JetBrains Mono"', '24px "Material Symbols Outlined"'].map(
          async (font) => (await document.fonts.load(font)).length,
        ),
      ),
    );
    expect(loaded).toEqual([1, 1, 1, 1]);
    const logoWidth = await page.getByRole('img', { name: 'Orvel Pellaris' }).evaluate((img) => (img as HTMLImageElement).naturalWidth);
    expect(logoWidth).toBe(886);
    expect(await page.getByTestId('user-name').textContent()).toBe('COMMANDER');

    await page.screenshot({ path: join(artifactsDir, 'console-frame.png'), fullPage: true });
    expect(requests.filter((url) => !url.startsWith(`${daemon.base}/`) && !url.startsWith('data:'))).toEqual([]);
  });

  it('reaches every navigation entry from the side bar, and a client-side route loads directly', async () => {
    const { page } = await openPage(browser);
    await page.goto(`${daemon.base}/`);
    const nav = page.getByRole('navigation', { name: 'Primary navigation' });
    for (const item of navItems) {
      await nav.getByRole('link', { name: item.label, exact: true }).click();
      await page.waitForURL(`${daemon.base}${item.to}`);
      await page.getByTestId('view').getByRole('heading', { name: item.label, exact: true }).waitFor();
      expect(await nav.locator('[aria-current="page"]').textContent()).toContain(item.label);
    }

    await page.goto(`${daemon.base}/agents/endpoints`);
    await page.getByTestId('view').getByRole('heading', { name: 'AI Tools' }).waitFor();
  });

  it('shows a demo scenario started through the REST API and clears it on reset', async () => {
    expect((await daemon.api('POST', '/api/v1/settings/demo-mode', { enabled: true })).status).toBe(200);
    const list = await daemon.api('GET', '/api/v1/demo/scenarios');
    expect(list.status).toBe(200);
    const first = (list.body as { scenarios: { id: string; title: string; lands_on: string }[] }).scenarios[0];

    const { page } = await openPage(browser);
    await page.goto(`${daemon.base}/`);
    await page.getByRole('navigation', { name: 'Primary navigation' }).waitFor();
    const banner = page.getByRole('region', { name: 'Demo scenario banner' });
    expect(await banner.count()).toBe(0);

    expect((await daemon.api('POST', `/api/v1/demo/scenarios/${encodeURIComponent(first.id)}/start`)).status).toBe(200);
    await banner.waitFor({ timeout: 10_000 });
    await page.waitForURL(`${daemon.base}${first.lands_on}?scenario=${encodeURIComponent(first.id)}`);
    expect(await banner.textContent()).toContain(first.title);
    expect(await page.getByTestId('scenario-state').textContent()).toMatch(/RUNNING|COMPLETE/);
    await page.screenshot({ path: join(artifactsDir, 'console-demo-banner.png') });

    await banner.getByRole('button', { name: 'STOP & RESET' }).click();
    await page.waitForURL(`${daemon.base}/`);
    await banner.waitFor({ state: 'detached', timeout: 10_000 });
    const after = await daemon.api('GET', '/api/v1/demo/scenarios');
    const states = (after.body as { scenarios: { state: string }[] }).scenarios.map((s) => s.state);
    expect(states.every((state) => state === 'idle')).toBe(true);
  });
});
