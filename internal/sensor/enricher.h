// Enrichment: one raw event becomes an EnrichedEvent with its agent, its
// parent process, the baseline's anomalies, their summed risk and a
// classification.
//
//   sensor::Tracker tracker;  sensor::Baseline baseline;
//   sensor::Enricher enricher(tracker, baseline);
//   sensor::EnrichedEvent e = enricher.Enrich(event);
//   log.Warn("tracing: anomaly detected", {{"summary", e.FormatSummary()}});
//   auto json = base::ToJson(e);  // what Redis subscribers receive
//
// The enricher lets the tracker note the event first, so the event's own
// process is recorded before it is attributed. The agent is the process's
// own, else its nearest ancestor's, else the event's own `agent_id` (which
// does not make the process an agent's).
//
// Enrich holds no lock of its own; it takes the tracker's and the
// baseline's in turn, so it is not atomic against agent registrations.
// Tracker and baseline must outlive the enricher.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/sensor/baseline.h"
#include "internal/sensor/event.h"
#include "internal/sensor/tracker.h"

namespace orvel::sensor {

// The classifications, from harmless to worst.
inline constexpr std::string_view kNormal = "normal";
inline constexpr std::string_view kAgentNormal = "agent_normal";
inline constexpr std::string_view kMinorDeviation = "minor_deviation";
inline constexpr std::string_view kAnomalous = "anomalous";
inline constexpr std::string_view kSuspicious = "suspicious";
inline constexpr std::string_view kMalicious = "malicious";

// "low" 1, "medium" 2, "high" 3, "critical" 4, any other text 0.
int SeverityRank(std::string_view severity);

struct EnrichedEvent {
  Event raw;
  std::string agent_id;
  std::string agent_name;
  std::string parent_comm;
  std::string parent_exe;
  bool is_agent_proc = false;  // the tracker attributes the process to an agent
  std::vector<Anomaly> anomalies;
  double risk_delta = 0;  // sum of the anomalies' increments, not capped
  std::string classification;
  base::Time enriched_at;  // UTC

  // "[<kind>] pid=<pid> comm=<comm>", then " agent=<name>" when named,
  // " dst=<addr>:<port>" with a destination, and " anomalies=<n>
  // risk_delta=<0.00> class=<classification>" with anomalies.
  std::string FormatSummary() const;

  // {"raw","agent_id","agent_name","parent_comm","parent_exe" (each when not
  // empty),"is_agent_proc","anomalies" (when any),"risk_delta",
  // "classification" (when not empty),"enriched_at"}. The raw event's
  // payload is left out (see Event).
  void WriteJson(base::JsonWriter& w) const;
};

// "agent_normal" or "normal" without anomalies; otherwise by the highest
// severity: "critical" → "malicious", "high" → "suspicious", "medium" →
// "anomalous", anything else → "minor_deviation".
std::string ClassifyEnrichedEvent(const EnrichedEvent& enriched);

class Enricher {
 public:
  Enricher(Tracker& tracker, Baseline& baseline, const base::Clock& clock = base::RealClock())
      : tracker_(tracker), baseline_(baseline), clock_(clock) {}

  // Never fails. Pass the event by move when it is not needed afterwards.
  EnrichedEvent Enrich(Event raw);

 private:
  Tracker& tracker_;
  Baseline& baseline_;
  const base::Clock& clock_;
};

}  // namespace orvel::sensor
