// The console's icons, drawn as inline SVG paths taken at build time from the
// Material Symbols Outlined font: only the glyphs whose names the source
// writes as string literals ("dashboard", 'check_circle'), so the page ships
// a few dozen outlines instead of the whole font.
//
// A Vite plugin serves them as the module "virtual:icons":
//   import icons from 'virtual:icons';
//   icons.dashboard  // [outline path, filled path]; "d" values in a 960-unit box
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import * as fontkit from 'fontkit';
import type { Plugin } from 'vite';

export const ICONS_MODULE = 'virtual:icons';

// The weights the console drew with the font: plain outlines at 400, filled
// glyphs (the active navigation entry, badges) at 500.
const OUTLINE = { FILL: 0, wght: 400 };
const FILLED = { FILL: 1, wght: 500 };

function sources(folder: string): string[] {
  const files: string[] = [];
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) {
      if (entry.name !== 'test') files.push(...sources(path));
    } else if (/\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name) && !entry.name.endsWith('.d.ts')) {
      files.push(path);
    }
  }
  return files.sort();
}

/** Every string literal of the sources that could name a glyph. */
export function candidateNames(files: string[]): string[] {
  const names = new Set<string>();
  const literal = /(['"`])([a-z][a-z0-9_]*)\1/g;
  for (const file of files) {
    for (const m of readFileSync(file, 'utf8').matchAll(literal)) names.add(m[2]);
  }
  return [...names].sort();
}

// A glyph's outline as SVG path data in whole font units, flipped to the
// SVG's downward y axis within the em square (0..960). Each contour starts
// at an absolute point; every later command is relative to the point the one
// before it ended at, which keeps the text short.
function pathData(glyph: fontkit.Glyph, em: number): string {
  let d = '';
  let contour = '';
  let start = '';
  // Whether the contour reaches any point but its first: a weight can
  // collapse a contour to one point, which draws nothing.
  let spread = false;
  let [x, y] = [0, 0];
  const close = () => {
    if (spread) d += `${contour}z`;
    contour = '';
    spread = false;
  };
  for (const { command, args } of glyph.path.commands) {
    if (command === 'closePath') {
      close();
      continue;
    }
    const points: [number, number][] = [];
    for (let i = 0; i < args.length; i += 2) points.push([Math.round(args[i]), Math.round(em - args[i + 1])]);
    const [endX, endY] = points[points.length - 1];
    if (command === 'moveTo') {
      if (contour !== '') close();
      start = `${endX} ${endY}`;
      contour = `M${start}`;
    } else {
      if (points.some(([px, py]) => `${px} ${py}` !== start)) spread = true;
      const letter = command === 'lineTo' ? 'l' : command === 'quadraticCurveTo' ? 'q' : 'c';
      contour += letter + points.map(([px, py]) => `${px - x} ${py - y}`).join(' ');
    }
    [x, y] = [endX, endY];
  }
  if (contour !== '') close();
  return d.replace(/ -/g, '-');
}

/** The outline and filled path of each of `names` that the font has as a glyph of its own. */
export function iconPaths(fontFile: string, names: string[]): Record<string, [string, string]> {
  const font = fontkit.openSync(fontFile) as fontkit.Font;
  const em = font.unitsPerEm;
  const outline = font.getVariation(OUTLINE);
  const filled = font.getVariation(FILLED);
  const icons: Record<string, [string, string]> = {};
  for (const name of names) {
    // An icon's name (or an older name of it, "help_outline" for "help")
    // lays out as one glyph, a ligature of all its letters; any other word
    // lays out as its letters.
    const run = font.layout(name);
    if (run.glyphs.length !== 1 || name.length < 2) continue;
    const id = run.glyphs[0].id;
    icons[name] = [pathData(outline.getGlyph(id), em), pathData(filled.getGlyph(id), em)];
  }
  return icons;
}

/** The plugin that answers ICONS_MODULE from the sources under `srcDir` and `fontFile`. */
export function iconsPlugin(srcDir: string, fontFile: string): Plugin {
  const resolved = `\0${ICONS_MODULE}`;
  return {
    name: 'orvel-icons',
    resolveId: (id) => (id === ICONS_MODULE ? resolved : null),
    load(id) {
      if (id !== resolved) return null;
      const files = sources(srcDir);
      for (const file of files) this.addWatchFile(file);
      const icons = iconPaths(fontFile, candidateNames(files));
      // As JSON text: a script engine reads a large literal faster as JSON.
      return `export default JSON.parse(${JSON.stringify(JSON.stringify(icons))});\n`;
    },
  };
}
