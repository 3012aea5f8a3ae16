#include "internal/events/pg_recorder.h"

#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/uuid.h"

namespace orvel::events {

using base::Error;
using base::Result;
using base::Status;
using postgres::Value;

namespace {

constexpr std::string_view kInsertCall =
    "INSERT INTO calls (id, session_id, tenant_id, server_id, method, tool_name, request_payload, "
    "response_payload, verdict, duration_ms, called_at) "
    "VALUES ($1, $2, $3, $4::uuid, $5, $6, $7::jsonb, $8::jsonb, $9::jsonb, $10, $11)";

constexpr std::string_view kInsertDetection =
    "INSERT INTO detections (call_id, session_id, server_id, tenant_id, rule_ids, semantic_labels, risk_score, "
    "severity, decision, evidence, created_at) "
    "VALUES ($1::uuid, $2::uuid, $3::uuid, $4, $5::text[], $6::text[], $7, $8, $9, $10::jsonb, $11) RETURNING id";

constexpr std::string_view kInsertAudit =
    "INSERT INTO audit_events (tenant_id, actor_id, actor_kind, action, resource_kind, resource_id, payload, "
    "ip_address) VALUES ($1, $2::uuid, $3, $4, $5, $6::uuid, $7::jsonb, $8::inet)";

Value NullIfEmpty(const std::string& s) { return s.empty() ? Value() : Value(s); }

// The UUID in the form the database reads, or NULL when `s` is none.
Value UuidOrNull(const std::string& s) {
  auto id = base::Uuid::Parse(s);
  return id.ok() ? Value(id->String()) : Value();
}

// `t`, or now when it is the zero time, as timestamp text.
std::string TimeText(const base::Time& t, const base::Clock& clock) {
  return (t.IsZero() ? clock.Now() : t).FormatRFC3339Nano();
}

}  // namespace

std::string PGTextArray(const std::vector<std::string>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

Result<std::string> PGRecorder::RecordCall(const base::Context& ctx, const CallRecord& record) {
  if (record.tenant_id.empty() || record.session_id.empty() || record.method.empty()) return std::string();

  std::string id = record.id.empty() ? base::NewUUID() : record.id;
  auto verdict = base::ToJson(record.verdict);
  if (!verdict.ok()) return Error::Wrap(verdict.error(), "events: marshal call verdict");

  const std::vector<Value> params = {id,
                                     record.session_id,
                                     record.tenant_id,
                                     NullIfEmpty(record.server_id),
                                     record.method,
                                     NullIfEmpty(record.tool_name),
                                     NullIfEmpty(record.request_payload),
                                     NullIfEmpty(record.response_payload),
                                     std::move(*verdict),
                                     std::to_string(record.duration_ms),
                                     TimeText(record.called_at, clock_)};
  auto res = pool_.Exec(ctx, kInsertCall, params);
  if (!res.ok()) return Error::Wrap(res.error(), "events: insert call");
  return id;
}

Result<std::string> PGRecorder::RecordDetection(const base::Context& ctx, const DetectionRecord& record) {
  if (!record.verdict || record.verdict->decision == types::kDecisionAllow || record.tenant_id.empty()) {
    return std::string();
  }
  const types::Verdict& v = *record.verdict;
  auto evidence = base::ToJson(record.evidence);
  if (!evidence.ok()) return Error::Wrap(evidence.error(), "events: marshal evidence");

  const std::vector<Value> params = {NullIfEmpty(record.call_id),
                                     NullIfEmpty(record.session_id),
                                     NullIfEmpty(record.server_id),
                                     record.tenant_id,
                                     PGTextArray(v.matched_rules),
                                     PGTextArray(v.semantic_labels),
                                     base::FormatFloat(v.risk_score),
                                     v.severity,
                                     v.decision,
                                     std::move(*evidence),
                                     TimeText(record.created_at, clock_)};
  auto row = pool_.QueryRow(ctx, kInsertDetection, params);
  if (!row.ok()) return Error::Wrap(row.error(), "events: insert detection");
  if (row->empty() || !row->front()) return Error::New("events: insert detection: no id returned");
  return *row->front();
}

Status PGRecorder::RecordAudit(const base::Context& ctx, const AuditRecord& record) {
  if (record.tenant_id.empty() || record.action.empty()) return {};

  auto payload = base::ToJson(record.payload);
  if (!payload.ok()) return Error::Wrap(payload.error(), "events: marshal audit payload");
  const std::vector<Value> params = {record.tenant_id,
                                     UuidOrNull(record.actor_id),
                                     record.actor_kind.empty() ? std::string("system") : record.actor_kind,
                                     record.action,
                                     NullIfEmpty(record.resource_kind),
                                     UuidOrNull(record.resource_id),
                                     std::move(*payload),
                                     NullIfEmpty(record.ip_address)};
  auto res = pool_.Exec(ctx, kInsertAudit, params);
  if (!res.ok()) return Error::Wrap(res.error(), "events: insert audit");
  return {};
}

std::unique_ptr<PGRecorder> NewPGRecorder(postgres::ConnPool& pool, const base::Clock& clock) {
  return std::make_unique<PGRecorder>(pool, clock);
}

}  // namespace orvel::events
