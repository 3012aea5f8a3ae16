-- Approval requests.

-- +orvel Up
CREATE TABLE approvals (
    id                 TEXT PRIMARY KEY,
    tenant_id          TEXT NOT NULL REFERENCES tenants (id),
    session_id         TEXT REFERENCES sessions (id),
    call_id            TEXT REFERENCES calls (id),
    server_id          TEXT REFERENCES mcp_servers (id),
    agent_id           TEXT REFERENCES agents (id),
    tool_name          TEXT,
    raw_payload        BLOB,
    verdict            TEXT NOT NULL DEFAULT '{}',
    status             TEXT NOT NULL DEFAULT 'pending',
    expires_at         TEXT NOT NULL,
    decided_by         TEXT REFERENCES users (id),
    decided_at         TEXT,
    notes              TEXT,
    decided_by_subject TEXT,
    created_at         TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_approvals_tenant ON approvals (tenant_id, status);
CREATE INDEX idx_approvals_expires ON approvals (expires_at) WHERE status = 'pending';
CREATE INDEX idx_approvals_session ON approvals (session_id);

-- +orvel Down
DROP TABLE approvals;
