-- The full calls table in place of the short form, and detections.

-- +orvel Up
DROP TABLE IF EXISTS calls;

CREATE TABLE calls (
    id               TEXT PRIMARY KEY,
    session_id       TEXT NOT NULL REFERENCES sessions (id),
    tenant_id        TEXT NOT NULL REFERENCES tenants (id),
    server_id        TEXT REFERENCES mcp_servers (id),
    method           TEXT NOT NULL,
    tool_name        TEXT,
    request_payload  TEXT,
    response_payload TEXT,
    verdict          TEXT,
    duration_ms      INTEGER,
    called_at        TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_calls_session ON calls (session_id, called_at DESC);
CREATE INDEX idx_calls_tenant ON calls (tenant_id, called_at DESC);
CREATE INDEX idx_calls_server ON calls (server_id, called_at DESC);
CREATE INDEX idx_calls_tool ON calls (tenant_id, tool_name, called_at DESC) WHERE tool_name IS NOT NULL;

CREATE TABLE detections (
    id              TEXT PRIMARY KEY,
    call_id         TEXT REFERENCES calls (id),
    session_id      TEXT REFERENCES sessions (id),
    tenant_id       TEXT NOT NULL REFERENCES tenants (id),
    server_id       TEXT REFERENCES mcp_servers (id),
    rule_ids        TEXT NOT NULL DEFAULT '[]',
    semantic_labels TEXT NOT NULL DEFAULT '[]',
    risk_score      REAL NOT NULL DEFAULT 0.0,
    severity        TEXT NOT NULL DEFAULT 'info',
    decision        TEXT NOT NULL DEFAULT 'monitor_only',
    evidence        TEXT NOT NULL DEFAULT '{}',
    created_at      TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_detections_tenant ON detections (tenant_id, severity, created_at DESC);
CREATE INDEX idx_detections_session ON detections (session_id, created_at DESC);
CREATE INDEX idx_detections_call ON detections (call_id);
CREATE INDEX idx_detections_severity ON detections (tenant_id, severity);

-- +orvel Down
DROP TABLE detections;
DROP TABLE calls;
