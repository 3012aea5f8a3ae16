-- Indexes on the time keys (time_key, see timekey.h) by which the lists read
-- the newest calls first and the dashboard counts the detections of the last
-- day, so that neither walks the whole table.

-- +orvel Up
CREATE INDEX idx_calls_called_key ON calls (time_key(called_at));
CREATE INDEX idx_calls_tenant_called_key ON calls (tenant_id, time_key(called_at));
CREATE INDEX idx_detections_created_key ON detections (time_key(created_at));
CREATE INDEX idx_detections_severity_created_key ON detections (severity, time_key(created_at));

-- +orvel Down
DROP INDEX idx_detections_severity_created_key;
DROP INDEX idx_detections_created_key;
DROP INDEX idx_calls_tenant_called_key;
DROP INDEX idx_calls_called_key;
