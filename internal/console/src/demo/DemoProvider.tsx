// The page's one scenario watcher, shared by the banner and by the views
// whose counts follow the demo tenant while the demo surface answers.
import { createContext, useContext, type ReactNode } from 'react';
import { DefaultTenantID } from '../api/queries';
import { useScenarioWatcher, type ScenarioWatcher } from './useScenarioWatcher';

const DemoContext = createContext<ScenarioWatcher | null>(null);

export function DemoProvider({ children }: { children: ReactNode }) {
  return <DemoContext.Provider value={useScenarioWatcher()}>{children}</DemoContext.Provider>;
}

/** The page's scenario watcher; null outside a DemoProvider. */
export function useDemo(): ScenarioWatcher | null {
  return useContext(DemoContext);
}

/**
 * The tenants whose rows the dashboard and the AI Tools view count and list:
 * the default tenant, and the demo tenant while the demo surface answers, so
 * that a counter counts the rows the list beside it shows.
 */
export function useTenantScope(): string[] {
  const demoTenant = useDemo()?.demoTenant ?? null;
  return demoTenant === null || demoTenant === DefaultTenantID ? [DefaultTenantID] : [DefaultTenantID, demoTenant];
}
