// The views as a person meets them: each reached by its address and known by
// its heading, checked with axe-core and for what leaves the screen, at the
// sizes of a desktop, a laptop and a phone.
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { navItems } from '../src/frame/navItems';
import { seriousViolations } from './axe';
import { artifactsDir } from './rig';

/** The heading each side-bar entry's view draws once it is shown (single-host wording). */
export const viewHeadings: Record<string, string> = {
  '/': 'System Overview',
  '/agents': 'Discovered Services',
  '/agents/endpoints': 'AI Tools on this Device',
  '/traffic': 'MCP Traffic',
  '/events': 'Threat Detections',
  '/approvals': 'Approvals',
  '/policies': 'Enforcement Policies',
  '/audit': 'Audit Trail',
  '/settings': 'Settings',
};

export const SIZES = [
  { width: 1440, height: 900 },
  { width: 1280, height: 720 },
  { width: 390, height: 844 },
] as const;

/** Waits until the view of `path` is shown: its heading, not just any view. */
export async function viewShown(page: Page, path: string, timeout = 30_000): Promise<void> {
  await page.getByRole('heading', { level: 1, name: viewHeadings[path], exact: true }).waitFor({ timeout });
}

/**
 * Waits until the page has stopped changing for `quiet` ms (at most `timeout`
 * ms): a view's heading comes before its rows, which the daemon sends after.
 */
export async function settled(page: Page, quiet = 500, timeout = 10_000): Promise<void> {
  await page.evaluate(
    ([quietMs, timeoutMs]) =>
      new Promise<void>((resolve) => {
        let timer = setTimeout(done, quietMs);
        const observer = new MutationObserver(() => {
          clearTimeout(timer);
          timer = setTimeout(done, quietMs);
        });
        const limit = setTimeout(done, timeoutMs);
        function done() {
          observer.disconnect();
          clearTimeout(timer);
          clearTimeout(limit);
          resolve();
        }
        observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
      }),
    [quiet, timeout],
  );
}

/** A style sheet that stops every transition and animation. */
export const STILL = '*, *::before, *::after { transition: none !important; animation: none !important; }';

/** Goes to `path` as the console's own links do: a history entry, no new page. */
export async function goWithin(page: Page, path: string): Promise<void> {
  await page.evaluate((to) => {
    if (window.location.pathname === to) return;
    window.history.pushState({}, '', to);
    window.dispatchEvent(new PopStateEvent('popstate'));
  }, path);
}

/**
 * What a person at this width cannot see whole, one line each: the page
 * wider than the window; anything drawn past the window's edges, or past the
 * main area's margins when it is inside it, other than inside a box that
 * scrolls sideways; a control cut by a box that clips it; the message of an
 * empty table out of its scroll box's view.
 */
export async function outsideTheScreen(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const found: string[] = [];
    const name = (e: Element) => {
      const text = (e.textContent ?? '').trim().replace(/\s+/g, ' ').slice(0, 40);
      const test = e.getAttribute('data-testid');
      return `${e.tagName.toLowerCase()}${test ? `[${test}]` : ''} "${text}"`;
    };
    const scrollsSideways = (e: Element) => ['auto', 'scroll'].includes(getComputedStyle(e).overflowX);
    const clips = (e: Element) => ['hidden', 'clip'].includes(getComputedStyle(e).overflowX);
    if (document.documentElement.scrollWidth > width) found.push(`the page is ${document.documentElement.scrollWidth} px wide`);
    // The main area's content box: the view and the banner keep to its margins.
    const main = document.querySelector('main')!;
    const mainBox = main.getBoundingClientRect();
    const mainStyle = getComputedStyle(main);
    const inner = {
      left: mainBox.left + parseFloat(mainStyle.paddingLeft),
      right: mainBox.right - parseFloat(mainStyle.paddingRight),
    };
    for (const e of Array.from(document.body.querySelectorAll('*'))) {
      const style = getComputedStyle(e);
      if (style.visibility === 'hidden' || style.display === 'none') continue;
      const box = e.getBoundingClientRect();
      if (box.width === 0 || box.height === 0) continue;
      let scroller: Element | null = null;
      let fixed = false;
      for (let a: Element | null = e; a !== null && a !== document.body; a = a.parentElement) {
        if (getComputedStyle(a).position === 'fixed') fixed = true;
        if (a !== e && scroller === null && scrollsSideways(a)) scroller = a;
      }
      const bounds = main.contains(e) && e !== main && !fixed ? inner : { left: 0, right: width };
      if (scroller === null && (box.left < bounds.left - 1 || box.right > bounds.right + 1)) {
        found.push(`${name(e)} spans ${Math.round(box.left)}-${Math.round(box.right)} px, out of ${Math.round(bounds.left)}-${Math.round(bounds.right)}`);
        continue;
      }
      if (e.matches('button, a[href], input, select, textarea, [role="switch"]')) {
        for (let a = e.parentElement; a !== null && a !== scroller; a = a.parentElement) {
          const outer = a.getBoundingClientRect();
          if (clips(a) && (box.left < outer.left - 1 || box.right > outer.right + 1)) {
            found.push(`${name(e)} is cut by ${name(a)}`);
            break;
          }
        }
      }
      if (scroller !== null && e.matches('td[colspan]')) {
        // The words themselves, however the cell holds them.
        const range = document.createRange();
        range.selectNodeContents(e);
        const words = range.getBoundingClientRect();
        const view = scroller.getBoundingClientRect();
        if (words.left < view.left - 1 || words.right > view.right + 1) found.push(`${name(e)} is out of its box's view`);
      }
    }
    return found;
  });
}

/**
 * Opens every side-bar view at each size in a browser context of its own and
 * checks it: no serious or critical axe violation; at a phone's width nothing
 * off the screen. `prepare` readies each context (its local storage, say)
 * before its first page. Writes a screenshot per view and size named
 * console-<store>-<width>-<view>.png. Returns the failures, one line each.
 */
export async function checkEveryView(
  browser: Browser,
  base: string,
  store: string,
  prepare: (context: import('playwright-core').BrowserContext) => Promise<void> = async () => {},
): Promise<string[]> {
  const failures: string[] = [];
  for (const size of SIZES) {
    const context = await browser.newContext({ viewport: size });
    await prepare(context);
    const page = await context.newPage();
    try {
      await page.goto(`${base}/`);
      await viewShown(page, '/');
      // Every element at rest, so that colours and boxes are read as they settle.
      await page.addStyleTag({ content: STILL });
      for (const item of navItems) {
        const where = `${size.width}x${size.height} ${item.to}`;
        // Within the page, as its own links go, so that axe-core is loaded once per size.
        await goWithin(page, item.to);
        await viewShown(page, item.to);
        await settled(page);
        await page.evaluate(() => document.fonts.ready);
        failures.push(...(await seriousViolations(page)).map((v) => `${where}: ${v}`));
        if (size.width < 768) failures.push(...(await outsideTheScreen(page)).map((v) => `${where}: ${v}`));
        const file = `console-${store}-${size.width}-${item.to === '/' ? 'dashboard' : item.to.slice(1).replace(/\//g, '-')}.png`;
        await page.screenshot({ path: join(artifactsDir, file), fullPage: true });
      }
    } finally {
      await context.close();
    }
  }
  return failures;
}
