// The part of fontkit (which ships no types) that the icon build uses.
declare module 'fontkit' {
  export interface PathCommand {
    command: 'moveTo' | 'lineTo' | 'quadraticCurveTo' | 'bezierCurveTo' | 'closePath';
    args: number[];
  }
  export interface Glyph {
    id: number;
    name: string;
    path: { commands: PathCommand[] };
  }
  export interface Font {
    unitsPerEm: number;
    layout(text: string): { glyphs: Glyph[] };
    getGlyph(id: number): Glyph;
    getVariation(settings: Record<string, number>): Font;
  }
  export function openSync(path: string): Font | { fonts: Font[] };
}
