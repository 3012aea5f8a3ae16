-- The call graph: nodes and edges.

-- +orvel Up
CREATE TABLE graph_nodes (
    id            TEXT PRIMARY KEY,
    tenant_id     TEXT NOT NULL REFERENCES tenants (id),
    kind          TEXT NOT NULL,
    label         TEXT NOT NULL,
    attrs         TEXT NOT NULL DEFAULT '{}',
    first_seen_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    last_seen_at  TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    call_count    INTEGER NOT NULL DEFAULT 0,
    UNIQUE (tenant_id, kind, label)
);
CREATE INDEX idx_graph_nodes_tenant ON graph_nodes (tenant_id, kind);
CREATE INDEX idx_graph_nodes_last_seen ON graph_nodes (tenant_id, last_seen_at DESC);

CREATE TABLE graph_edges (
    id         TEXT PRIMARY KEY,
    tenant_id  TEXT NOT NULL REFERENCES tenants (id),
    from_id    TEXT NOT NULL REFERENCES graph_nodes (id),
    to_id      TEXT NOT NULL REFERENCES graph_nodes (id),
    kind       TEXT NOT NULL,
    weight     REAL NOT NULL DEFAULT 1.0,
    session_id TEXT REFERENCES sessions (id),
    call_id    TEXT REFERENCES calls (id),
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_graph_edges_tenant ON graph_edges (tenant_id, kind);
CREATE INDEX idx_graph_edges_from ON graph_edges (from_id, created_at DESC);
CREATE INDEX idx_graph_edges_to ON graph_edges (to_id, created_at DESC);
CREATE INDEX idx_graph_edges_session ON graph_edges (session_id);

-- +orvel Down
DROP TABLE graph_edges;
DROP TABLE graph_nodes;
