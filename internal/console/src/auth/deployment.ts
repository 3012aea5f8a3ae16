// Single-host or fleet: chosen from the identity's host count (the deployment
// mode is "auto" as built), and the wording of each view in both forms.
import { useAuth } from './AuthProvider';

export type DeploymentModeSetting = 'single' | 'fleet' | 'auto';

/** The console as built follows the identity. */
export const DEPLOYMENT_MODE: DeploymentModeSetting = 'auto';

export interface DeploymentMode {
  mode: DeploymentModeSetting;
  hostCount?: number;
  isTenanted: boolean;
  isSingleHost: boolean;
}

export function deploymentMode(mode: DeploymentModeSetting, hostCount?: number, isTenanted?: boolean): DeploymentMode {
  const isSingleHost = mode === 'single' || (mode === 'auto' && (hostCount === undefined || hostCount <= 1));
  return { mode, hostCount, isTenanted: isTenanted ?? false, isSingleHost };
}

export function useDeploymentMode(): DeploymentMode {
  const { user } = useAuth();
  return deploymentMode(DEPLOYMENT_MODE, user?.hostCount, user?.isTenanted);
}

export interface Copy {
  singleHost: string;
  fleet: string;
}

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

export const deploymentCopy = {
  dashboard: {
    heroSubtitle: { singleHost: 'Activity on this device.', fleet: 'Monitoring pellaris clusters across the fleet.' },
  },
  agents: {
    heroSubtitle: {
      singleHost: 'Orvel services running on this device.',
      fleet: 'Registered Orvel services and other agents detected and classified on the network.',
    },
    emptyState: {
      singleHost: 'No unknown services. Every AI tool that has talked to Orvel is registered.',
      fleet: 'No unknown services in this tenant — every fingerprint that has connected is registered.',
    },
  },
  agentEndpoints: {
    heroSubtitle: {
      singleHost: 'AI-API-talking processes observed on this device by the Pellaris daemon.',
      fleet: 'AI-API-talking processes observed on developer laptops by the Pellaris daemon.',
    },
    emptyState: {
      singleHost:
        'No AI tools observed yet. Make sure the Pellaris daemon is running on this device — see install-solo.md.',
      fleet: 'Deploy the Pellaris daemon on a developer laptop and ensure the agent is registered with this tenant.',
    },
    processCount: (processes: number, hosts: number): Copy => {
      const count = plural(processes, 'process', 'processes');
      return { singleHost: count, fleet: `${count} across ${plural(hosts, 'host', 'hosts')}` };
    },
  },
  settings: {
    heroTitle: { singleHost: 'Settings', fleet: 'System Configuration' },
    heroSubtitle: {
      singleHost: 'Notifications, telemetry, and platform info.',
      fleet: 'Platform connectivity, environment settings, and user preferences.',
    },
  },
  audit: {
    heroSubtitle: {
      singleHost: 'Every policy change and approval decision, captured for later review.',
      fleet:
        'Every policy change, approval decision, and tenant-lifecycle action, captured immutably for compliance.',
    },
    exportButton: { singleHost: 'Export audit log', fleet: 'Export tenant data' },
  },
};

/** The text of `copy` that matches the deployment. */
export function pick(copy: Copy, mode: DeploymentMode): string {
  return mode.isSingleHost ? copy.singleHost : copy.fleet;
}
