-- Policies and their rules.

-- +orvel Up
CREATE TABLE policies (
    id               TEXT PRIMARY KEY,
    tenant_id        TEXT NOT NULL REFERENCES tenants (id),
    name             TEXT NOT NULL,
    description      TEXT,
    is_active        INTEGER NOT NULL DEFAULT 1,
    is_dry_run       INTEGER NOT NULL DEFAULT 0,
    priority         INTEGER NOT NULL DEFAULT 100,
    default_decision TEXT NOT NULL DEFAULT 'allow',
    settings         TEXT NOT NULL DEFAULT '{}',
    created_at       TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at       TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (tenant_id, name)
);
CREATE INDEX idx_policies_tenant ON policies (tenant_id);
CREATE INDEX idx_policies_active ON policies (tenant_id, is_active, priority);

CREATE TABLE rules (
    id          TEXT PRIMARY KEY,
    tenant_id   TEXT NOT NULL REFERENCES tenants (id),
    policy_id   TEXT REFERENCES policies (id),
    name        TEXT NOT NULL,
    description TEXT,
    enabled     INTEGER NOT NULL DEFAULT 1,
    priority    INTEGER NOT NULL DEFAULT 100,
    scope       TEXT NOT NULL DEFAULT '{}',
    conditions  TEXT NOT NULL DEFAULT '[]',
    any_of      TEXT,
    action      TEXT NOT NULL DEFAULT '{}',
    severity    TEXT NOT NULL DEFAULT 'medium',
    tags        TEXT NOT NULL DEFAULT '[]',
    source      TEXT NOT NULL DEFAULT 'db',
    created_at  TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at  TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_rules_tenant ON rules (tenant_id, enabled, priority);
CREATE INDEX idx_rules_policy ON rules (policy_id) WHERE policy_id IS NOT NULL;

-- +orvel Down
DROP TABLE rules;
DROP TABLE policies;
