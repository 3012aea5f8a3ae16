// The console's routes: one entry per view, matched on the whole path. A view
// is a folder under views/ and one entry here (and one in frame/navItems.ts
// when it has a side-bar item). Any other path shows the frame with an empty
// main area.
import type { QueryClient } from '@tanstack/react-query';
import { type ComponentType, type ReactNode, Suspense } from 'react';
import { matchPath } from 'react-router-dom';
import { DashboardView, prefetchDashboard } from './views/dashboard/DashboardView';

/** The router's behaviour switches, the same for the page and the tests. */
export const routerFuture = { v7_startTransition: true, v7_relativeSplatPath: true } as const;

export interface ConsoleRoute {
  path: string;
  element: ReactNode;
  /** Shown only to identities holding this role (or with no identity); others see `fallback`. */
  role?: string;
  fallback?: ReactNode;
  /** Starts the view's first reads into the page's cache, for a page opened at this path; settles when they have. */
  prefetch?: (client: QueryClient) => Promise<unknown>;
  /** Fetches the code of a view that comes in a script of its own; settles (never fails) when it has arrived or failed. */
  load?: () => Promise<unknown>;
}

// The dashboard, the page a console opens at, is in the main script; every
// other view is a script of its own, fetched when it is first shown (or, for a
// page opened at its path, before the first frame: prefetchRoute), so the
// dashboard's first load carries none of them. Once a view's script has
// arrived the view draws at once, like any other; before, the frame stays
// drawn with an empty main area. A script that fails to arrive reaches the
// crash screen, whose reload asks again.
export function lazyView(fetchView: () => Promise<ComponentType>): Required<Pick<ConsoleRoute, 'element' | 'load'>> {
  let view: ComponentType | undefined;
  let failure: { error: unknown } | undefined;
  let fetched: Promise<void> | undefined;
  const load = () =>
    (fetched ??= fetchView().then(
      (loaded) => {
        view = loaded;
      },
      (error: unknown) => {
        failure = { error };
      },
    ));
  function LazyView() {
    if (view !== undefined) {
      const View = view;
      return <View />;
    }
    if (failure !== undefined) throw failure.error;
    // Suspense: drawn again once the script has arrived or failed.
    throw load();
  }
  return {
    element: (
      <Suspense fallback={null}>
        <LazyView />
      </Suspense>
    ),
    load,
  };
}

function RoleFallback({ children }: { children: ReactNode }) {
  return <p className="text-sm text-on-surface/60">{children}</p>;
}

const admin = <strong className="font-bold text-primary-container">admin</strong>;

export const routes: ConsoleRoute[] = [
  { path: '/', element: <DashboardView />, prefetch: prefetchDashboard },
  { path: '/agents', ...lazyView(async () => (await import('./views/services/ServicesView')).ServicesView) },
  { path: '/agents/endpoints', ...lazyView(async () => (await import('./views/aitools/AIToolsView')).AIToolsView) },
  { path: '/traffic', ...lazyView(async () => (await import('./views/traffic/TrafficView')).TrafficView) },
  { path: '/events', ...lazyView(async () => (await import('./views/detections/DetectionsView')).DetectionsView) },
  { path: '/approvals', ...lazyView(async () => (await import('./views/approvals/ApprovalsView')).ApprovalsView) },
  {
    path: '/policies',
    ...lazyView(async () => (await import('./views/policies/PoliciesView')).PoliciesView),
    role: 'admin',
    fallback: <RoleFallback>You need the {admin} role to manage policies.</RoleFallback>,
  },
  {
    path: '/audit',
    ...lazyView(async () => (await import('./views/audit/AuditView')).AuditView),
    role: 'admin',
    fallback: <RoleFallback>You need the {admin} role to view the audit trail.</RoleFallback>,
  },
  { path: '/settings', ...lazyView(async () => (await import('./views/settings/SettingsView')).SettingsView) },
];

/**
 * Starts the first reads of the view at `pathname`, and the fetch of its code
 * when it comes in a script of its own; settles (never fails) once both have
 * arrived or failed.
 */
export async function prefetchRoute(client: QueryClient, pathname: string): Promise<void> {
  const route = routes.find((entry) => matchPath({ path: entry.path, end: true }, pathname) !== null);
  await Promise.all([route?.prefetch?.(client), route?.load?.()]);
}
