-- decided_by holds the deciding reviewer as free text (as "local"), which no
-- users row holds: approvals rebuilt without that reference, every other
-- column, key, default and reference kept. The reference is not restored on
-- rollback.

-- +orvel Up
CREATE TABLE approvals_new (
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
    decided_by         TEXT,
    decided_at         TEXT,
    notes              TEXT,
    decided_by_subject TEXT,
    created_at         TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
INSERT INTO approvals_new (
    id, tenant_id, session_id, call_id, server_id, agent_id, tool_name, raw_payload, verdict, status,
    expires_at, decided_by, decided_at, notes, decided_by_subject, created_at)
SELECT
    id, tenant_id, session_id, call_id, server_id, agent_id, tool_name, raw_payload, verdict, status,
    expires_at, decided_by, decided_at, notes, decided_by_subject, created_at
FROM approvals;
DROP INDEX idx_approvals_tenant;
DROP INDEX idx_approvals_expires;
DROP INDEX idx_approvals_session;
DROP TABLE approvals;
ALTER TABLE approvals_new RENAME TO approvals;
CREATE INDEX idx_approvals_tenant ON approvals (tenant_id, status);
CREATE INDEX idx_approvals_expires ON approvals (expires_at) WHERE status = 'pending';
CREATE INDEX idx_approvals_session ON approvals (session_id);

-- +orvel Down
SELECT 1;
