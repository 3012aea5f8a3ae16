/*
 * Turns each enriched event into an audit record, a detection when it carries anomalies, and a
 * JSON message on two per-tenant Redis channels. Publish runs the recorder path and then the Redis
 * path. Each path returns at once when its sink is null, and each failure is only logged, so a
 * failing step never stops a later one. The verdict, audit payload and evidence builders feed the
 * recorder path. RedisMessage builds one text that both Redis channels share. Channel names are
 * fixed at construction from the configured tenant, not from an event's own tenant.
 */
#include "internal/sensor/publisher.h"

#include <algorithm>
#include <utility>

#include "internal/redact/mask.h"

namespace orvel::sensor {

namespace {

constexpr std::string_view kEventsChannel = "tarnix:sensor:events:";
constexpr std::string_view kAnomaliesChannel = "tarnix:sensor:anomalies:";

// An anomaly's severity as a verdict's: the four ranked texts as they are,
// any other text "info".
std::string_view MapSeverity(std::string_view severity) {
  if (severity == types::kSeverityLow || severity == types::kSeverityMedium || severity == types::kSeverityHigh ||
      severity == types::kSeverityCritical) {
    return severity;
  }
  return types::kSeverityInfo;
}

// Keeps the anomalies' kinds in their original order; used both for the verdict's semantic labels
// and for the audit payload's "anomaly_kinds".
std::vector<std::string> AnomalyKinds(const EnrichedEvent& enriched) {
  std::vector<std::string> kinds;
  kinds.reserve(enriched.anomalies.size());
  for (const Anomaly& a : enriched.anomalies) kinds.push_back(a.kind);
  return kinds;
}

}  // namespace

// Only a reference to the clock is kept, either the one in deps or the real clock, so a clock
// passed in must outlive this Publisher.
Publisher::Publisher(events::Recorder* recorder, RedisPublisher* redis, std::string tenant_id, std::string agent_id,
                     PublisherDeps deps)
    : recorder_(recorder),
      redis_(redis),
      tenant_id_(std::move(tenant_id)),
      agent_id_(std::move(agent_id)),
      events_channel_(std::string(kEventsChannel) + tenant_id_),
      anomalies_channel_(std::string(kAnomaliesChannel) + tenant_id_),
      logger_(std::move(deps.logger)),
      clock_(deps.clock != nullptr ? *deps.clock : base::RealClock()) {}

void Publisher::Publish(const base::Context& ctx, const EnrichedEvent& enriched) const {
  PublishToRecorder(ctx, enriched);
  PublishToRedis(ctx, enriched);
}

void Publisher::PublishToRecorder(const base::Context& ctx, const EnrichedEvent& enriched) const {
  if (recorder_ == nullptr) return;
  // The event's own tenant and the enriched agent id win over the configured ones; an empty value
  // falls back to the configured one.
  const std::string& tenant = enriched.raw.tenant_id.empty() ? tenant_id_ : enriched.raw.tenant_id;
  const std::string& actor = enriched.agent_id.empty() ? agent_id_ : enriched.agent_id;

  events::AuditRecord audit;
  audit.tenant_id = tenant;
  audit.actor_id = actor;
  audit.actor_kind = "sensor";
  audit.action = "sensor." + enriched.raw.kind;
  audit.resource_kind = "endpoint";
  audit.payload = BuildAuditPayload(enriched);
  // A refused audit is logged at Warn and the detection below is still attempted.
  if (auto st = recorder_->RecordAudit(ctx, audit); !st.ok()) {
    logger_.Warn("publisher: audit record failed", {{"kind", enriched.raw.kind}, {"error", st.error()}});
  }

  // An event without anomalies yields an audit record only.
  if (enriched.anomalies.empty()) return;
  events::DetectionRecord detection;
  detection.tenant_id = tenant;
  detection.verdict = BuildAnomalyVerdict(enriched);
  // "detected_at" comes from the clock at publish time, not from the event's timestamp.
  detection.evidence = BuildAnomalyEvidence(enriched, clock_.Now());
  if (auto id = recorder_->RecordDetection(ctx, detection); !id.ok()) {
    logger_.Warn("publisher: detection record failed",
                 {{"kind", enriched.raw.kind}, {"anomalies", enriched.anomalies.size()}, {"error", id.error()}});
  }
}

void Publisher::PublishToRedis(const base::Context& ctx, const EnrichedEvent& enriched) const {
  if (redis_ == nullptr) return;
  // Marshalled once and reused for both channels. A marshal failure skips both publishes and is
  // logged only at Debug.
  auto message = RedisMessage(enriched);
  if (!message.ok()) {
    logger_.Debug("publisher: marshal for redis failed", {{"error", message.error()}});
    return;
  }
  if (auto st = redis_->Publish(ctx, events_channel_, *message); !st.ok()) {
    logger_.Debug("publisher: redis publish failed", {{"channel", events_channel_}, {"error", st.error()}});
  }
  // The anomalies channel receives the identical text, but only when there are anomalies.
  if (enriched.anomalies.empty()) return;
  if (auto st = redis_->Publish(ctx, anomalies_channel_, *message); !st.ok()) {
    logger_.Debug("publisher: redis anomaly publish failed", {{"channel", anomalies_channel_}, {"error", st.error()}});
  }
}

// Worked example: risks 0.15 + 0.05 + 0.25 sum to 0.45. That is at least 0.4 and below 0.7, so the
// decision is require_approval. It is below 0.5, so the verdict is not an incident candidate.
types::Verdict BuildAnomalyVerdict(const EnrichedEvent& enriched) {
  double risk = 0;
  for (const Anomaly& a : enriched.anomalies) risk += a.risk_delta;
  // The cap applies only above 1.0. For example, four anomalies of 0.3 sum to 1.2 and score 1.0.
  risk = std::min(risk, 1.0);

  types::Verdict v;
  v.severity = types::kSeverityInfo;
  // Starting from "info" and replacing only on a strictly higher rank keeps the highest severity.
  // Reasons are gathered in anomaly order alongside it.
  for (const Anomaly& a : enriched.anomalies) {
    const std::string_view mapped = MapSeverity(a.severity);
    if (types::SeverityRank(mapped) > types::SeverityRank(v.severity)) v.severity = mapped;
    v.reasons.push_back(a.message);
  }
  if (risk >= 0.7) {
    v.decision = types::kDecisionDeny;
  } else if (risk >= 0.4) {
    v.decision = types::kDecisionRequireApproval;
  } else {
    v.decision = types::kDecisionMonitorOnly;
  }
  v.matched_rules = {"sensor_baseline"};
  v.semantic_labels = AnomalyKinds(enriched);
  v.confidence = 0.7;
  // A verdict asking for approval says so, so that a reader of the flag
  // alone never lets it through unasked.
  v.requires_approval = v.decision == types::kDecisionRequireApproval;
  // Independent of the decision: a risk of 0.5 asks for approval and is also an incident
  // candidate.
  v.incident_candidate = risk >= 0.5;
  v.risk_score = risk;
  return v;
}

events::JsonMap BuildAuditPayload(const EnrichedEvent& enriched) {
  const Event& raw = enriched.raw;
  // A std::map holds the entries, so they are keyed in sorted order.
  std::map<std::string, base::Json> p;
  p.emplace("kind", raw.kind);
  p.emplace("pid", raw.pid);
  p.emplace("ppid", raw.ppid);
  p.emplace("comm", raw.comm);
  p.emplace("exe", raw.exe_path);
  p.emplace("timestamp", raw.timestamp.FormatRFC3339Nano());
  p.emplace("classification", enriched.classification);
  p.emplace("is_agent_proc", enriched.is_agent_proc);
  if (!enriched.agent_name.empty()) p.emplace("agent_name", enriched.agent_name);
  if (!enriched.parent_comm.empty()) p.emplace("parent_comm", enriched.parent_comm);
  // Arguments go through redact::MaskArguments before storage; the raw list is never stored as it
  // is.
  if (!raw.args.empty()) p.emplace("args", redact::MaskArguments(raw.args));
  // A port is written only together with its address, so an empty address drops the port even when
  // the port is set.
  if (!raw.src_addr.empty()) {
    p.emplace("src_addr", raw.src_addr.String());
    p.emplace("src_port", raw.src_port);
  }
  if (!raw.dst_addr.empty()) {
    p.emplace("dst_addr", raw.dst_addr.String());
    p.emplace("dst_port", raw.dst_port);
  }
  // Only the payload's length is recorded, never its content.
  if (!raw.payload.empty()) p.emplace("payload_bytes", raw.payload.size());
  if (!enriched.anomalies.empty()) {
    p.emplace("anomaly_count", enriched.anomalies.size());
    p.emplace("risk_delta", enriched.risk_delta);
    p.emplace("anomaly_kinds", AnomalyKinds(enriched));
  }
  return p;
}

// The anomalies here keep their raw severity text; MapSeverity is not applied. The risk_delta is
// the enriched event's own value, not capped.
events::JsonMap BuildAnomalyEvidence(const EnrichedEvent& enriched, base::Time now) {
  std::map<std::string, base::Json> e;
  e.emplace("source", "ebpf_sensor");
  e.emplace("event_kind", enriched.raw.kind);
  e.emplace("pid", enriched.raw.pid);
  e.emplace("comm", enriched.raw.comm);
  e.emplace("classification", enriched.classification);
  e.emplace("risk_delta", enriched.risk_delta);
  e.emplace("detected_at", now.FormatRFC3339Nano());
  // Agent id and name are written together, and only when an agent id is set; the name is written
  // even if it is empty.
  if (!enriched.agent_id.empty()) {
    e.emplace("agent_id", enriched.agent_id);
    e.emplace("agent_name", enriched.agent_name);
  }
  base::Json anomalies = base::Json::array();
  for (const Anomaly& a : enriched.anomalies) {
    anomalies.push_back({{"kind", a.kind}, {"severity", a.severity}, {"message", a.message}});
  }
  e.emplace("anomalies", std::move(anomalies));
  return e;
}

base::Result<std::string> RedisMessage(const EnrichedEvent& enriched) {
  // With no arguments, the event is serialized as it is and no copy is made.
  if (enriched.raw.args.empty()) return base::ToJson(enriched);
  // The whole event is copied, so masking the arguments leaves the caller's event unchanged.
  EnrichedEvent published = enriched;
  published.raw.args = redact::MaskArguments(enriched.raw.args);
  return base::ToJson(published);
}

}  // namespace orvel::sensor
