import { useEffect, useRef, useState, type ReactNode } from 'react';
import { Link, NavLink } from 'react-router-dom';
import { useAuth } from '../auth/AuthProvider';
import { useDeploymentMode } from '../auth/deployment';
import { Icon } from '../shared/Icon';
import { visibleNavItems } from './navItems';

/** The maker's public issue tracker, opened by "Support". */
export const SUPPORT_URL = 'https://orvel.example/support/issues';

export const LOGO_PATH = '/brand/orvel_horizontal_logo.png';

export const SIDEBAR_ID = 'side-bar';
export const CONTENT_ID = 'content';

function SideBar({ open, onNavigate }: { open: boolean; onNavigate: () => void }) {
  const { user } = useAuth();
  // Below 768 px the closed side bar is off-screen and hidden, so that the
  // keyboard does not reach links nobody sees; it stays visible while it
  // slides out.
  return (
    <aside
      id={SIDEBAR_ID}
      className={`fixed inset-y-0 left-0 z-40 flex w-64 flex-col border-r-2 border-primary bg-surface-container-low shadow-elevated transition-[transform,visibility] duration-200 md:visible md:translate-x-0 ${
        open ? 'visible translate-x-0' : 'invisible -translate-x-full'
      }`}
    >
      <div className="flex h-16 shrink-0 items-center gap-3 pl-16 pr-5 md:pl-5">
        <img src={LOGO_PATH} alt="Orvel Pellaris" className="h-8 w-auto" />
        <span className="h-6 w-px bg-primary" aria-hidden="true" />
        <span className="text-label-caps uppercase text-on-surface-variant">Observer</span>
      </div>
      <nav aria-label="Primary navigation" className="flex-1 overflow-y-auto py-4">
        <ul>
          {visibleNavItems(user).map((item) => (
            <li key={item.to}>
              <NavLink
                to={item.to}
                end={item.exact}
                onClick={onNavigate}
                className={({ isActive }) =>
                  `flex h-11 items-center gap-3 border-l-4 px-5 text-label-caps font-bold uppercase transition-colors ${
                    isActive
                      ? 'border-primary-fixed bg-primary text-white'
                      : 'border-transparent text-on-surface-variant hover:bg-primary hover:text-white'
                  }`
                }
              >
                {({ isActive }) => (
                  <>
                    <Icon name={item.icon} size={20} filled={isActive} />
                    <span>{item.label}</span>
                  </>
                )}
              </NavLink>
            </li>
          ))}
        </ul>
      </nav>
      <div className="border-t border-outline-variant p-4">
        <button
          type="button"
          onClick={() => window.open(SUPPORT_URL, '_blank', 'noopener,noreferrer')}
          className="flex w-full items-center gap-3 rounded px-3 py-2 text-label-caps uppercase text-on-surface-variant hover:bg-primary hover:text-white"
        >
          <Icon name="help_outline" size={20} />
          <span>Support</span>
        </button>
      </div>
    </aside>
  );
}

function quickFilterClass({ isActive }: { isActive: boolean }) {
  return `flex h-16 items-center border-b-2 px-1 text-label-caps uppercase ${
    isActive ? 'border-primary-fixed text-primary-fixed' : 'border-transparent text-on-surface-variant hover:text-on-surface'
  }`;
}

function Header() {
  const { user, signOut } = useAuth();
  const { isSingleHost } = useDeploymentMode();
  const name = user === null ? 'COMMANDER' : user.email;
  const role = user === null ? '' : user.isAdmin ? 'Administrator' : (user.roles[0] ?? 'System Monitor');
  return (
    <header className="fixed left-0 right-0 top-0 z-30 flex h-16 items-center justify-between border-b-2 border-primary bg-surface pl-20 pr-6 shadow-elevated md:left-64 md:pl-8">
      <nav aria-label="Quick filters" className="hidden gap-6 md:flex">
        <NavLink to="/" end className={quickFilterClass}>
          Network
        </NavLink>
        <NavLink to="/events" className={quickFilterClass}>
          Threats
        </NavLink>
      </nav>
      <div className="ml-auto flex items-center gap-3">
        {user?.isAdmin && (
          <Link
            to="/policies"
            aria-label="Manage policies"
            className="flex h-10 w-10 items-center justify-center rounded border border-outline-variant text-on-surface-variant hover:border-primary-fixed hover:text-primary-fixed"
          >
            <Icon name="shield" size={20} />
          </Link>
        )}
        <div className="flex items-center gap-3">
          <span className="flex h-10 w-10 items-center justify-center rounded bg-surface-container-high text-on-surface-variant">
            <Icon name="person" size={20} />
          </span>
          <div className="hidden flex-col sm:flex">
            <span data-testid="user-name" className="text-sm font-semibold text-on-surface">
              {name}
            </span>
            {!isSingleHost && (
              <span data-testid="user-role" className="text-xs text-on-surface-variant">
                {role}
              </span>
            )}
          </div>
        </div>
        {user !== null && (
          <button
            type="button"
            aria-label="Sign out"
            title="Sign out"
            onClick={signOut}
            className="flex h-10 w-10 items-center justify-center rounded text-on-surface-variant hover:bg-surface-container-high hover:text-on-surface"
          >
            <Icon name="logout" size={20} />
          </button>
        )}
      </div>
    </header>
  );
}

/** The first stop of the keyboard on every view: straight to the view, past the side bar and header. */
function SkipLink() {
  return (
    <a
      href={`#${CONTENT_ID}`}
      onClick={(event) => {
        // Focus the main area without putting a fragment in the address.
        event.preventDefault();
        document.getElementById(CONTENT_ID)?.focus();
      }}
      className="sr-only z-[60] rounded bg-primary px-4 py-2 text-sm font-semibold text-white focus:not-sr-only focus:fixed focus:left-3 focus:top-3"
    >
      Skip to content
    </a>
  );
}

/** Side bar, header and the main area that holds `children` (the banner and the routed view). */
export function ConsoleLayout({ children }: { children: ReactNode }) {
  const [open, setOpen] = useState(false);
  const toggle = useRef<HTMLButtonElement>(null);

  // Escape closes the narrow-screen menu and gives the keyboard back to its button.
  useEffect(() => {
    if (!open) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape' || event.defaultPrevented) return;
      setOpen(false);
      toggle.current?.focus();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [open]);

  // A view chosen from the open menu takes the keyboard, as the menu goes.
  const chosen = () => {
    if (!open) return;
    setOpen(false);
    document.getElementById(CONTENT_ID)?.focus({ preventScroll: true });
  };

  return (
    <div className="min-h-screen bg-surface text-on-surface">
      <SkipLink />
      <button
        ref={toggle}
        type="button"
        aria-label="Toggle sidebar"
        aria-expanded={open}
        aria-controls={SIDEBAR_ID}
        onClick={() => setOpen((value) => !value)}
        className="fixed left-3 top-3 z-50 flex h-10 w-10 items-center justify-center rounded border border-outline-variant bg-surface-container-low text-on-surface md:hidden"
      >
        <Icon name={open ? 'close' : 'menu'} />
      </button>
      {open && (
        <div
          data-testid="sidebar-overlay"
          className="fixed inset-0 z-30 bg-black/70 md:hidden"
          onClick={() => setOpen(false)}
        />
      )}
      <SideBar open={open} onNavigate={chosen} />
      <Header />
      <main id={CONTENT_ID} tabIndex={-1} className="px-12 pb-12 pt-28 outline-none md:ml-64">
        {children}
      </main>
    </div>
  );
}
