// The event recorder: the one way MCP calls, detections and audit entries
// are recorded.
//
// Both programs hold this interface and its records, identical in each: the
// daemon records into its SQLite database (sqlite_recorder.h), the agent
// publishes to the daemon over gRPC or writes to PostgreSQL. This header
// needs no database, so the agent links it alone.
//
// A record that lacks what its row needs is skipped without error, as each
// implementation documents; every other failure is returned to the caller,
// which decides whether it matters. Recorders log nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "pkg/types/verdict.h"

namespace orvel::sqlite {
class Tx;
}

namespace orvel::events {

// A JSON object as a map from member names to any JSON values. std::nullopt
// is no map at all, written as JSON null; an empty map is written as {}.
using JsonMap = std::optional<std::map<std::string, base::Json>>;

// Records made for an event a client sent, which it may send again (its
// answer lost, or its call failed after the event was stored), carry the
// event's key (`event_key`, bytes): the same for the event sent again and
// different for any other event. A recorder that keeps keys (the SQLite
// one) stores the key with the row, one row to a key, and a keyed record
// whose key a row holds already is that event stored before: it is
// answered as stored, with that row's identifier, and nothing more is
// written (a call's derived rows neither). Any other record under a taken
// identifier fails as before. A record without a key (an event that nothing
// tells from a new one) is always a new row. Recorders that keep no keys
// ignore it.

// The kind of row a record makes.
enum class RowKind { kCall, kDetection, kAudit };

// One entry of the audit trail.
struct AuditRecord {
  std::string tenant_id;
  std::string actor_id;       // who acted; stored only when it is a UUID
  std::string actor_kind;     // "user", "agent" or "system"; empty means "system"
  std::string action;         // a dotted word, as "event.publish"
  std::string resource_kind;  // kind of the object acted on
  std::string resource_id;    // that object; stored only when it is a UUID
  JsonMap payload;            // details
  std::string ip_address;     // client address, when known
  std::string id;             // the row's identifier; empty: the recorder makes a new UUID
  std::string event_key;      // the event's key (above); empty: none
};

// One MCP call.
struct CallRecord {
  std::string id;  // empty: the recorder makes a new UUID
  std::string session_id;
  std::string tenant_id;
  std::string agent_id;  // the calling agent (not every recorder stores it)
  std::string server_id;
  std::string method;  // "tools/call", "tools/list", ...
  std::string tool_name;
  std::string request_payload;   // raw JSON as received; may be empty
  std::string response_payload;  // raw JSON as received; may be empty
  std::optional<types::Verdict> verdict;
  int64_t duration_ms = 0;
  base::Time called_at;   // the zero time means now
  std::string event_key;  // the event's key (above); empty: none
  // Whether called_at is a time the event's client sent, which it sends
  // again with the event; false when it is the time the event came.
  bool called_at_sent = true;
};

// One detection raised by a verdict.
struct DetectionRecord {
  std::string call_id;
  std::string session_id;
  std::string tenant_id;
  std::string server_id;
  std::optional<types::Verdict> verdict;
  JsonMap evidence;
  base::Time created_at;  // the zero time means now
  // The row's identifier; empty: the recorder makes a new UUID (the
  // PostgreSQL table makes its own whatever it is given).
  std::string id;
  std::string event_key;  // the event's key (above); empty: none
};

// Rows derived from a call (its call-graph nodes and edges) that are stored
// with it, written through the transaction that writes the call's row.
using DerivedRows = std::function<base::Status(sqlite::Tx&)>;

// What a batch does at each of its commits (Recorder::RecordBatch).
struct BatchCommits {
  // Rows derived from the records of the part about to be committed
  // together, written through its transaction after them (only by a
  // recorder that StoresDerivedRows): their failure fails that part.
  DerivedRows before;
  // Told after each commit: what was recorded since the commit before is
  // stored now.
  std::function<void()> after;
};

class Recorder {
 public:
  virtual ~Recorder();

  virtual base::Status RecordAudit(const base::Context& ctx, const AuditRecord& record) = 0;
  // The call's identifier; empty when the record was skipped.
  virtual base::Result<std::string> RecordCall(const base::Context& ctx, const CallRecord& record) = 0;
  // The detection's identifier; empty when the record was skipped.
  virtual base::Result<std::string> RecordDetection(const base::Context& ctx, const DetectionRecord& record) = 0;

  // Records, as one batch, what `fn` writes through the recorder it is
  // given; each of those writes answers on its own, and one that fails
  // leaves the others. The SQLite recorder commits the batch in parts (see
  // sqlite_recorder.h), each as `commits` says; the others write as they go
  // (their batch never fails) and tell `commits.after` once, at the end.
  // The result is the batch's: after a failure (to begin or to commit a
  // part) nothing of that part or of the records after it is kept,
  // whatever the single writes answered; the parts committed before stay.
  virtual base::Status RecordBatch(const base::Context& ctx, const std::function<void(Recorder&)>& fn,
                                   const BatchCommits& commits = {});

  // RecordAudit, answering the identifier of the row that holds the
  // record: its own, or, for a keyed record stored before, that row's
  // (recorder.h: keyed records); empty when the record was skipped. The
  // default answers record.id when RecordAudit succeeds.
  virtual base::Result<std::string> RecordAuditRow(const base::Context& ctx, const AuditRecord& record);

  // The identifier of the row of `kind` made for the event of `key`, empty
  // when there is none (and from a recorder that keeps no keys). It only
  // reads, so it answers beside another program's write lock too, and once
  // the writers are stopped.
  virtual base::Result<std::string> StoredAs(const base::Context& ctx, RowKind kind, const std::string& key);

  // Whether RecordCallWith can store derived rows with a call: only the
  // SQLite recorder can.
  virtual bool StoresDerivedRows() const { return false; }
  // RecordCall, with `derived` written after the call's row in the same
  // transaction (in a batch, in the call's savepoint): the row and the
  // derived rows are stored together or not at all, and a failure of
  // `derived` is the call's error. A call skipped without a row writes no
  // derived rows either. A recorder that cannot store them fails with
  // "events: this recorder stores no derived rows" and records nothing.
  virtual base::Result<std::string> RecordCallWith(const base::Context& ctx, const CallRecord& record,
                                                   const DerivedRows& derived);
};

}  // namespace orvel::events
