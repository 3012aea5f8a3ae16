// The console's routes: one entry per view, matched on the whole path. A view
// is a folder under views/ and one entry here (and one in frame/navItems.ts
// when it has a side-bar item). Any other path shows the frame with an empty
// main area.
import type { QueryClient } from '@tanstack/react-query';
import type { ReactNode } from 'react';
import { matchPath } from 'react-router-dom';
import { AIToolsView } from './views/aitools/AIToolsView';
import { ApprovalsView } from './views/approvals/ApprovalsView';
import { AuditView } from './views/audit/AuditView';
import { DashboardView, prefetchDashboard } from './views/dashboard/DashboardView';
import { DetectionsView } from './views/detections/DetectionsView';
import { PoliciesView } from './views/policies/PoliciesView';
import { ServicesView } from './views/services/ServicesView';
import { SettingsView } from './views/settings/SettingsView';
import { TrafficView } from './views/traffic/TrafficView';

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
}

function RoleFallback({ children }: { children: ReactNode }) {
  return <p className="text-sm text-on-surface/60">{children}</p>;
}

const admin = <strong className="font-bold text-primary-container">admin</strong>;

export const routes: ConsoleRoute[] = [
  { path: '/', element: <DashboardView />, prefetch: prefetchDashboard },
  { path: '/agents', element: <ServicesView /> },
  { path: '/agents/endpoints', element: <AIToolsView /> },
  { path: '/traffic', element: <TrafficView /> },
  { path: '/events', element: <DetectionsView /> },
  { path: '/approvals', element: <ApprovalsView /> },
  {
    path: '/policies',
    element: <PoliciesView />,
    role: 'admin',
    fallback: <RoleFallback>You need the {admin} role to manage policies.</RoleFallback>,
  },
  {
    path: '/audit',
    element: <AuditView />,
    role: 'admin',
    fallback: <RoleFallback>You need the {admin} role to view the audit trail.</RoleFallback>,
  },
  { path: '/settings', element: <SettingsView /> },
];

/**
 * Starts the first reads of the view at `pathname`, if it names any; settles
 * (never fails) once they have been answered or have failed.
 */
export async function prefetchRoute(client: QueryClient, pathname: string): Promise<void> {
  await routes.find((route) => matchPath({ path: route.path, end: true }, pathname) !== null)?.prefetch?.(client);
}
