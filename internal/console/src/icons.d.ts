// The icons the build takes from the icon font (scripts/icons.ts): by name,
// the outline and the filled path, in a 960-unit square.
declare module 'virtual:icons' {
  const icons: Record<string, readonly [string, string]>;
  export default icons;
}
