// The icons as drawn: inline SVGs named by data-icon (shared/Icon.tsx),
// checked by what they put on the screen.
import type { Locator, Page } from 'playwright-core';

/** The names of the icons on the page that draw nothing (no outline built for them). */
export async function blankIcons(page: Page): Promise<string[]> {
  return page.locator('svg[data-icon]').evaluateAll((icons) =>
    icons.filter((icon) => (icon.querySelector('path')?.getAttribute('d') ?? '') === '').map((icon) => icon.getAttribute('data-icon') ?? ''),
  );
}

/**
 * The share of the pixels of `target`'s screenshot that differ from its
 * top-left pixel, its background: 0 for a blank square, more the more it draws.
 */
export async function ink(page: Page, target: Locator): Promise<number> {
  const png = (await target.screenshot()).toString('base64');
  return page.evaluate(async (data) => {
    const image = new Image();
    image.src = `data:image/png;base64,${data}`;
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = image.width;
    canvas.height = image.height;
    const context = canvas.getContext('2d')!;
    context.drawImage(image, 0, 0);
    const pixels = context.getImageData(0, 0, image.width, image.height).data;
    let inked = 0;
    for (let i = 0; i < pixels.length; i += 4) {
      const distance = Math.abs(pixels[i] - pixels[0]) + Math.abs(pixels[i + 1] - pixels[1]) + Math.abs(pixels[i + 2] - pixels[2]);
      if (distance > 48) inked++;
    }
    return inked / (pixels.length / 4);
  }, png);
}
