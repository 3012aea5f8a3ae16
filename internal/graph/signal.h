// The risk signals that the call graph derives for one session and for one
// agent across its sessions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/json.h"

namespace orvel::graph {

struct Signal {
  bool lateral_movement = false;  // the session reached more than one server
  int64_t chain_depth = 0;        // tool calls recorded in the session
  std::vector<std::string> suspicious_paths;
  int64_t unique_server_count = 0;
  double risk_contribution = 0;  // 0 to 1

  void WriteJson(base::JsonWriter& w) const {
    w.BeginObject();
    w.Field("lateral_movement", lateral_movement);
    w.Field("chain_depth", chain_depth);
    w.FieldOmitEmpty("suspicious_paths", suspicious_paths);
    w.Field("unique_server_count", unique_server_count);
    w.Field("risk_contribution", risk_contribution);
    w.EndObject();
  }
  friend bool operator==(const Signal&, const Signal&) = default;
};

struct AgentSignal {
  int64_t total_sessions = 0;
  int64_t total_servers = 0;
  bool repeated_lateral_movement = false;
  int64_t cross_session_chain_depth = 0;
  std::vector<std::string> suspicious_paths;
  double risk_score = 0;  // 0 to 1

  void WriteJson(base::JsonWriter& w) const {
    w.BeginObject();
    w.Field("total_sessions", total_sessions);
    w.Field("total_servers", total_servers);
    w.Field("repeated_lateral_movement", repeated_lateral_movement);
    w.Field("cross_session_chain_depth", cross_session_chain_depth);
    w.FieldOmitEmpty("suspicious_paths", suspicious_paths);
    w.Field("risk_score", risk_score);
    w.EndObject();
  }
  friend bool operator==(const AgentSignal&, const AgentSignal&) = default;
};

}  // namespace orvel::graph
