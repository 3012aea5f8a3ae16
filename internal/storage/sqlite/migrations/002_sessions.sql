-- The full sessions table in place of the short form.

-- +orvel Up
DROP TABLE IF EXISTS sessions;

CREATE TABLE sessions (
    id                TEXT PRIMARY KEY,
    tenant_id         TEXT NOT NULL REFERENCES tenants (id),
    agent_id          TEXT NOT NULL REFERENCES agents (id),
    mcp_server_id     TEXT,
    external_id       TEXT NOT NULL,
    protocol_version  TEXT NOT NULL DEFAULT '2025-11-25',
    client_name       TEXT,
    client_version    TEXT,
    server_name       TEXT,
    server_version    TEXT,
    transport         TEXT NOT NULL DEFAULT 'http',
    state             TEXT NOT NULL DEFAULT 'initializing',
    quarantine_reason TEXT,
    quarantined_at    TEXT,
    started_at        TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    ended_at          TEXT,
    metadata          TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX idx_sessions_tenant ON sessions (tenant_id);
CREATE INDEX idx_sessions_agent ON sessions (agent_id);
CREATE INDEX idx_sessions_external ON sessions (external_id);
CREATE INDEX idx_sessions_state ON sessions (state);
CREATE INDEX idx_sessions_started ON sessions (started_at DESC);
CREATE INDEX idx_sessions_server ON sessions (mcp_server_id) WHERE mcp_server_id IS NOT NULL;

-- +orvel Down
DROP TABLE sessions;
