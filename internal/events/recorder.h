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
#include <map>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "pkg/types/verdict.h"

namespace orvel::events {

// A JSON object as a map from member names to any JSON values. std::nullopt
// is no map at all, written as JSON null; an empty map is written as {}.
using JsonMap = std::optional<std::map<std::string, base::Json>>;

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
  base::Time called_at;  // the zero time means now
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
};

class Recorder {
 public:
  virtual ~Recorder();

  virtual base::Status RecordAudit(const base::Context& ctx, const AuditRecord& record) = 0;
  // The call's identifier; empty when the record was skipped.
  virtual base::Result<std::string> RecordCall(const base::Context& ctx, const CallRecord& record) = 0;
  // The detection's identifier; empty when the record was skipped.
  virtual base::Result<std::string> RecordDetection(const base::Context& ctx, const DetectionRecord& record) = 0;
};

}  // namespace orvel::events
