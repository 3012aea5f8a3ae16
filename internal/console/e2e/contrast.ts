// Readable colours, checked in the page: axe-core's colour-contrast rule over
// everything drawn, and the same WCAG ratio for indicators (dots, bars) that
// carry meaning without text, against what they are drawn on.
import type { Page } from 'playwright-core';
import { axeRun } from './axe';

/**
 * The texts of the page that fail colour contrast (4.5:1, 3:1 for large
 * text), one line each with the element and axe's account of the colours.
 */
export async function contrastFailures(page: Page): Promise<string[]> {
  const violations = await axeRun(page, { runOnly: { type: 'rule', values: ['color-contrast'] }, resultTypes: ['violations'] });
  return violations
    .flatMap((v) => v.nodes)
    .map((n) => `${n.target.join(' ')}: ${(n.failureSummary ?? '').replace(/\s+/g, ' ').trim()}`);
}

/**
 * The contrast ratio of each element matching `selector` (its background
 * colour) against the nearest ancestor background that is not transparent.
 */
export async function indicatorRatios(page: Page, selector: string): Promise<number[]> {
  return page.locator(selector).evaluateAll((elements) => {
    const rgba = (text: string) => {
      const m = text.match(/rgba?\(([^)]+)\)/);
      if (!m) return [0, 0, 0, 0];
      const parts = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
      return [parts[0], parts[1], parts[2], parts.length > 3 ? parts[3] : 1];
    };
    const luminance = ([r, g, b]: number[]) => {
      const lin = (c: number) => {
        const v = c / 255;
        return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
      };
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    };
    const backdrop = (element: Element): number[] => {
      for (let e = element.parentElement; e !== null; e = e.parentElement) {
        const colour = rgba(getComputedStyle(e).backgroundColor);
        if (colour[3] > 0) return colour;
      }
      return [255, 255, 255, 1];
    };
    return elements.map((element) => {
      const [r, g, b, a] = rgba(getComputedStyle(element).backgroundColor);
      const under = backdrop(element);
      const mixed = [r, g, b].map((c, i) => c * a + under[i] * (1 - a));
      const [x, y] = [luminance(mixed), luminance(under)];
      return Math.round(((Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05)) * 100) / 100;
    });
  });
}
