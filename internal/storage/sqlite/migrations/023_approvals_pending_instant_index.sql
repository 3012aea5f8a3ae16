-- The pending requests of a tenant whose expiry is still ahead, counted from
-- the index alone: a submission checks the tenant's bound by that count and
-- the dashboard shows it. expires_at comes after raw_payload in a row, so
-- reading it from the table walks each request's payload; with
-- julianday(expires_at) in the index (SQLite's own function, as in 022) the
-- count reads no row. It takes the place of (tenant_id, status), which its
-- first two columns serve as well.

-- +orvel Up
DROP INDEX IF EXISTS idx_approvals_tenant;
CREATE INDEX idx_approvals_tenant_pending_instant ON approvals (tenant_id, status, julianday(expires_at));

-- +orvel Down
DROP INDEX idx_approvals_tenant_pending_instant;
CREATE INDEX idx_approvals_tenant ON approvals (tenant_id, status);
