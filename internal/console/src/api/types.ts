// Answers of the REST API as the console reads them. Every list may arrive as
// null or be missing; the query catalogue turns those into empty lists.

export interface DashboardSummary {
  agents: number;
  total_agents: number;
  unhealthy_agents: number;
  events: number;
  alerts: number;
  active_sessions?: number;
  detections_24h?: number;
  pending_approvals?: number;
  server_count?: number;
  recent_incidents?: number;
}

export interface Agent {
  id: string;
  tenant_id: string;
  name: string;
  kind: string;
  hostname: string;
  version: string;
  status: string;
  classification: string;
  last_seen_at: string | null;
  first_seen_at: string;
  created_at: string;
  blocked_at: string | null;
}

export interface EstablishedEndpoint {
  remote_host: string;
  remote_port: number;
  protocol: string;
}

export interface EndpointProcess {
  id: string;
  tenant_id: string;
  host_id: string;
  host_name: string;
  host_os: string;
  pid: number;
  ppid: number;
  executable: string;
  cmdline: string;
  parent_executable: string;
  detection_signals: string[];
  established_endpoints: EstablishedEndpoint[];
  classification: string;
  first_seen_at: string;
  last_seen_at: string;
}

export interface Detection {
  id: string;
  tenant_id: string;
  session_id: string;
  call_id: string;
  decision: string;
  severity: string;
  risk_score: number;
  evidence: unknown;
  created_at: string;
}

export interface Call {
  id: string;
  session_id: string;
  tenant_id: string;
  server_id: string;
  method: string;
  tool_name: string;
  duration_ms: number;
  verdict: { decision?: string; [key: string]: unknown } | null;
  called_at: string;
}

export interface Approval {
  id: string;
  tenant_id: string;
  agent_id: string;
  session_id: string;
  server_id: string;
  tool_name: string;
  status: string;
  created_at: string;
  expires_at: string;
}

export type Rule = Record<string, unknown>;

export interface AuditEntry {
  id: string;
  tenant_id: string;
  actor: string;
  action: string;
  resource_type: string;
  resource_id: string;
  created_at: string;
}

export interface AuditPage {
  entries: AuditEntry[];
  total: number;
}

export interface TenantUsage {
  tenant_id: string;
  plan: string;
  usage: { daily: number; monthly: number; reset_daily: string; reset_monthly: string };
  limit: { daily: number; monthly: number };
}

export interface Flag {
  enabled: boolean;
}
