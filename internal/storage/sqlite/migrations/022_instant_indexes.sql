-- The indexes on times read as instants hold SQLite's own julianday()
-- instead of this program's time_key(), so that every SQLite tool can check,
-- write, vacuum, dump and restore the file. julianday() reads each stored
-- time form (RFC 3339 with or without fraction or offset, and SQLite's
-- "YYYY-MM-DD HH:MM:SS") to the millisecond; the queries break ties by
-- rowid. Each list and count by time has an index that serves its filter:
-- every tenant or one, and for the dashboard's alerts the severity as well.
-- The tenant and severity index carries created_at as well, so that it
-- covers the alerts count: otherwise the planner prefers the plain (tenant_id,
-- severity) index and computes julianday() for every such row of the
-- tenant. The old indexes may be missing (a dump restored by another tool
-- leaves them out), hence IF EXISTS.

-- +orvel Up
DROP INDEX IF EXISTS idx_calls_called_key;
DROP INDEX IF EXISTS idx_calls_tenant_called_key;
DROP INDEX IF EXISTS idx_detections_created_key;
DROP INDEX IF EXISTS idx_detections_severity_created_key;
CREATE INDEX idx_calls_called_instant ON calls (julianday(called_at));
CREATE INDEX idx_calls_tenant_called_instant ON calls (tenant_id, julianday(called_at));
CREATE INDEX idx_detections_created_instant ON detections (julianday(created_at));
CREATE INDEX idx_detections_severity_created_instant ON detections (severity, julianday(created_at));
CREATE INDEX idx_detections_tenant_created_instant ON detections (tenant_id, julianday(created_at));
CREATE INDEX idx_detections_tenant_severity_created_instant
    ON detections (tenant_id, severity, julianday(created_at), created_at);
CREATE INDEX idx_audit_created_instant ON audit_events (julianday(created_at));
CREATE INDEX idx_audit_tenant_created_instant ON audit_events (tenant_id, julianday(created_at));

-- +orvel Down
DROP INDEX idx_audit_tenant_created_instant;
DROP INDEX idx_audit_created_instant;
DROP INDEX idx_detections_tenant_severity_created_instant;
DROP INDEX idx_detections_tenant_created_instant;
DROP INDEX idx_detections_severity_created_instant;
DROP INDEX idx_detections_created_instant;
DROP INDEX idx_calls_tenant_called_instant;
DROP INDEX idx_calls_called_instant;
CREATE INDEX idx_calls_called_key ON calls (time_key(called_at));
CREATE INDEX idx_calls_tenant_called_key ON calls (tenant_id, time_key(called_at));
CREATE INDEX idx_detections_created_key ON detections (time_key(created_at));
CREATE INDEX idx_detections_severity_created_key ON detections (severity, time_key(created_at));
