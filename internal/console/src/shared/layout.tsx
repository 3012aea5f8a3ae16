// The pieces every view is built from: header, counter card, filter chips,
// table panel, loading placeholders, error text and local times.
import { useLayoutEffect, useRef, useState, type ComponentPropsWithoutRef, type ReactNode, type RefObject } from 'react';
import { Icon } from './Icon';

export function ViewHeader({ title, subtitle, children }: { title: string; subtitle?: string; children?: ReactNode }) {
  return (
    <div className="mb-8 flex flex-wrap items-end justify-between gap-4">
      <div>
        <h1 className="text-headline-md font-headline text-on-surface">{title}</h1>
        {subtitle !== undefined && <p className="mt-2 text-lg text-on-surface-variant/80">{subtitle}</p>}
      </div>
      {children !== undefined && <div className="flex max-w-full flex-wrap items-center gap-4">{children}</div>}
    </div>
  );
}

export function CounterCard({
  icon,
  label,
  value,
  tone = 'primary',
  filled = false,
}: {
  icon: string;
  label: string;
  value: ReactNode;
  tone?: 'primary' | 'tertiary' | 'error';
  filled?: boolean;
}) {
  const tones = {
    primary: { tile: 'bg-primary text-primary-fixed', hover: 'hover:border-primary' },
    tertiary: { tile: 'bg-tertiary-container text-on-tertiary-container', hover: 'hover:border-tertiary-container' },
    error: { tile: 'bg-error-container text-error', hover: 'hover:border-error-container' },
  }[tone];
  return (
    <div className={`flex items-center gap-3 rounded border border-outline-variant bg-surface-container-low px-4 py-3 transition-colors ${tones.hover}`}>
      <span className={`flex h-10 w-10 items-center justify-center rounded ${tones.tile}`}>
        <Icon name={icon} size={22} filled={filled} />
      </span>
      <div>
        <div className="text-label-caps uppercase text-on-surface-variant">{label}</div>
        <div className="text-[30px] font-bold leading-tight">{value}</div>
      </div>
    </div>
  );
}

const chipStyles = {
  /** A row of 40 px label-caps buttons. */
  chips: {
    group: 'mb-6 flex flex-wrap gap-2',
    button: 'h-10 rounded border px-4 text-label-caps uppercase',
    chosen: 'border-primary bg-primary text-white',
    other: 'border-outline-variant bg-transparent text-on-surface-variant hover:border-primary-fixed',
  },
  /** A compact pill group inside one rounded border. */
  pills: {
    group: 'flex max-w-full flex-wrap gap-1 rounded-[1.25rem] border border-outline-variant p-1',
    button: 'whitespace-nowrap rounded-full px-3 py-1 text-xs font-semibold',
    chosen: 'bg-primary text-white',
    other: 'text-on-surface-variant hover:text-on-surface',
  },
};

export function FilterChips<T extends string>({
  options,
  value,
  onChange,
  label,
  variant = 'chips',
}: {
  options: { value: T; label: string }[];
  value: T;
  onChange: (value: T) => void;
  label: string;
  variant?: keyof typeof chipStyles;
}) {
  const style = chipStyles[variant];
  return (
    <div role="group" aria-label={label} className={style.group}>
      {options.map((option) => (
        <button
          key={option.value}
          type="button"
          aria-pressed={option.value === value}
          onClick={() => onChange(option.value)}
          className={`${style.button} transition-colors ${option.value === value ? style.chosen : style.other}`}
        >
          {option.label}
        </button>
      ))}
    </div>
  );
}

/**
 * Whether the element's content is wider than the element, followed as either
 * changes size. Read as the element is laid out, so that a box is never
 * painted scrolling without the keyboard reaching it.
 */
function useScrollsSideways(ref: RefObject<HTMLElement>): boolean {
  const [scrolls, setScrolls] = useState(false);
  useLayoutEffect(() => {
    const element = ref.current;
    if (element === null || typeof ResizeObserver === 'undefined') return;
    const check = () => setScrolls(element.scrollWidth > element.clientWidth);
    const observer = new ResizeObserver(check);
    observer.observe(element);
    if (element.firstElementChild !== null) observer.observe(element.firstElementChild);
    check();
    return () => observer.disconnect();
  }, [ref]);
  return scrolls;
}

