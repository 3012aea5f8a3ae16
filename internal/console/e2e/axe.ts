// axe-core in the page under test: loaded once per document, run over the
// whole page.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import type { Page } from 'playwright-core';

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

export interface AxeNode {
  target: string[];
  failureSummary?: string;
}

export interface AxeViolation {
  id: string;
  impact: string | null;
  nodes: AxeNode[];
}

/** Puts axe-core into the page's current document, unless it is there already. */
export async function loadAxe(page: Page): Promise<void> {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ content: axeSource });
}

/** axe-core's violations on the page with these run options. */
export async function axeRun(page: Page, options: unknown): Promise<AxeViolation[]> {
  await loadAxe(page);
  return page.evaluate(async (runOptions) => {
    const axe = (window as unknown as { axe: { run: (ctx: unknown, options: unknown) => Promise<{ violations: AxeViolation[] }> } }).axe;
    const result = await axe.run(document, runOptions);
    return result.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      nodes: v.nodes.map((n) => ({ target: n.target, failureSummary: n.failureSummary })),
    }));
  }, options);
}

/** The WCAG 2.0, 2.1 and 2.2 A and AA rules and axe's best practices. */
export const WCAG_AND_BEST_PRACTICES = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22a', 'wcag22aa', 'best-practice'];

/**
 * The serious and critical violations of those rules on the page, one line
 * each: impact, rule, how many elements and the first few of them.
 */
export async function seriousViolations(page: Page): Promise<string[]> {
  const violations = await axeRun(page, {
    runOnly: { type: 'tag', values: WCAG_AND_BEST_PRACTICES },
    resultTypes: ['violations'],
  });
  return violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.impact} ${v.id} (${v.nodes.length}): ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(' | ')}`);
}
