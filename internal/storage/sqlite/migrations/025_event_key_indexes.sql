-- The row made for an event, found by the event's key: an event sent again
-- is found stored whatever its row's identifier, which is a fresh random
-- UUID for a row the event names none for (or one an older daemon made
-- from the key). Unique, so that an event sent again while its first send
-- is still being written is refused by the index and then found, rather
-- than stored twice. Rows without a key (made before keys were kept, or for
-- an event that cannot be told from a new one) are not in it.
--
-- Rows of one key are one event's: a file in which a tool outside the
-- daemon gave several rows the same key keeps every row, the first of
-- them keeping the key.

-- +orvel Up
UPDATE calls SET event_key = NULL WHERE event_key IS NOT NULL
  AND rowid NOT IN (SELECT min(rowid) FROM calls WHERE event_key IS NOT NULL GROUP BY event_key);
UPDATE detections SET event_key = NULL WHERE event_key IS NOT NULL
  AND rowid NOT IN (SELECT min(rowid) FROM detections WHERE event_key IS NOT NULL GROUP BY event_key);
UPDATE audit_events SET event_key = NULL WHERE event_key IS NOT NULL
  AND rowid NOT IN (SELECT min(rowid) FROM audit_events WHERE event_key IS NOT NULL GROUP BY event_key);
CREATE UNIQUE INDEX idx_calls_event_key ON calls (event_key) WHERE event_key IS NOT NULL;
CREATE UNIQUE INDEX idx_detections_event_key ON detections (event_key) WHERE event_key IS NOT NULL;
CREATE UNIQUE INDEX idx_audit_event_key ON audit_events (event_key) WHERE event_key IS NOT NULL;

-- +orvel Down
DROP INDEX idx_audit_event_key;
DROP INDEX idx_detections_event_key;
DROP INDEX idx_calls_event_key;
