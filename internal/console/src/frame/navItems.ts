import type { Identity } from '../auth/identity';
import { hasRole } from '../auth/AuthProvider';

export interface NavItem {
  to: string;
  label: string;
  icon: string;
  /** Listed only for identities holding this role (or with no identity). */
  role?: string;
  /** Active only on this exact path, not on the paths below it. */
  exact?: boolean;
}

/** The side bar, in display order. */
export const navItems: NavItem[] = [
  { to: '/', label: 'Dashboard', icon: 'dashboard', exact: true },
  { to: '/agents', label: 'Services', icon: 'security', exact: true },
  { to: '/agents/endpoints', label: 'AI Tools', icon: 'laptop_mac' },
  { to: '/traffic', label: 'Traffic', icon: 'swap_horiz' },
  { to: '/events', label: 'Detections', icon: 'event_note' },
  { to: '/approvals', label: 'Approvals', icon: 'pending_actions' },
  { to: '/policies', label: 'Policies', icon: 'policy', role: 'admin' },
  { to: '/audit', label: 'Audit', icon: 'fact_check', role: 'admin' },
  { to: '/settings', label: 'Settings', icon: 'settings' },
];

export function visibleNavItems(user: Identity | null): NavItem[] {
  return navItems.filter((item) => hasRole(user, item.role));
}
