// The behavioural baseline: per agent, which destinations, ports and
// executables are normal and how fast the agent connects and starts
// processes; each later event is judged against it.
//
//   sensor::Baseline baseline({.learning_window = 600s}, clock, logger);
//   std::vector<sensor::Anomaly> found = baseline.Evaluate(agent_id, event);
//
// Each agent key (the agent identifier, "global" for events without one)
// has its own learning period, which starts at its first evaluation and
// lasts `learning_window` by the clock. While learning, the baseline only
// records; afterwards it reports what it has not seen and records it.
//
// Memory is bounded: at most `max_agents` agent states (the one evaluated
// least recently goes first), at most `max_remembered` destinations, ports
// and executables per agent (the one first seen earliest goes first, and is
// new again when it comes back), rate windows of at most `max_window`
// entries, at most 1000 payload sizes.
//
// Thread-safe: one lock guards the whole baseline, held by Evaluate from
// start to end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/sensor/event.h"

namespace orvel::sensor {

using AnomalyKind = std::string;

inline constexpr std::string_view kNewDestination = "new_destination";
inline constexpr std::string_view kUnusualPort = "unusual_port";
inline constexpr std::string_view kHighConnectionRate = "high_connection_rate";
inline constexpr std::string_view kNewProcess = "new_process";
inline constexpr std::string_view kHighExecRate = "high_exec_rate";
inline constexpr std::string_view kUnusualTLSPayload = "unusual_tls_payload";
inline constexpr std::string_view kLateralMovement = "lateral_movement";

struct Anomaly {
  AnomalyKind kind;
  std::string severity;  // "low", "medium", "high" ("critical" is ranked too)
  std::string message;
  std::string agent_id;  // as given to Evaluate; empty for events without one
  uint32_t pid = 0;
  double risk_delta = 0;
  base::Time detected_at;  // the event time used for the evaluation

  // {"kind","severity","message","agent_id" (when not empty),"pid" (when not
  // 0),"risk_delta","detected_at"}.
  void WriteJson(base::JsonWriter& w) const;
};

struct BaselineConfig {
  // A negative window becomes 600 s; 0 means no learning period.
  base::Duration learning_window = std::chrono::seconds(600);
  int conn_rate_threshold = 60;   // connections per minute; <= 0 becomes 60
  int exec_rate_threshold = 30;   // process starts per minute; <= 0 becomes 30
  int max_new_destinations = 10;  // new destinations per minute; <= 0 becomes 10

  // Bounds. <= 0 becomes the default; `max_window` is raised above both rate
  // thresholds so a rate can always be seen exceeding its threshold.
  int max_agents = 128;
  int max_remembered = 2048;
  int max_window = 1024;
};

struct BaselineStats {
  size_t agents = 0;
  size_t learning_agents = 0;
  size_t destinations = 0;
  size_t ports = 0;
  size_t executables = 0;
  size_t window_entries = 0;  // connection and exec times
  size_t payload_sizes = 0;
};

class Baseline {
 public:
  explicit Baseline(BaselineConfig config = {}, const base::Clock& clock = base::RealClock(), base::Logger logger = {});
  ~Baseline();
  Baseline(const Baseline&) = delete;
  Baseline& operator=(const Baseline&) = delete;

  // The anomalies of `event` for `agent_id` (empty: the shared "global"
  // state), in the order: new destination, unusual port, connection rate;
  // new process, exec rate. Never fails; empty when nothing is unusual.
  std::vector<Anomaly> Evaluate(std::string_view agent_id, const Event& event);

  // The settings with defaults applied.
  const BaselineConfig& config() const { return config_; }
  // What the baseline holds now, summed over the agents.
  BaselineStats Stats() const;

  // Whether `agent_id`'s state exists and is still learning (for tests).
  bool IsLearning(std::string_view agent_id) const;

 private:
  struct AgentState;

  // The state of `key`, made (and the least recently used one dropped when
  // full) when missing; moved to the most recently used end. Under mu_.
  AgentState& StateFor(std::string_view key, base::Time now);
  bool Learning(const AgentState& state, base::Time now) const;

  BaselineConfig config_;
  const base::Clock& clock_;
  const base::Logger logger_;
  mutable std::shared_mutex mu_;
  std::list<AgentState> states_;  // least recently evaluated first
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::list<AgentState>::iterator, KeyHash, std::equal_to<>> by_key_;
};

}  // namespace orvel::sensor
