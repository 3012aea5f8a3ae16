/*
 * Turns one raw event into an EnrichedEvent. The tracker first records the event, then maps its
 * pid to an agent and a parent. The baseline judges the event under the resulting agent id, the
 * anomalies' risk increments are summed, and the highest-ranked severity picks a classification.
 * FormatSummary and WriteJson render the result as a log line and as JSON.
 */
#include "internal/sensor/enricher.h"

#include <cstdio>

namespace orvel::sensor {

// Matching is case-sensitive, so "High" ranks 0, below "low".
int SeverityRank(std::string_view severity) {
  if (severity == "low") return 1;
  if (severity == "medium") return 2;
  if (severity == "high") return 3;
  if (severity == "critical") return 4;
  return 0;
}

std::string ClassifyEnrichedEvent(const EnrichedEvent& enriched) {
  // With no anomalies only the agent flag decides, so an event whose agent came from its own
  // agent_id still reads "normal".
  if (enriched.anomalies.empty()) return std::string(enriched.is_agent_proc ? kAgentNormal : kNormal);
  const Anomaly* highest = &enriched.anomalies.front();
  // Only a strictly higher rank replaces the pick, so among equal ranks the first anomaly wins.
  // With {"weird","medium"}, "weird" starts at rank 0 and "medium" at 2 replaces it.
  for (const Anomaly& a : enriched.anomalies) {
    if (SeverityRank(a.severity) > SeverityRank(highest->severity)) highest = &a;
  }
  const std::string_view severity = highest->severity;
  if (severity == "critical") return std::string(kMalicious);
  if (severity == "high") return std::string(kSuspicious);
  if (severity == "medium") return std::string(kAnomalous);
  // Reached when the pick ranks 1 ("low") or 0 (any unranked text).
  return std::string(kMinorDeviation);
}

EnrichedEvent Enricher::Enrich(Event raw) {
  // Must come before Attribute so that a process_exec's own pid is in the table when it is looked
  // up. Otherwise a matching server would go unattributed on its first event.
  tracker_.HandleEvent(raw);
  EnrichedEvent e;
  e.enriched_at = clock_.Now();
  Attribution a = tracker_.Attribute(raw.pid);
  e.agent_id = std::move(a.agent_id);
  e.agent_name = std::move(a.agent_name);
  e.parent_comm = std::move(a.parent_comm);
  e.parent_exe = std::move(a.parent_exe);
  // Set before the fallback below, so an id taken from the event itself never marks the process as
  // an agent's.
  e.is_agent_proc = !e.agent_id.empty();
  if (e.agent_id.empty() && !raw.agent_id.empty()) e.agent_id = raw.agent_id;
  // The id used here may be empty when neither the tracker nor the event names an agent.
  e.anomalies = baseline_.Evaluate(e.agent_id, raw);
  for (const Anomaly& an : e.anomalies) e.risk_delta += an.risk_delta;
  // Moved only after Evaluate and the fallback, which both read it.
  e.raw = std::move(raw);
  // Must follow the lines setting anomalies and is_agent_proc, which the classifier reads.
  e.classification = ClassifyEnrichedEvent(e);
  return e;
}

std::string EnrichedEvent::FormatSummary() const {
  std::string out = "[" + raw.kind + "] pid=" + std::to_string(raw.pid) + " comm=" + raw.comm;
  if (!agent_name.empty()) out += " agent=" + agent_name;
  // Needs both an address and a nonzero port; an address with port 0 prints no destination.
  if (!raw.dst_addr.empty() && raw.dst_port != 0) {
    out += " dst=" + raw.dst_addr.String() + ":" + std::to_string(raw.dst_port);
  }
  if (!anomalies.empty()) {
    char risk[64];
    // Two decimals, so 0.3 prints as 0.30. snprintf truncates to the 64-byte buffer rather than
    // overflowing it.
    std::snprintf(risk, sizeof risk, "%.2f", risk_delta);
    out += " anomalies=" + std::to_string(anomalies.size()) + " risk_delta=" + risk + " class=" + classification;
  }
  return out;
}

void EnrichedEvent::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Field("raw", raw);
  w.FieldOmitEmpty("agent_id", agent_id);
  w.FieldOmitEmpty("agent_name", agent_name);
  w.FieldOmitEmpty("parent_comm", parent_comm);
  w.FieldOmitEmpty("parent_exe", parent_exe);
  w.Field("is_agent_proc", is_agent_proc);
  w.FieldOmitEmpty("anomalies", anomalies);
  w.Field("risk_delta", risk_delta);
  w.FieldOmitEmpty("classification", classification);
  w.Field("enriched_at", enriched_at.FormatRFC3339Nano());
  w.EndObject();
}

}  // namespace orvel::sensor
