// Icons in rendered output: each is an SVG named by its data-icon attribute
// (shared/Icon.tsx), with no text of its own.

/** The one icon named `name` inside `container`; throws when there is none or more. */
export function getIcon(container: Element, name: string): SVGElement {
  const found = container.querySelectorAll<SVGElement>(`svg[data-icon="${name}"]`);
  if (found.length !== 1) throw new Error(`expected one icon "${name}", found ${found.length}`);
  return found[0];
}

/** The text of `element` with each icon written as its name where it stands. */
export function textWithIcons(element: Node): string {
  if (element instanceof SVGElement && element.dataset.icon !== undefined) return element.dataset.icon;
  if (element.nodeType === Node.TEXT_NODE) return element.textContent ?? '';
  return Array.from(element.childNodes).map(textWithIcons).join('');
}
