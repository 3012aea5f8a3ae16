import { join } from 'node:path';
import type { Request } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { navItems } from '../src/frame/navItems';
import { blankIcons, ink } from './icons';
import { viewHeadings, viewShown } from './pages';
import { artifactsDir, openPage, useRig } from './rig';

const rig = useRig();

// A routed view in any of its states: shown, loading, or failed (the frame's
// tests also run against a server without the REST API).
const VIEW = 'main [data-testid="view"], main [data-testid$="loading"], main [role="alert"]';

describe('the console served by orvel-desktop', () => {
  it('renders the frame at "/" with its fonts, icons and logo, asking nothing of another host', async () => {
    const { page, requests } = await openPage(rig.browser);
    await page.goto(`${rig.daemon.base}/`);
    const nav = page.getByRole('navigation', { name: 'Primary navigation' });
    await nav.waitFor();
    await page.locator(VIEW).first().waitFor();
    await page.evaluate(() => document.fonts.ready);

    // Each face loads from the daemon's own assets.
    const loaded = await page.evaluate(() =>
      Promise.all(
        ['400 16px Figtree', '800 16px Figtree', '500 16px "JetBrains Mono"'].map(
          async (font) => (await document.fonts.load(font)).length,
        ),
      ),
    );
    expect(loaded).toEqual([1, 1, 1]);

    // Every navigation entry draws its icon: an outline that inks part of its
    // square, the active entry's filled and so inking more.
    const icons = nav.locator('svg[data-icon]');
    expect(await icons.count()).toBe(navItems.length);
    expect(await blankIcons(page)).toEqual([]);
    const inked = [];
    for (let i = 0; i < navItems.length; i++) inked.push(await ink(page, icons.nth(i)));
    for (const share of inked) {
      expect(share).toBeGreaterThan(0.05);
      expect(share).toBeLessThan(0.9);
    }
    const dashboard = navItems.findIndex((item) => item.to === '/');
    expect(await icons.nth(dashboard).getAttribute('data-icon')).toBe('dashboard');
    expect(inked[dashboard]).toBeGreaterThan(0.3);
    await nav.screenshot({ path: join(artifactsDir, 'console-icons.png') });
    const logoWidth = await page.getByRole('img', { name: 'Orvel Pellaris' }).evaluate((img) => (img as HTMLImageElement).naturalWidth);
    expect(logoWidth).toBe(886);
    expect(await page.getByTestId('user-name').textContent()).toBe('COMMANDER');

    await page.screenshot({ path: join(artifactsDir, 'console-frame.png'), fullPage: true });
    expect(requests.filter((url) => !url.startsWith(`${rig.daemon.base}/`) && !url.startsWith('data:'))).toEqual([]);
  });

  it('loads the dashboard on a first visit in under 300 KB, its text compressed', async () => {
    const { page } = await openPage(rig.browser);
    const finished: Request[] = [];
    page.on('requestfinished', (request) => finished.push(request));
    await page.goto(`${rig.daemon.base}/`);
    await page.locator(VIEW).first().waitFor();
    await page.waitForLoadState('networkidle');
    let bytes = 0;
    for (const request of finished) {
      const sizes = await request.sizes();
      bytes += sizes.responseHeadersSize + sizes.responseBodySize;
      const response = await request.response();
      const type = response?.headers()['content-type'] ?? '';
      if (/^text\/(javascript|css|html)/.test(type)) {
        expect(response?.headers()['content-encoding'], request.url()).toBe('br');
        expect(response?.headers()['vary'], request.url()).toBe('Accept-Encoding');
      }
    }
    expect(finished.some((request) => request.url().endsWith('.js'))).toBe(true);
    // The other views come in scripts of their own, fetched when opened.
    expect(finished.map((request) => request.url()).filter((url) => /\/assets\/[A-Za-z]+View-[^/]*\.js$/.test(url))).toEqual([]);
    expect(bytes).toBeLessThanOrEqual(300 * 1024);
  });

  it('reaches every navigation entry from the side bar, never marking an entry current before its view is shown, and a client-side route loads directly', async () => {
    const { page } = await openPage(rig.browser);
    await page.goto(`${rig.daemon.base}/`);
    const nav = page.getByRole('navigation', { name: 'Primary navigation' });
    await nav.waitFor();
    // Against the console alone (no REST API) the views show their loading
    // or failed states, which carry no heading.
    const headed = typeof (await rig.daemon.api('GET', '/api/v1/rules')).body === 'object';

    // Every change of the page, as it happens: the entry marked current
    // beside the heading of the view on the screen.
    const headingOf = Object.fromEntries(navItems.map((item) => [viewHeadings[item.to], item.label]));
    await page.evaluate(() => {
      const seen = new Set<string>();
      (window as unknown as { currentBesideHeading: Set<string> }).currentBesideHeading = seen;
      const note = () => {
        const current = document.querySelector('nav[aria-label="Primary navigation"] [aria-current="page"]');
        const heading = document.querySelector('main h1');
        seen.add(JSON.stringify([current?.textContent ?? null, heading?.textContent ?? null]));
      };
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
      note();
    });

    for (const item of navItems) {
      await nav.getByRole('link', { name: item.label, exact: true }).click();
      await page.waitForURL(`${rig.daemon.base}${item.to}`);
      // The view asked for, not the one before it that stays while the next one's script arrives.
      if (headed) await viewShown(page, item.to);
      else await nav.locator('[aria-current="page"]', { hasText: item.label }).waitFor();
      await page.locator(VIEW).first().waitFor();
      expect(await nav.locator('[aria-current="page"]').textContent()).toContain(item.label);
    }
    const pairs = (await page.evaluate(() => [...(window as unknown as { currentBesideHeading: Set<string> }).currentBesideHeading])).map(
      (pair) => JSON.parse(pair) as [string | null, string | null],
    );
    // Never an entry marked beside another entry's view.
    expect(pairs.filter(([current, heading]) => heading !== null && heading in headingOf && headingOf[heading] !== current)).toEqual([]);
    if (headed) expect(pairs.length).toBeGreaterThan(navItems.length);

    await page.goto(`${rig.daemon.base}/agents/endpoints`);
    await page.getByRole('heading', { name: 'AI Tools on this Device' }).waitFor();
  });
});
