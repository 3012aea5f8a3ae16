// The tool-change signal: what changed in an MCP server's tool list, as a
// decision request carries it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/json.h"

namespace orvel::diff {

struct Signal {
  bool has_changes = false;
  int64_t new_tool_count = 0;
  int64_t removed_tool_count = 0;
  int64_t modified_tool_count = 0;
  int64_t widened_schemas = 0;
  std::vector<std::string> suspicious_changes;
  double risk_contribution = 0;  // 0 to 1
  bool is_first_seen = false;    // the server is seen for the first time
  std::string tool_is_new;       // name of a tool new on this server, or empty

  void WriteJson(base::JsonWriter& w) const {
    w.BeginObject();
    w.Field("has_changes", has_changes);
    w.Field("new_tool_count", new_tool_count);
    w.Field("removed_tool_count", removed_tool_count);
    w.Field("modified_tool_count", modified_tool_count);
    w.Field("widened_schemas", widened_schemas);
    w.FieldOmitEmpty("suspicious_changes", suspicious_changes);
    w.Field("risk_contribution", risk_contribution);
    w.Field("is_first_seen", is_first_seen);
    w.FieldOmitEmpty("tool_is_new", tool_is_new);
    w.EndObject();
  }
  friend bool operator==(const Signal&, const Signal&) = default;
};

}  // namespace orvel::diff
