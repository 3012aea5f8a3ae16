/*
 * Inserts call, detection and audit records into the calls, detections and audit_events tables of
 * a Postgres pool, with one parameterised statement each. Each Record method first skips records
 * that lack required fields and returns empty or success without error. It then checks every UUID
 * field and serialises the JSON parts before any query runs. Finally it builds a parameter vector
 * whose order must match its statement's $n placeholders. Empty optional texts become SQL NULL and
 * zero times become the clock's now. A call returns its id, a detection returns the id from
 * RETURNING id, and an audit returns only a status.
 */
#include "internal/events/pg_recorder.h"

#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/uuid.h"
#include "internal/storage/postgres/values.h"

namespace orvel::events {

using base::Error;
using base::Result;
using base::Status;
using postgres::Value;

namespace {

// The server id is cast ::uuid, which also accepts the NULL that OptionalUuid gives for an empty
// text. $1 to $11 must line up with the vector built in RecordCall.
constexpr std::string_view kInsertCall =
    "INSERT INTO calls (id, session_id, tenant_id, server_id, method, tool_name, request_payload, "
    "response_payload, verdict, duration_ms, called_at) "
    "VALUES ($1, $2, $3, $4::uuid, $5, $6, $7::jsonb, $8::jsonb, $9::jsonb, $10, $11)";

// rule_ids and semantic_labels arrive as array literal text from PGTextArray and are cast to
// text[] here. RETURNING id gives the row that RecordDetection reads back.
constexpr std::string_view kInsertDetection =
    "INSERT INTO detections (call_id, session_id, server_id, tenant_id, rule_ids, semantic_labels, risk_score, "
    "severity, decision, evidence, created_at) "
    "VALUES ($1::uuid, $2::uuid, $3::uuid, $4, $5::text[], $6::text[], $7, $8, $9, $10::jsonb, $11) RETURNING id";

// actor_id and resource_id take the NULL that UuidOrNull gives for non-UUID text. ip_address is
// cast to inet, so only IP literals reach that column.
constexpr std::string_view kInsertAudit =
    "INSERT INTO audit_events (tenant_id, actor_id, actor_kind, action, resource_kind, resource_id, payload, "
    "ip_address) VALUES ($1, $2::uuid, $3, $4, $5, $6::uuid, $7::jsonb, $8::inet)";

// An empty text becomes NULL rather than '', and a non-empty one goes through StorableText first.
Value NullIfEmpty(const std::string& s) { return s.empty() ? Value() : Value(postgres::StorableText(s)); }
Value JsonOrNull(const std::string& s) { return s.empty() ? Value() : Value(postgres::StorableJson(s)); }

// The UUID in the form the database reads, or NULL when `s` is none.
Value UuidOrNull(const std::string& s) {
  auto id = base::Uuid::Parse(s);
  return id.ok() ? Value(id->String()) : Value();
}

// A UUID column that may be empty: NULL, the UUID, or the error naming it.
Result<Value> OptionalUuid(std::string_view field, const std::string& s) {
  if (s.empty()) return Value();
  auto id = postgres::UuidText(field, s);
  if (!id.ok()) return id.error();
  return Value(std::move(*id));
}

// `t`, or now when it is the zero time, as timestamp text.
std::string TimeText(const base::Time& t, const base::Clock& clock) {
  // The time is written in RFC 3339 with nanoseconds.
  return (t.IsZero() ? clock.Now() : t).FormatRFC3339Nano();
}

// Each item goes through StorableText before PGTextArray quotes it.
std::vector<std::string> StorableTexts(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const std::string& item : items) out.push_back(postgres::StorableText(item));
  return out;
}

}  // namespace

// Every element is double-quoted, with '"' and '\\' backslash-escaped, so commas, braces, spaces
// and the word NULL stay literal text. For example, items a and b"c give {"a","b\"c"}, and an
// empty vector gives {}.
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
  // A record without a tenant, session or method is skipped: the result is an empty id with no
  // error, and nothing is inserted.
  if (record.tenant_id.empty() || record.session_id.empty() || record.method.empty()) return std::string();

  // A supplied id is checked as a UUID just like a generated one. The text returned at the end is
  // the one UuidText produced.
  auto id = postgres::UuidText("id", record.id.empty() ? base::NewUUID() : record.id);
  auto session = postgres::UuidText("session_id", record.session_id);
  auto tenant = postgres::UuidText("tenant_id", record.tenant_id);
  auto server = OptionalUuid("server_id", record.server_id);
  // The checks run in the order id, session, tenant, server, and the first failure is the one
  // returned.
  for (const Error& e : {id.error(), session.error(), tenant.error(), server.error()}) {
    if (!e.ok()) return Error::Wrap(e, "events: insert call");
  }
  // Serialising the verdict can fail, and that error is returned before any query runs.
  auto verdict = base::ToJson(record.verdict);
  if (!verdict.ok()) return Error::Wrap(verdict.error(), "events: marshal call verdict");

  const std::vector<Value> params = {*id,
                                     *session,
                                     *tenant,
                                     *server,
                                     postgres::StorableText(record.method),
                                     NullIfEmpty(record.tool_name),
                                     JsonOrNull(record.request_payload),
                                     JsonOrNull(record.response_payload),
                                     postgres::StorableJson(*verdict),
                                     std::to_string(record.duration_ms),
                                     TimeText(record.called_at, clock_)};
  auto res = pool_.Exec(ctx, kInsertCall, params);
  if (!res.ok()) return Error::Wrap(res.error(), "events: insert call");
  // The call's id is returned only after the insert succeeds.
  return *id;
}

