import type { CSSProperties } from 'react';
import icons from 'virtual:icons';

/**
 * An icon by its Material Symbols name ("dashboard", "refresh"), drawn inline
 * in the text's colour, 1em square (24 px unless `size` or the class says
 * otherwise). Only names the source writes as string literals are built in;
 * any other draws an empty square.
 */
export function Icon({
  name,
  filled = false,
  size,
  className = '',
  style,
}: {
  name: string;
  filled?: boolean;
  size?: number;
  className?: string;
  style?: CSSProperties;
}) {
  const paths = Object.prototype.hasOwnProperty.call(icons, name) ? icons[name] : undefined;
  return (
    <svg
      aria-hidden="true"
      focusable="false"
      data-icon={name}
      viewBox="0 0 960 960"
      width="1em"
      height="1em"
      fill="currentColor"
      className={`icon ${className}`}
      style={size === undefined ? style : { fontSize: `${size}px`, ...style }}
    >
      {paths !== undefined && <path d={paths[filled ? 1 : 0]} />}
    </svg>
  );
}
