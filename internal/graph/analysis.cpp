// The scoring rules of the call-graph analysis. The order of operations is
// part of the result: it fixes the last digits of the scores.
#include <string>

#include "internal/graph/graph.h"

namespace orvel::graph {

Signal ScoreSession(int64_t unique_servers, int64_t chain_depth) {
  Signal s;
  s.unique_server_count = unique_servers;
  s.chain_depth = chain_depth;
  double score = 0;
  if (unique_servers > 1) {
    s.lateral_movement = true;
    s.suspicious_paths.push_back("session accessed " + std::to_string(unique_servers) + " distinct servers");
    score = 0.4 + (static_cast<double>(unique_servers) - 2) * 0.1;
  }
  if (chain_depth > 5) {
    s.suspicious_paths.push_back("deep tool call chain (depth=" + std::to_string(chain_depth) + ")");
    score += (static_cast<double>(chain_depth) - 5) * 0.2 / 10;
  }
  s.risk_contribution = score > 1 ? 1 : score;
  return s;
}

AgentSignal ScoreAgent(int64_t total_sessions, int64_t total_servers, int64_t lateral_sessions, int64_t chain_depth) {
  AgentSignal s;
  s.total_sessions = total_sessions;
  s.total_servers = total_servers;
  s.cross_session_chain_depth = chain_depth;
  if (lateral_sessions > 1) {
    s.repeated_lateral_movement = true;
    s.suspicious_paths.push_back("lateral movement observed in " + std::to_string(lateral_sessions) + "/" +
                                 std::to_string(total_sessions) + " sessions");
  }
  if (total_servers > 3) {
    s.suspicious_paths.push_back("agent reached " + std::to_string(total_servers) +
                                 " distinct servers across all sessions");
  }
  if (chain_depth > 20) {
    s.suspicious_paths.push_back("high cumulative tool call depth across sessions (" + std::to_string(chain_depth) +
                                 ")");
  }
  double score = s.repeated_lateral_movement ? 0.4 : 0;
  if (total_servers > 1) score += (static_cast<double>(total_servers) - 1) * 0.1;
  if (chain_depth > 20) score += (static_cast<double>(chain_depth) - 20) * 0.1 / 20;
  s.risk_score = score > 1 ? 1 : score;
  return s;
}

}  // namespace orvel::graph
