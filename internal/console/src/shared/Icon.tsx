import type { CSSProperties } from 'react';

/** A glyph of the icon font, chosen by its ligature name ("dashboard", "refresh"). */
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
  return (
    <span
      aria-hidden="true"
      className={`material-symbols-outlined select-none ${filled ? 'icon-filled' : ''} ${className}`}
      style={size === undefined ? style : { fontSize: `${size}px`, ...style }}
    >
      {name}
    </span>
  );
}
