// The console for keyboard and assistive technology, and on a phone's
// screen, against a real orvel-desktop with an empty store: axe-core on every
// view at three sizes, nothing off a 390 px screen, the skip link, the rule
// dialog and the narrow-screen menu from the keyboard alone. (The same checks
// with demo data run in demo.e2e.ts.)
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { navItems } from '../src/frame/navItems';
import { checkEveryView, viewShown } from './pages';
import { useRig } from './rig';

const rig = useRig();

async function open(path: string, width = 1440, height = 900): Promise<Page> {
  const context = await rig.browser.newContext({ viewport: { width, height } });
  const page = await context.newPage();
  await page.goto(`${rig.daemon.base}${path}`);
  await viewShown(page, path);
  return page;
}

/** What has the keyboard: its tag, its label or text, and whether it is inside `within`. */
const focused = (page: Page) =>
  page.evaluate(() => {
    const e = document.activeElement;
    return e === null ? '' : `${e.tagName.toLowerCase()} ${e.getAttribute('aria-label') ?? e.textContent?.trim() ?? ''}`;
  });
const focusInside = (page: Page, selector: string) =>
  page.evaluate((s) => document.querySelector(s)?.contains(document.activeElement) ?? false, selector);

describe('the console from the keyboard and on small screens, with an empty store', () => {
  it('has no serious or critical axe violation on any view at three sizes, and nothing off a 390 px screen', async () => {
    expect(await checkEveryView(rig.browser, rig.daemon.base, 'empty')).toEqual([]);
  }, 180_000);

  it('offers "Skip to content" as the first Tab stop of every view, taking the keyboard to the view', async () => {
    const page = await open('/');
    for (const item of navItems) {
      await page.goto(`${rig.daemon.base}${item.to}`);
      await viewShown(page, item.to);
      await page.keyboard.press('Tab');
      expect(await focused(page), item.to).toBe('a Skip to content');
      expect(await page.getByRole('link', { name: 'Skip to content' }).isVisible()).toBe(true);
      await page.keyboard.press('Enter');
      expect(await focused(page), item.to).toMatch(/^main /);
      expect(page.url()).toBe(`${rig.daemon.base}${item.to}`);
      // The next stop is inside the view, past the side bar and header.
      await page.keyboard.press('Tab');
      expect(await focusInside(page, 'main'), item.to).toBe(true);
    }
    await page.context().close();
  });

  it.each([
    [1440, 900],
    [390, 844],
  ])('at %i px the New Rule dialog takes the keyboard, keeps it, closes on Escape and gives it back', async (width, height) => {
    const page = await open('/policies', width, height);
    const add = page.getByRole('button', { name: '+ Add Rule' });
    const dialog = page.getByRole('dialog', { name: 'New Rule' });
    await add.focus();
    await page.keyboard.press('Enter');
    await dialog.waitFor();
    expect(await focused(page)).toBe('input ');
    expect(await dialog.getByLabel('Name').evaluate((e) => e === document.activeElement)).toBe(true);
    // Tab goes round inside the dialog, both ways.
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press('Tab');
      expect(await focusInside(page, '[role="dialog"]')).toBe(true);
    }
    await page.keyboard.press('Shift+Tab');
    expect(await focusInside(page, '[role="dialog"]')).toBe(true);
    // The whole dialog is on the screen.
    const box = (await dialog.boundingBox())!;
    expect(box.x).toBeGreaterThanOrEqual(0);
    expect(box.x + box.width).toBeLessThanOrEqual(width);

    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    expect(await focused(page)).toBe('button + Add Rule');

    // Cancel also gives the keyboard back to the opener.
    await page.keyboard.press('Enter');
    await dialog.waitFor();
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
    expect(await focused(page)).toBe('button + Add Rule');
    await page.context().close();
  });

  it('at 390 px the menu opens with Enter, closes with Escape, and aria-expanded follows; closed, its links take no Tab stop', async () => {
    const page = await open('/traffic', 390, 844);
    const toggle = page.getByRole('button', { name: 'Toggle sidebar' });
    const nav = page.getByRole('navigation', { name: 'Primary navigation' });
    expect(await toggle.getAttribute('aria-expanded')).toBe('false');

    // Closed: from the menu button the keyboard goes to the header and view, not the hidden side bar.
    await toggle.focus();
    await page.keyboard.press('Tab');
    expect(await focusInside(page, 'aside')).toBe(false);

    await toggle.focus();
    await page.keyboard.press('Enter');
    expect(await toggle.getAttribute('aria-expanded')).toBe('true');
    await nav.getByRole('link', { name: 'Dashboard' }).waitFor({ state: 'visible' });
    await page.keyboard.press('Tab');
    expect(await focusInside(page, 'aside')).toBe(true);

    await page.keyboard.press('Escape');
    expect(await toggle.getAttribute('aria-expanded')).toBe('false');
    expect(await focused(page)).toBe('button Toggle sidebar');
    await nav.getByRole('link', { name: 'Dashboard' }).waitFor({ state: 'hidden' });

    // A view chosen from the open menu closes it and takes the keyboard.
    await page.keyboard.press('Enter');
    await nav.getByRole('link', { name: 'Approvals' }).waitFor({ state: 'visible' });
    await nav.getByRole('link', { name: 'Approvals' }).focus();
    await page.keyboard.press('Enter');
    await viewShown(page, '/approvals');
    expect(await toggle.getAttribute('aria-expanded')).toBe('false');
    expect(await focused(page)).toMatch(/^main /);
    await page.context().close();
  });
});