Result<std::string> PGRecorder::RecordDetection(const base::Context& ctx, const DetectionRecord& record) {
  // Only a present, non-allow verdict with a tenant is stored; anything else gives an empty id
  // with no error.
  if (!record.verdict || record.verdict->decision == types::kDecisionAllow || record.tenant_id.empty()) {
    return std::string();
  }
  const types::Verdict& v = *record.verdict;
  auto call = OptionalUuid("call_id", record.call_id);
  auto session = OptionalUuid("session_id", record.session_id);
  auto server = OptionalUuid("server_id", record.server_id);
  auto tenant = postgres::UuidText("tenant_id", record.tenant_id);
  // Call, session and server may be empty (NULL), but a malformed one refuses the insert, as does
  // a missing or malformed tenant.
  for (const Error& e : {call.error(), session.error(), server.error(), tenant.error()}) {
    if (!e.ok()) return Error::Wrap(e, "events: insert detection");
  }
  auto evidence = base::ToJson(record.evidence);
  if (!evidence.ok()) return Error::Wrap(evidence.error(), "events: marshal evidence");

  const std::vector<Value> params = {*call,
                                     *session,
                                     *server,
                                     *tenant,
                                     PGTextArray(StorableTexts(v.matched_rules)),
                                     PGTextArray(StorableTexts(v.semantic_labels)),
                                     base::FormatFloat(v.risk_score),
                                     postgres::StorableText(v.severity),
                                     postgres::StorableText(v.decision),
                                     postgres::StorableJson(*evidence),
                                     TimeText(record.created_at, clock_)};
  auto row = pool_.QueryRow(ctx, kInsertDetection, params);
  if (!row.ok()) return Error::Wrap(row.error(), "events: insert detection");
  // A missing row or a NULL id is treated as an error rather than returned as an empty id.
  if (row->empty() || !row->front()) return Error::New("events: insert detection: no id returned");
  return *row->front();
}

Status PGRecorder::RecordAudit(const base::Context& ctx, const AuditRecord& record) {
  // Without a tenant or an action the record is skipped silently.
  if (record.tenant_id.empty() || record.action.empty()) return {};

  auto tenant = postgres::UuidText("tenant_id", record.tenant_id);
  if (!tenant.ok()) return Error::Wrap(tenant.error(), "events: insert audit");
  // An address the inet column does not take is kept in the payload as its
  // member "ip_address", or, beside a different one of the payload's own,
  // as "recorded_ip_address".
  Value address = NullIfEmpty(record.ip_address);
  JsonMap with_address;
  const JsonMap* payload_map = &record.payload;
  // For example, with the address "host.local", the column gets NULL and the payload gains
  // "ip_address". If the payload already holds a different "ip_address", that one stays and the
  // address goes into "recorded_ip_address". An identical value changes nothing.
  if (!record.ip_address.empty() && !postgres::IsIPLiteral(record.ip_address)) {
    address = Value();
    // An absent payload starts as an empty map, so the address still has somewhere to go.
    with_address = record.payload.value_or(std::map<std::string, base::Json>{});
    auto [at, added] = with_address->try_emplace("ip_address", record.ip_address);
    if (!added && at->second != base::Json(record.ip_address)) {
      (*with_address)["recorded_ip_address"] = record.ip_address;
    }
    // payload_map now points at the local copy, which lives until ToJson reads it below; the
    // record's own payload is never changed.
    payload_map = &with_address;
  }
  auto payload = base::ToJson(*payload_map);
  if (!payload.ok()) return Error::Wrap(payload.error(), "events: marshal audit payload");
  const std::vector<Value> params = {
      *tenant,
      UuidOrNull(record.actor_id),
      postgres::StorableText(record.actor_kind.empty() ? std::string("system") : record.actor_kind),
      postgres::StorableText(record.action),
      NullIfEmpty(record.resource_kind),
      UuidOrNull(record.resource_id),
      postgres::StorableJson(*payload),
      std::move(address)};
  auto res = pool_.Exec(ctx, kInsertAudit, params);
  if (!res.ok()) return Error::Wrap(res.error(), "events: insert audit");
  return {};
}

std::unique_ptr<PGRecorder> NewPGRecorder(postgres::ConnPool& pool, const base::Clock& clock) {
  return std::make_unique<PGRecorder>(pool, clock);
}

}  // namespace orvel::events
