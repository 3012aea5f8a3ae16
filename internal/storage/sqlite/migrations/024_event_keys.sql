-- The key of the event a row was made for: a SHA-256 digest of the event as
-- its client sent it (the gRPC event service's EventKey), so that the event
-- sent again is found stored, under the same row identifier, and is not
-- stored twice. NULL in rows made before, and in rows the daemon makes
-- itself. A plain column, checked with plain comparisons: any SQLite tool
-- reads, dumps and restores it.

-- +orvel Up
ALTER TABLE calls ADD COLUMN event_key BLOB;
ALTER TABLE detections ADD COLUMN event_key BLOB;
ALTER TABLE audit_events ADD COLUMN event_key BLOB;

-- +orvel Down
ALTER TABLE audit_events DROP COLUMN event_key;
ALTER TABLE detections DROP COLUMN event_key;
ALTER TABLE calls DROP COLUMN event_key;
