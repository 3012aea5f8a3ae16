-- The server database: the daemon's tables in PostgreSQL's types (UUID
-- identifiers, JSONB documents, native times, text arrays, booleans) with
-- the tables only a server database holds (incidents, tool snapshots,
-- tools). Every tenant-owned row references its tenant.

CREATE TABLE tenants (
    id         uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    name       text NOT NULL,
    slug       text NOT NULL UNIQUE,
    plan       text NOT NULL DEFAULT 'free',
    settings   jsonb NOT NULL DEFAULT '{}',
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    deleted_at timestamptz
);

CREATE TABLE users (
    id            uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id     uuid NOT NULL REFERENCES tenants (id),
    email         text NOT NULL,
    name          text,
    role          text NOT NULL DEFAULT 'viewer',
    external_id   text,
    last_login_at timestamptz,
    created_at    timestamptz NOT NULL DEFAULT now(),
    updated_at    timestamptz NOT NULL DEFAULT now(),
    UNIQUE (tenant_id, email)
);
CREATE INDEX idx_users_external_id ON users (tenant_id, external_id, created_at) WHERE external_id IS NOT NULL;

-- Registered agents. A registration is an insert or an update of the
-- agent with the same tenant, name and kind; the collector tombstones
-- agents that stopped reporting.
CREATE TABLE agents (
    id             uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id      uuid NOT NULL REFERENCES tenants (id),
    name           text NOT NULL,
    kind           text NOT NULL,
    hostname       text,
    ip_address     inet,
    version        text,
    status         text NOT NULL DEFAULT 'offline',
    classification text NOT NULL DEFAULT 'shadow_agent'
        CHECK (classification IN ('enterprise_managed', 'shadow_agent', 'suspicious', 'malicious')),
    metadata       jsonb NOT NULL DEFAULT '{}',
    first_seen_at  timestamptz NOT NULL DEFAULT now(),
    last_seen_at   timestamptz,
    blocked_at     timestamptz,
    tombstoned_at  timestamptz,
    created_at     timestamptz NOT NULL DEFAULT now(),
    updated_at     timestamptz NOT NULL DEFAULT now(),
    UNIQUE (tenant_id, name, kind)
);
CREATE INDEX idx_agents_live ON agents (tenant_id, first_seen_at DESC) WHERE tombstoned_at IS NULL;

CREATE TABLE mcp_servers (
    id            uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id     uuid NOT NULL REFERENCES tenants (id),
    name          text NOT NULL,
    url           text,
    transport     text NOT NULL DEFAULT 'http',
    trust_score   double precision NOT NULL DEFAULT 0.5,
    status        text NOT NULL DEFAULT 'active',
    metadata      jsonb NOT NULL DEFAULT '{}',
    first_seen_at timestamptz NOT NULL DEFAULT now(),
    last_seen_at  timestamptz NOT NULL DEFAULT now(),
    created_at    timestamptz NOT NULL DEFAULT now(),
    updated_at    timestamptz NOT NULL DEFAULT now(),
    UNIQUE (tenant_id, name)
);
CREATE INDEX idx_mcp_servers_seen ON mcp_servers (tenant_id, last_seen_at DESC);
CREATE INDEX idx_mcp_servers_trust ON mcp_servers (tenant_id, trust_score);

CREATE TABLE sessions (
    id                uuid PRIMARY KEY,
    tenant_id         uuid NOT NULL REFERENCES tenants (id),
    agent_id          uuid NOT NULL REFERENCES agents (id),
    mcp_server_id     uuid REFERENCES mcp_servers (id),
    external_id       text NOT NULL,
    protocol_version  text NOT NULL DEFAULT '2025-11-25',
    client_name       text,
    client_version    text,
    server_name       text,
    server_version    text,
    transport         text NOT NULL DEFAULT 'http',
    state             text NOT NULL DEFAULT 'initializing',
    quarantine_reason text,
    quarantined_at    timestamptz,
    started_at        timestamptz NOT NULL DEFAULT now(),
    ended_at          timestamptz,
    metadata          jsonb NOT NULL DEFAULT '{}'
);
CREATE INDEX idx_sessions_tenant ON sessions (tenant_id, started_at DESC);
CREATE INDEX idx_sessions_external ON sessions (external_id, started_at DESC);

