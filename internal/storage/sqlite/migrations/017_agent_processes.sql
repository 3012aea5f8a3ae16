-- AI-tool processes reported by endpoint agents, one row per process
-- incarnation.

-- +orvel Up
CREATE TABLE agent_processes (
    id                    TEXT PRIMARY KEY,
    tenant_id             TEXT NOT NULL REFERENCES tenants (id) ON DELETE CASCADE,
    host_id               TEXT NOT NULL,
    host_name             TEXT NOT NULL,
    host_os               TEXT NOT NULL CHECK (host_os IN ('linux', 'darwin')),
    pid                   INTEGER NOT NULL,
    ppid                  INTEGER NOT NULL DEFAULT 0,
    executable            TEXT NOT NULL,
    cmdline               TEXT NOT NULL,
    parent_executable     TEXT NOT NULL DEFAULT '',
    detection_signals     TEXT NOT NULL DEFAULT '[]',
    established_endpoints TEXT NOT NULL DEFAULT '[]',
    classification        TEXT NOT NULL DEFAULT 'shadow_agent'
                          CHECK (classification IN ('enterprise_managed', 'shadow_agent', 'suspicious', 'malicious')),
    first_seen_at         TEXT NOT NULL,
    last_seen_at          TEXT NOT NULL,
    UNIQUE (tenant_id, host_id, pid, first_seen_at)
);
CREATE INDEX idx_agent_processes_tenant_last_seen ON agent_processes (tenant_id, last_seen_at DESC);
CREATE INDEX idx_agent_processes_host ON agent_processes (tenant_id, host_id);

-- +orvel Down
DROP TABLE agent_processes;
