-- The audit trail; the application only ever adds rows.

-- +orvel Up
CREATE TABLE audit_events (
    id            TEXT PRIMARY KEY,
    tenant_id     TEXT NOT NULL REFERENCES tenants (id),
    actor_id      TEXT,
    actor_kind    TEXT NOT NULL DEFAULT 'system',
    action        TEXT NOT NULL,
    resource_kind TEXT,
    resource_id   TEXT,
    payload       TEXT NOT NULL DEFAULT '{}',
    ip_address    TEXT,
    created_at    TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_audit_tenant ON audit_events (tenant_id, created_at DESC);
CREATE INDEX idx_audit_actor ON audit_events (actor_id, created_at DESC) WHERE actor_id IS NOT NULL;
CREATE INDEX idx_audit_resource ON audit_events (resource_kind, resource_id) WHERE resource_id IS NOT NULL;
CREATE INDEX idx_audit_action ON audit_events (action, created_at DESC);

-- +orvel Down
DROP TABLE audit_events;