CREATE TABLE calls (
    id               uuid PRIMARY KEY,
    session_id       uuid NOT NULL REFERENCES sessions (id),
    tenant_id        uuid NOT NULL REFERENCES tenants (id),
    server_id        uuid REFERENCES mcp_servers (id),
    method           text NOT NULL,
    tool_name        text,
    request_payload  jsonb,
    response_payload jsonb,
    verdict          jsonb,
    duration_ms      integer,
    called_at        timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX idx_calls_tenant ON calls (tenant_id, called_at DESC);
CREATE INDEX idx_calls_called ON calls (called_at DESC);
CREATE INDEX idx_calls_session ON calls (session_id, called_at DESC);

CREATE TABLE detections (
    id              uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    call_id         uuid REFERENCES calls (id),
    session_id      uuid REFERENCES sessions (id),
    tenant_id       uuid NOT NULL REFERENCES tenants (id),
    server_id       uuid REFERENCES mcp_servers (id),
    rule_ids        text[] NOT NULL DEFAULT '{}',
    semantic_labels text[] NOT NULL DEFAULT '{}',
    risk_score      double precision NOT NULL DEFAULT 0,
    severity        text NOT NULL DEFAULT 'info',
    decision        text NOT NULL DEFAULT 'monitor_only',
    evidence        jsonb NOT NULL DEFAULT '{}',
    created_at      timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX idx_detections_tenant ON detections (tenant_id, created_at DESC);
CREATE INDEX idx_detections_created ON detections (created_at DESC);
CREATE INDEX idx_detections_call ON detections (call_id);

CREATE TABLE policies (
    id               uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id        uuid NOT NULL REFERENCES tenants (id),
    name             text NOT NULL,
    description      text,
    is_active        boolean NOT NULL DEFAULT true,
    is_dry_run       boolean NOT NULL DEFAULT false,
    priority         integer NOT NULL DEFAULT 100,
    default_decision text NOT NULL DEFAULT 'allow',
    settings         jsonb NOT NULL DEFAULT '{}',
    created_at       timestamptz NOT NULL DEFAULT now(),
    updated_at       timestamptz NOT NULL DEFAULT now(),
    UNIQUE (tenant_id, name)
);
CREATE INDEX idx_policies_tenant ON policies (tenant_id, priority, created_at);

-- Rules written through the API; a deleted policy leaves its rules without
-- one.
CREATE TABLE rules (
    id          uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id   uuid NOT NULL REFERENCES tenants (id),
    policy_id   uuid REFERENCES policies (id) ON DELETE SET NULL,
    name        text NOT NULL,
    description text,
    enabled     boolean NOT NULL DEFAULT true,
    priority    integer NOT NULL DEFAULT 100,
    scope       jsonb DEFAULT '{}',
    conditions  jsonb DEFAULT '[]',
    any_of      jsonb,
    action      jsonb DEFAULT '{}',
    severity    text NOT NULL DEFAULT 'medium',
    tags        text[] NOT NULL DEFAULT '{}',
    source      text NOT NULL DEFAULT 'db',
    created_at  timestamptz NOT NULL DEFAULT now(),
    updated_at  timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX idx_rules_enabled ON rules (priority, created_at) WHERE enabled;
CREATE INDEX idx_rules_tenant ON rules (tenant_id, priority);
CREATE INDEX idx_rules_policy ON rules (policy_id) WHERE policy_id IS NOT NULL;

CREATE TABLE incidents (
    id            uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id     uuid NOT NULL REFERENCES tenants (id),
    title         text NOT NULL,
    summary       text,
    description   text,
    notes         text,
    details       jsonb NOT NULL DEFAULT '{}',
    severity      text NOT NULL DEFAULT 'medium',
    status        text NOT NULL DEFAULT 'open',
    session_ids   uuid[] NOT NULL DEFAULT '{}',
    detection_ids uuid[] NOT NULL DEFAULT '{}',
    server_ids    uuid[] NOT NULL DEFAULT '{}',
    created_at    timestamptz NOT NULL DEFAULT now(),
    updated_at    timestamptz NOT NULL DEFAULT now(),
    resolved_at   timestamptz
);
CREATE INDEX idx_incidents_tenant ON incidents (tenant_id, created_at DESC);

-- decided_by holds the deciding user's identifier, or the subject itself
-- where no user table is consulted; so it has no reference.
CREATE TABLE approvals (
    id                 uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id          uuid NOT NULL REFERENCES tenants (id),
    session_id         uuid REFERENCES sessions (id),
    call_id            uuid REFERENCES calls (id),
    server_id          uuid REFERENCES mcp_servers (id),
    agent_id           uuid REFERENCES agents (id),
    tool_name          text,
    raw_payload        bytea,
    verdict            jsonb NOT NULL DEFAULT '{}',
    status             text NOT NULL DEFAULT 'pending',
    expires_at         timestamptz NOT NULL,
    decided_by         text,
    decided_at         timestamptz,
    notes              text,
    decided_by_subject text,
    created_at         timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX idx_approvals_tenant ON approvals (tenant_id, status, created_at);

CREATE TABLE graph_nodes (
    id            uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id     uuid NOT NULL REFERENCES tenants (id),
    kind          text NOT NULL,
    label         text NOT NULL,
    metadata      jsonb NOT NULL DEFAULT '{}',
    first_seen_at timestamptz NOT NULL DEFAULT now(),
    last_seen_at  timestamptz NOT NULL DEFAULT now(),
    call_count    bigint NOT NULL DEFAULT 0,
    UNIQUE (tenant_id, kind, label)
);

CREATE TABLE graph_edges (
    id         uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id  uuid NOT NULL REFERENCES tenants (id),
    from_id    uuid NOT NULL REFERENCES graph_nodes (id),
    to_id      uuid NOT NULL REFERENCES graph_nodes (id),
    kind       text NOT NULL,
    weight     double precision NOT NULL DEFAULT 1,
    session_id uuid REFERENCES sessions (id),
    call_id    uuid REFERENCES calls (id),
    created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX idx_graph_edges_tenant ON graph_edges (tenant_id, kind);

CREATE TABLE audit_events (
    id            uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id     uuid NOT NULL REFERENCES tenants (id),
    actor_id      uuid,
    actor_kind    text NOT NULL DEFAULT 'system',
    action        text NOT NULL,
    resource_kind text,
    resource_id   uuid,
    payload       jsonb NOT NULL DEFAULT '{}',
    ip_address    inet,
    created_at    timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX idx_audit_tenant ON audit_events (tenant_id, created_at DESC);
CREATE INDEX idx_audit_created ON audit_events (created_at DESC);

-- Snapshots of a server's tool list as reported; the checksum is the
-- SHA-256 of the list as sent.
CREATE TABLE tool_snapshots (
    id          uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    server_id   uuid NOT NULL REFERENCES mcp_servers (id),
    tenant_id   uuid NOT NULL REFERENCES tenants (id),
    captured_at timestamptz NOT NULL DEFAULT now(),
    checksum    text NOT NULL CHECK (checksum ~ '^[0-9a-f]{64}$'),
    payload     jsonb NOT NULL DEFAULT '[]'
);
CREATE INDEX idx_tool_snapshots_server ON tool_snapshots (server_id, captured_at DESC);
CREATE INDEX idx_tool_snapshots_tenant ON tool_snapshots (tenant_id, server_id, captured_at DESC);

CREATE TABLE tools (
    id             uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    server_id      uuid NOT NULL REFERENCES mcp_servers (id),
    tenant_id      uuid NOT NULL REFERENCES tenants (id),
    name           text NOT NULL,
    description    text,
    input_schema   jsonb,
    is_destructive boolean NOT NULL DEFAULT false,
    is_read_only   boolean NOT NULL DEFAULT false,
    created_at     timestamptz NOT NULL DEFAULT now(),
    updated_at     timestamptz NOT NULL DEFAULT now(),
    UNIQUE (server_id, name)
);
