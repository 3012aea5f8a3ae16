// REST answers shaped exactly as orvel-desktop writes them, for component
// tests: every member the daemon sends, with plausible values, overridable.
import type { Agent, Approval, AuditEntry, Call, DashboardSummary, Detection, EndpointProcess } from '../api/types';

/** GET /api/v1/dashboard/summary: ten numbers. */
export function summaryAnswer(counts: Partial<DashboardSummary> = {}): DashboardSummary {
  return {
    agents: 0,
    total_agents: 0,
    unhealthy_agents: 0,
    events: 0,
    alerts: 0,
    active_sessions: 0,
    detections_24h: 0,
    pending_approvals: 0,
    server_count: 0,
    recent_incidents: 0,
    ...counts,
  };
}

/** One element of the bare array of GET /api/v1/agents. */
export function agentRow(fields: Partial<Agent> = {}): Agent {
  const id = fields.id ?? '5f0c9a1e-7b2d-4c3a-9e8f-0a1b2c3d4e5f';
  return {
    id,
    tenant_id: '11111111-1111-1111-1111-111111111111',
    name: 'claude-desktop',
    kind: 'agent',
    hostname: 'ws-01',
    version: '1.4.2',
    status: 'online',
    classification: 'shadow_agent',
    last_seen_at: '2026-12-13T10:00:00Z',
    first_seen_at: '2026-12-01T08:00:00Z',
    created_at: '2026-12-01T08:00:00Z',
    blocked_at: null,
    ...fields,
  };
}

/** One element of `detections` of GET /api/v1/detections. */
export function detectionRow(fields: Partial<Detection> = {}): Detection {
  return {
    id: 'd-1',
    tenant_id: '00000000-0000-0000-0000-000000000001',
    session_id: 's-1',
    call_id: 'c-1',
    decision: 'deny',
    severity: 'high',
    risk_score: 0.9,
    evidence: '{"payload":{"method":"tools/call"}}',
    created_at: '2026-12-13T10:00:00Z',
    ...fields,
  };
}

/** GET /api/v1/detections: the rows and their number. */
export function detectionsAnswer(rows: Detection[]) {
  return { detections: rows, total: rows.length };
}

/** One element of the bare array of GET /api/v1/calls. */
export function callRow(fields: Partial<Call> = {}): Call {
  return {
    id: 'c-1',
    session_id: 's-1',
    tenant_id: '00000000-0000-0000-0000-000000000001',
    server_id: 'srv-1',
    method: 'tools/call',
    tool_name: 'read_file',
    duration_ms: 12,
    verdict: { decision: 'allow', severity: 'info', confidence: 0 },
    called_at: '2026-12-13T10:00:00Z',
    ...fields,
  };
}

/** One element of `processes` of GET /api/v1/agents/endpoints. */
export function processRow(fields: Partial<EndpointProcess> = {}): EndpointProcess {
  return {
    id: 'p-1',
    tenant_id: '00000000-0000-0000-0000-000000000001',
    host_id: 'host-aaaaaaaaaaaaaaaa',
    host_name: 'ws-01',
    host_os: 'linux',
    pid: 4242,
    ppid: 1,
    executable: '/usr/local/bin/node',
    cmdline: 'node /opt/mcp/server.js --stdio',
    parent_executable: '/usr/bin/bash',
    detection_signals: [],
    established_endpoints: [],
    classification: 'shadow_agent',
    first_seen_at: '2026-12-13T09:58:00Z',
    last_seen_at: '2026-12-13T10:00:00Z',
    ...fields,
  };
}

/** GET /api/v1/agents/endpoints: the rows and their number. */
export function processesAnswer(rows: EndpointProcess[]) {
  return { processes: rows, total: rows.length };
}

/** One element of `approvals` in GET /api/v1/approvals. */
export function approvalRow(fields: Partial<Approval> = {}): Approval {
  return {
    id: 'ap-1',
    tenant_id: '00000000-0000-0000-0000-000000000001',
    agent_id: '5f0c9a1e-7b2d-4c3a-9e8f-0a1b2c3d4e5f',
    session_id: 'sess-42',
    server_id: 'filesystem',
    tool_name: 'write_file',
    status: 'pending',
    created_at: new Date(Date.now() - 120_000).toISOString(),
    expires_at: new Date(Date.now() + 600_000).toISOString(),
    ...fields,
  };
}

export function approvalsAnswer(rows: Approval[]) {
  return { approvals: rows, total: rows.length };
}

/** One element of `entries` in GET /api/v1/audit. */
export function auditRow(fields: Partial<AuditEntry> = {}): AuditEntry {
  return {
    id: 'au-1',
    tenant_id: '00000000-0000-0000-0000-000000000001',
    actor: 'user:local',
    action: 'approval.decided',
    resource_type: 'approval',
    resource_id: '7c1d2e3f-0000-4000-8000-000000000001',
    created_at: '2026-12-13T10:00:00Z',
    ...fields,
  };
}

export function auditAnswer(rows: AuditEntry[]) {
  return { entries: rows, total: rows.length };
}
