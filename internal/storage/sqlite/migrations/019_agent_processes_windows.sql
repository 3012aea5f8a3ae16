-- Admits Windows hosts: agent_processes rebuilt with the wider host_os check,
-- every other column, key, default, check and cascade kept. Rolling back
-- drops the Windows rows.

-- +orvel Up
CREATE TABLE agent_processes_new (
    id                    TEXT PRIMARY KEY,
    tenant_id             TEXT NOT NULL REFERENCES tenants (id) ON DELETE CASCADE,
    host_id               TEXT NOT NULL,
    host_name             TEXT NOT NULL,
    host_os               TEXT NOT NULL CHECK (host_os IN ('linux', 'darwin', 'windows')),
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
INSERT INTO agent_processes_new (
    id, tenant_id, host_id, host_name, host_os, pid, ppid, executable, cmdline, parent_executable,
    detection_signals, established_endpoints, classification, first_seen_at, last_seen_at)
SELECT
    id, tenant_id, host_id, host_name, host_os, pid, ppid, executable, cmdline, parent_executable,
    detection_signals, established_endpoints, classification, first_seen_at, last_seen_at
FROM agent_processes;
DROP INDEX idx_agent_processes_tenant_last_seen;
DROP INDEX idx_agent_processes_host;
DROP TABLE agent_processes;
ALTER TABLE agent_processes_new RENAME TO agent_processes;
CREATE INDEX idx_agent_processes_tenant_last_seen ON agent_processes (tenant_id, last_seen_at DESC);
CREATE INDEX idx_agent_processes_host ON agent_processes (tenant_id, host_id);

-- +orvel Down
CREATE TABLE agent_processes_new (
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
INSERT INTO agent_processes_new (
    id, tenant_id, host_id, host_name, host_os, pid, ppid, executable, cmdline, parent_executable,
    detection_signals, established_endpoints, classification, first_seen_at, last_seen_at)
SELECT
    id, tenant_id, host_id, host_name, host_os, pid, ppid, executable, cmdline, parent_executable,
    detection_signals, established_endpoints, classification, first_seen_at, last_seen_at
FROM agent_processes
WHERE host_os IN ('linux', 'darwin');
DROP INDEX idx_agent_processes_tenant_last_seen;
DROP INDEX idx_agent_processes_host;
DROP TABLE agent_processes;
ALTER TABLE agent_processes_new RENAME TO agent_processes;
CREATE INDEX idx_agent_processes_tenant_last_seen ON agent_processes (tenant_id, last_seen_at DESC);
CREATE INDEX idx_agent_processes_host ON agent_processes (tenant_id, host_id);
