// The keyboard in a modal dialog: it moves into the dialog when the dialog
// opens, Tab and Shift+Tab go round inside it, Escape closes it, and when it
// closes the keyboard is back on what opened it.
import { useEffect, useRef, type RefObject } from 'react';

const FOCUSABLE = 'a[href], button, input, select, textarea, [tabindex]:not([tabindex="-1"])';

function focusables(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (element) => !element.matches(':disabled') && element.getAttribute('aria-hidden') !== 'true',
  );
}

/**
 * For a dialog element shown while the calling component is mounted: focuses
 * its first control on mount, keeps Tab inside it, calls `onClose` on Escape,
 * and on unmount gives focus back to the element that had it before.
 */
export function useModalFocus(dialog: RefObject<HTMLElement>, onClose: () => void): void {
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    const root = dialog.current;
    if (root === null) return;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    (focusables(root)[0] ?? root).focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        close.current();
        return;
      }
      if (event.key !== 'Tab') return;
      const list = focusables(root);
      if (list.length === 0) {
        event.preventDefault();
        return;
      }
      const [first, last] = [list[0], list[list.length - 1]];
      const at = document.activeElement;
      if (event.shiftKey ? at === first || !root.contains(at) : at === last || !root.contains(at)) {
        event.preventDefault();
        (event.shiftKey ? last : first).focus();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      if (opener?.isConnected) opener.focus();
    };
  }, [dialog]);
}