/**
 * A box whose content scrolls sideways when it is wider than the box (a wide
 * table on a narrow screen): while it does, the box is a labelled region the
 * keyboard can reach and scroll. It is also the width the empty message of
 * the table inside it is centred in.
 */
export function ScrollBox({ label, className = '', children }: { label: string; className?: string; children: ReactNode }) {
  const box = useRef<HTMLDivElement>(null);
  const scrolls = useScrollsSideways(box);
  return (
    <div
      ref={box}
      className={`overflow-x-auto [container-type:inline-size] ${className}`}
      {...(scrolls ? { role: 'region', 'aria-label': label, tabIndex: 0 } : {})}
    >
      {children}
    </div>
  );
}

/** A rounded panel holding a table that scrolls sideways below 768 px. */
export function TablePanel({ children, label }: { children: ReactNode; label: string }) {
  return (
    <div className="overflow-hidden rounded-lg bg-surface-container-low shadow-lg">
      <ScrollBox label={label}>
        <table aria-label={label} className="w-full min-w-[768px] text-left text-sm">
          {children}
        </table>
      </ScrollBox>
    </div>
  );
}

export function Th({ children, className = '' }: { children?: ReactNode; className?: string }) {
  return (
    <th scope="col" className={`px-4 py-3 text-[11px] font-semibold uppercase tracking-widest text-outline ${className}`}>
      {children}
    </th>
  );
}

/** A table row; extra classes and row attributes (handlers, aria, data-) pass through. */
export function Tr({ children, className = '', ...rest }: ComponentPropsWithoutRef<'tr'>) {
  return (
    <tr className={`border-b border-outline-variant/30 hover:bg-surface-container/60 ${className}`} {...rest}>
      {children}
    </tr>
  );
}

/**
 * The one row of a table without rows. Its message stays in view in the
 * table's scroll box, centred in the box's visible width, however wide the
 * table is.
 */
export function EmptyRow({ colSpan, children }: { colSpan: number; children: ReactNode }) {
  return (
    <tr>
      <td colSpan={colSpan} className="py-12 text-outline">
        <div className="sticky left-0 w-[100cqw] max-w-full px-4 text-center">{children}</div>
      </td>
    </tr>
  );
}

/** Pulsing bars in the shape of a view: a heading, then `rows` rows of `rowClass` height. */
export function LoadingPlaceholder({
  rows = 5,
  testId = 'loading',
  rowClass = 'h-10',
  subtitle = true,
}: {
  rows?: number;
  testId?: string;
  rowClass?: string;
  subtitle?: boolean;
}) {
  return (
    <div data-testid={testId} className="animate-pulse space-y-4" aria-busy="true">
      <div className="h-8 w-64 rounded bg-surface-container-high" />
      {subtitle && <div className="h-4 w-96 rounded bg-surface-container-high" />}
      <div className="space-y-2 pt-4">
        {Array.from({ length: rows }, (_, i) => (
          <div key={i} className={`${rowClass} rounded bg-surface-container-high`} />
        ))}
      </div>
    </div>
  );
}

/** A view's failure sentence, in place of the whole view. */
export function ErrorText({ children }: { children: ReactNode }) {
  return (
    <div role="alert" className="p-8 text-error">
      {children}
    </div>
  );
}

/** A failed change's text above a view's table, announced as an alert. */
export function ErrorLine({ children }: { children: ReactNode }) {
  return (
    <div role="alert" className="mb-4 rounded border border-error/40 bg-error/10 px-4 py-3 text-sm text-error">
      {children}
    </div>
  );
}

/** A view's empty state: a large icon over one sentence. */
export function EmptyPanel({ icon, children }: { icon: string; children: ReactNode }) {
  return (
    <div className="flex flex-col items-center gap-3 rounded-lg bg-surface-container-low px-6 py-16 text-center text-outline">
      <Icon name={icon} size={40} />
      <p>{children}</p>
    </div>
  );
}

/** A stored time in the browser's local date-and-time form. */
export function formatLocalDateTime(value: string | number | null | undefined): string {
  if (value === null || value === undefined || value === '') return '';
  return new Date(value).toLocaleString();
}
