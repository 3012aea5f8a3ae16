/*
 * Converts approval requests and decisions to and from JSON, defines the shared errors, and builds
 * the bus key and decision channel for a request id. Writers emit members in a fixed order and
 * leave some optional ones out when empty. Readers take null as an empty record, read the string
 * members, then decode the payload, verdict and times, stopping at the first malformed member.
 * Each error accessor returns one static instance, so callers can match it by identity even
 * through wrapping.
 */
#include "internal/approvals/approvals.h"

#include <utility>

#include "internal/base/base64.h"

namespace orvel::approvals {
namespace {

base::Error NotAnObject(const base::Json& j, std::string_view type) { return base::UnmarshalError(j, type); }

// Prefixes the cause's message with the field and type names while keeping the cause, so identity
// checks still reach it.
base::Error FieldError(std::string_view field, std::string_view type, const base::Error& cause) {
  return base::Error::WithCause("json: cannot unmarshal into field " + std::string(field) + " of type " +
                                    std::string(type) + ": " + cause.message(),
                                cause);
}

// Reads a time member: missing or null leaves `out` as it was.
base::Status ReadTime(const base::Json& j, std::string_view name, base::Time& out) {
  const base::Json* v = base::Member(j, name);
  if (v == nullptr || v->is_null()) return {};
  // Times must be strings; a number or object fails with an unmarshal error naming the field.
  if (!v->is_string()) return base::UnmarshalError(*v, "field " + std::string(name) + " of type time");
  auto t = base::Time::Parse(v->get_ref<const std::string&>());
  // Text that does not parse, such as "yesterday", fails through FieldError.
  if (!t.ok()) return FieldError(name, "time", t.error());
  out = *t;
  return {};
}

}  // namespace

const base::Error& ErrAlreadyDecided() {
  // The function-local static is initialised on first call and is the same object afterwards,
  // which is what identity checks rely on.
  static const base::Error err = base::Error::New("approval already decided");
  return err;
}

const base::Error& ErrNotFound() {
  static const base::Error err = base::Error::New("tarnix: approval request not found");
  return err;
}

const base::Error& ErrTimedOut() {
  static const base::Error err = base::Error::New("tarnix: approval request timed out");
  return err;
}

const base::Error& ErrDenied() {
  static const base::Error err = base::Error::New("tarnix: approval denied by reviewer");
  return err;
}

const base::Error& ErrTooManyPending() {
  static const base::Error err = base::Error::New("too many pending approval requests");
  return err;
}

void Request::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Field("id", id);
  w.Field("tenant_id", tenant_id);
  w.Field("agent_id", agent_id);
  w.Field("session_id", session_id);
  w.Field("server_id", server_id);
  // tool_name is left out when empty, while the id fields are always written, even when empty.
  w.FieldOmitEmpty("tool_name", tool_name);
  w.Key("raw_payload");
  // An empty payload is written as JSON null and read back as empty, so it round-trips.
  if (raw_payload.empty()) {
    w.Null();
  } else {
    w.String(base::Base64Encode(raw_payload));
  }
  w.Field("verdict", verdict);
  w.Field("status", status);
  w.Field("created_at", created_at.FormatRFC3339Nano());
  w.Field("expires_at", expires_at.FormatRFC3339Nano());
  w.FieldOmitEmpty("decided_by", decided_by);
  // decided_at is written only once set; the reader leaves it unset when it is missing or null.
  if (decided_at) w.Field("decided_at", decided_at->FormatRFC3339Nano());
  w.FieldOmitEmpty("notes", notes);
  w.EndObject();
}

base::Result<Request> Request::FromJson(const base::Json& j) {
  Request r;
  // null yields a default record rather than an error; any other non-object, such as an array, is
  // refused.
  if (j.is_null()) return r;
  if (!j.is_object()) return NotAnObject(j, "Request");
  // Every field here is a std::string, so one loop over name/pointer pairs reads them all; a wrong
  // type, such as a number, stops at the first failure.
  for (auto [key, field] :
       {std::pair{"id", &r.id}, std::pair{"tenant_id", &r.tenant_id}, std::pair{"agent_id", &r.agent_id},
        std::pair{"session_id", &r.session_id}, std::pair{"server_id", &r.server_id},
        std::pair{"tool_name", &r.tool_name}, std::pair{"status", &r.status}, std::pair{"decided_by", &r.decided_by},
        std::pair{"notes", &r.notes}}) {
    if (auto st = base::ReadMember(j, key, *field); !st.ok()) return st.error();
  }
  std::string payload;
  if (auto st = base::ReadMember(j, "raw_payload", payload); !st.ok()) return st.error();
  // A missing, null or empty payload leaves raw_payload empty; otherwise it must be valid base64.
  if (!payload.empty()) {
    auto bytes = base::Base64Decode(payload);
    if (!bytes.ok()) return FieldError("raw_payload", "[]byte", bytes.error());
    r.raw_payload = std::move(*bytes);
  }
  // Verdict parsing is delegated; an array there fails.
  if (const base::Json* v = base::Member(j, "verdict"); v != nullptr) {
    auto verdict = types::Verdict::FromJson(*v);
    if (!verdict.ok()) return verdict.error();
    r.verdict = std::move(*verdict);
  }
  if (auto st = ReadTime(j, "created_at", r.created_at); !st.ok()) return st.error();
  if (auto st = ReadTime(j, "expires_at", r.expires_at); !st.ok()) return st.error();
  base::Time decided;
  // Presence is checked here because ReadTime alone leaves a plain time untouched and cannot say
  // whether the optional should be set.
  const base::Json* d = base::Member(j, "decided_at");
  if (d != nullptr && !d->is_null()) {
    if (auto st = ReadTime(j, "decided_at", decided); !st.ok()) return st.error();
    r.decided_at = decided;
  }
  return r;
}

void Decision::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Field("request_id", request_id);
  w.Field("tenant_id", tenant_id);
  w.Field("status", status);
  w.Field("decided_by", decided_by);
  w.FieldOmitEmpty("decided_by_subject", decided_by_subject);
  w.FieldOmitEmpty("notes", notes);
  w.Field("timestamp", timestamp.FormatRFC3339Nano());
  w.EndObject();
}

base::Result<Decision> Decision::FromJson(const base::Json& j) {
  Decision d;
  if (j.is_null()) return d;
  if (!j.is_object()) return NotAnObject(j, "Decision");
  for (auto [key, field] : {std::pair{"request_id", &d.request_id}, std::pair{"tenant_id", &d.tenant_id},
                            std::pair{"status", &d.status}, std::pair{"decided_by", &d.decided_by},
                            std::pair{"decided_by_subject", &d.decided_by_subject}, std::pair{"notes", &d.notes}}) {
    if (auto st = base::ReadMember(j, key, *field); !st.ok()) return st.error();
  }
  // A missing timestamp leaves the zero time.
  if (auto st = ReadTime(j, "timestamp", d.timestamp); !st.ok()) return st.error();
  return d;
}

// Both names embed the id unchanged, so a request's key and its channel share the same id suffix.
std::string ApprovalKey(std::string_view id) { return "tarnix:approval:" + std::string(id); }

std::string ApprovalDecisionChannel(std::string_view id) { return "tarnix:approval:decision:" + std::string(id); }

}  // namespace orvel::approvals
