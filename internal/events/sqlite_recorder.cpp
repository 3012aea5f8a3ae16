#include "internal/events/sqlite_recorder.h"

#include <string_view>

#include "internal/base/json.h"
#include "internal/base/uuid.h"

namespace orvel::events {

using sqlite::NullIfEmpty;

using base::Error;
using base::Result;
using base::Status;

namespace {

constexpr std::string_view kInsertCall =
    "INSERT INTO calls (id, session_id, tenant_id, server_id, method, tool_name, request_payload, "
    "response_payload, verdict, duration_ms, called_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr std::string_view kInsertDetection =
    "INSERT INTO detections (id, call_id, session_id, tenant_id, server_id, rule_ids, semantic_labels, "
    "risk_score, severity, decision, evidence, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "RETURNING id";

constexpr std::string_view kInsertAudit =
    "INSERT INTO audit_events (id, tenant_id, actor_id, actor_kind, action, resource_kind, resource_id, "
    "payload, ip_address) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

// NULL for the empty text, else the text.

// The text when it is a UUID in a form the UUID parser accepts, else NULL.
sqlite::Arg UuidOrNull(const std::string& s) {
  if (s.empty() || !base::Uuid::Parse(s).ok()) return sqlite::Arg();
  return sqlite::Arg(s);
}

// `t`, or the clock's time when `t` is the zero time, as stored time text.
std::string TimeText(const base::Time& t, const base::Clock& clock) {
  return (t.IsZero() ? clock.Now() : t).FormatRFC3339Nano();
}

}  // namespace

Result<std::string> SQLiteRecorder::RecordCall(const base::Context& ctx, const CallRecord& record) {
  if (record.tenant_id.empty() || record.session_id.empty() || record.method.empty()) return std::string();

  std::string id = record.id.empty() ? base::NewUUID() : record.id;
  const std::string called_at = TimeText(record.called_at, clock_);
  auto verdict = base::ToJson(record.verdict);
  if (!verdict.ok()) return Error::Wrap(verdict.error(), "events sqlite: marshal call verdict");

  auto res = db_.Exec(ctx, kInsertCall, id, record.session_id, record.tenant_id, NullIfEmpty(record.server_id),
                      record.method, NullIfEmpty(record.tool_name), NullIfEmpty(record.request_payload),
                      NullIfEmpty(record.response_payload), *verdict, record.duration_ms, called_at);
  if (!res.ok()) return Error::Wrap(res.error(), "events sqlite: insert call");
  return id;
}

Result<std::string> SQLiteRecorder::RecordDetection(const base::Context& ctx, const DetectionRecord& record) {
  if (!record.verdict || record.verdict->decision == types::kDecisionAllow || record.tenant_id.empty()) {
    return std::string();
  }
  const types::Verdict& v = *record.verdict;
  const std::string created_at = TimeText(record.created_at, clock_);
  auto evidence = base::ToJson(record.evidence);
  if (!evidence.ok()) return Error::Wrap(evidence.error(), "events sqlite: marshal evidence");
  // A list of texts always encodes (an empty one as []).
  const std::string rule_ids = *base::ToJson(v.matched_rules);
  const std::string labels = *base::ToJson(v.semantic_labels);

  auto row = db_.QueryRow(ctx, kInsertDetection, base::NewUUID(), NullIfEmpty(record.call_id),
                          NullIfEmpty(record.session_id), record.tenant_id, NullIfEmpty(record.server_id), rule_ids,
                          labels, v.risk_score, v.severity, v.decision, *evidence, created_at);
  if (!row.ok()) return Error::Wrap(row.error(), "events sqlite: insert detection");
  return row->Text(0);
}

Status SQLiteRecorder::RecordAudit(const base::Context& ctx, const AuditRecord& record) {
  if (record.tenant_id.empty() || record.action.empty()) return {};

  auto payload = base::ToJson(record.payload);
  if (!payload.ok()) return Error::Wrap(payload.error(), "events sqlite: marshal audit payload");
  const std::string_view actor_kind = record.actor_kind.empty() ? std::string_view("system") : record.actor_kind;

  auto res = db_.Exec(ctx, kInsertAudit, base::NewUUID(), record.tenant_id, UuidOrNull(record.actor_id), actor_kind,
                      record.action, NullIfEmpty(record.resource_kind), UuidOrNull(record.resource_id), *payload,
                      NullIfEmpty(record.ip_address));
  if (!res.ok()) return Error::Wrap(res.error(), "events sqlite: insert audit");
  return {};
}

std::unique_ptr<SQLiteRecorder> NewSQLiteRecorder(sqlite::Handle& db, const base::Clock& clock) {
  return std::make_unique<SQLiteRecorder>(db, clock);
}

}  // namespace orvel::events
