import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { navItems } from '../src/frame/navItems';
import { artifactsDir, openPage, useRig } from './rig';

const rig = useRig();

// A routed view in any of its states: shown, loading, or failed (the frame's
// tests also run against a server without the REST API).
const VIEW = 'main [data-testid="view"], main [data-testid$="loading"], main [role="alert"]';

describe('the console served by orvel-desktop', () => {
  it('renders the frame at "/" with its fonts and logo, asking nothing of another host', async () => {
    const { page, requests } = await openPage(rig.browser);
    await page.goto(`${rig.daemon.base}/`);
    await page.getByRole('navigation', { name: 'Primary navigation' }).waitFor();
    await page.locator(VIEW).first().waitFor();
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
    expect(requests.filter((url) => !url.startsWith(`${rig.daemon.base}/`) && !url.startsWith('data:'))).toEqual([]);
  });

  it('reaches every navigation entry from the side bar, and a client-side route loads directly', async () => {
    const { page } = await openPage(rig.browser);
    await page.goto(`${rig.daemon.base}/`);
    const nav = page.getByRole('navigation', { name: 'Primary navigation' });
    for (const item of navItems) {
      await nav.getByRole('link', { name: item.label, exact: true }).click();
      await page.waitForURL(`${rig.daemon.base}${item.to}`);
      await page.locator(VIEW).first().waitFor();
      expect(await nav.locator('[aria-current="page"]').textContent()).toContain(item.label);
    }

    await page.goto(`${rig.daemon.base}/agents/endpoints`);
    await page.getByRole('heading', { name: 'AI Tools on this Device' }).waitFor();
  });
});
