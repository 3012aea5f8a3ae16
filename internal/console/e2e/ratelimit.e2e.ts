// The console against a local program that asks the REST API as fast as it
// can and ignores every 429: the program is held to its budget, and the
// dashboard, opened in the middle of it, is never refused.
import { describe, expect, it } from 'vitest';
import { openPage, useRig } from './rig';

const rig = useRig();

describe('a local program that ignores 429', () => {
  it('does not shut the dashboard out', async () => {
    const statuses = new Map<number, number>();
    let pageAnswers = 0;
    let flooding = true;
    const flood = async () => {
      while (flooding) {
        const response = await fetch(`${rig.daemon.base}/api/v1/calls?limit=5`);
        await response.arrayBuffer();
        statuses.set(response.status, (statuses.get(response.status) ?? 0) + 1);
      }
    };
    const floods = Promise.all([flood(), flood(), flood(), flood()]);
    try {
      // The program has used up its budget before the page opens.
      const until = Date.now() + 10_000;
      while (!statuses.has(429) && Date.now() < until) await new Promise((resolve) => setTimeout(resolve, 50));
      expect(statuses.get(429) ?? 0).toBeGreaterThan(0);

      const { page } = await openPage(rig.browser);
      const answers: { url: string; status: number }[] = [];
      page.on('response', (response) => {
        if (new URL(response.url()).pathname.startsWith('/api/v1/')) answers.push({ url: response.url(), status: response.status() });
      });
      await page.goto(`${rig.daemon.base}/`);
      await page.getByRole('heading', { name: 'Connect your laptop' }).waitFor();
      // The dashboard polls (its summary every 5 s) for 20 s of the flood.
      await page.waitForTimeout(20_000);

      expect(answers.filter((a) => a.status === 429)).toEqual([]);
      const summaries = answers.filter((a) => a.url.includes('/api/v1/dashboard/summary'));
      expect(summaries.length).toBeGreaterThanOrEqual(4);
      expect(summaries.every((a) => a.status === 200)).toBe(true);
      pageAnswers = answers.length;
    } finally {
      flooding = false;
      await floods;
    }
    // The program was refused all along.
    const refused = statuses.get(429) ?? 0;
    const allowed = statuses.get(200) ?? 0;
    expect(refused).toBeGreaterThan(allowed);
    console.log(
      `the program: ${allowed} answered, ${refused} refused with 429; the dashboard: ${pageAnswers} API answers, none 429`,
    );
  }, 90_000);
});
