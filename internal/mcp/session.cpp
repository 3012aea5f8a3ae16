/*
 * Converts MCP session records to and from JSON and answers questions about a session's life-cycle
 * state. Each type's WriteJson writes a fixed shape through base::JsonWriter, and its FromJson
 * reads that shape back through the helpers in the anonymous namespace, so a written session
 * parses to an equal one. Reading is lenient: an absent or null key keeps the field's default,
 * while a present key of the wrong JSON kind is an error that names the field. The state
 * predicates and CanTransitionTo read only the state field, so any integer cast into SessionState
 * gets an answer.
 */
#include "internal/mcp/session.h"

#include <utility>

namespace orvel::mcp {
namespace {

base::Error KindError(const base::Json& v, std::string_view what) { return base::UnmarshalError(v, what); }

void WriteTime(base::JsonWriter& w, std::string_view key, const base::Time& t) { w.Field(key, t.FormatRFC3339Nano()); }

// The key is written in every case, so an unset time appears as null rather than being left out.
void WriteOptionalTime(base::JsonWriter& w, std::string_view key, const std::optional<base::Time>& t) {
  w.Key(key);
  if (t) {
    w.String(t->FormatRFC3339Nano());
  } else {
    w.Null();
  }
}

// An absent or null key leaves out untouched and succeeds. Only a present non-string or an
// unparsable string fails, and the parser's error is returned unchanged.
base::Status ReadTime(const base::Json& obj, std::string_view key, std::optional<base::Time>& out) {
  const base::Json* v = base::Member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return KindError(*v, "field " + std::string(key) + " of type time.Time");
  auto t = base::Time::Parse(v->get<std::string>());
  if (!t.ok()) return t.error();
  out = *t;
  return {};
}

// For a required time, a missing or null key keeps out's earlier value, so a record without
// StartedAt keeps the default time.
base::Status ReadTime(const base::Json& obj, std::string_view key, base::Time& out) {
  std::optional<base::Time> t;
  if (auto st = ReadTime(obj, key, t); !st.ok()) return st;
  if (t) out = *t;
  return {};
}

// A present object, even an empty one, sets the optional, so "prompts":{} reads back as a
// capability with list_changed false. Only ResourcesCapability also reads "subscribe"; for the
// other types that key is ignored.
template <typename Cap>
base::Status ReadCapability(const base::Json& obj, std::string_view key, std::optional<Cap>& out) {
  const base::Json* v = base::Member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return KindError(*v, "field " + std::string(key));
  // The capability is built in a local rather than in out, so a failed member read leaves out
  // unset.
  Cap cap;
  if (auto st = base::ReadMember(*v, "listChanged", cap.list_changed); !st.ok()) return st;
  if constexpr (std::is_same_v<Cap, ResourcesCapability>) {
    if (auto st = base::ReadMember(*v, "subscribe", cap.subscribe); !st.ok()) return st;
  }
  out = cap;
  return {};
}

}  // namespace

// A number outside the six enumerators falls out of the switch to "unknown"; the tests check this
// for 7 and -1.
std::string_view SessionStateText(SessionState state) {
  switch (state) {
    case SessionState::kNew: return "new";
    case SessionState::kInitializing: return "initializing";
    case SessionState::kReady: return "ready";
    case SessionState::kQuarantined: return "quarantined";
    case SessionState::kClosed: return "closed";
    case SessionState::kError: return "error";
  }
  return "unknown";
}

void Implementation::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Field("name", name);
  w.Field("version", version);
  w.EndObject();
}

base::Result<Implementation> Implementation::FromJson(const base::Json& j) {
  Implementation impl;
  // A null value gives an empty name and version, which is how "ClientInfo":null reads back.
  if (j.is_null()) return impl;
  if (!j.is_object()) return KindError(j, "Implementation");
  if (auto st = base::ReadMember(j, "name", impl.name); !st.ok()) return st.error();
  if (auto st = base::ReadMember(j, "version", impl.version); !st.ok()) return st.error();
  return impl;
}

// FieldOmitEmpty drops false flags, but each present capability is still written as an object, so
// its presence survives a round trip. For example, resources with subscribe true and list_changed
// false becomes {"subscribe":true}.
void ServerCapabilities::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  if (tools) {
    w.Key("tools").BeginObject().FieldOmitEmpty("listChanged", tools->list_changed).EndObject();
  }
  if (prompts) {
    w.Key("prompts").BeginObject().FieldOmitEmpty("listChanged", prompts->list_changed).EndObject();
  }
  if (resources) {
    w.Key("resources")
        .BeginObject()
        .FieldOmitEmpty("subscribe", resources->subscribe)
        .FieldOmitEmpty("listChanged", resources->list_changed)
        .EndObject();
  }
  if (logging) w.Key("logging").BeginObject().EndObject();
  w.FieldOmitEmpty("experimental", experimental);
  w.EndObject();
}

base::Result<ServerCapabilities> ServerCapabilities::FromJson(const base::Json& j) {
  ServerCapabilities caps;
  if (j.is_null()) return caps;
  if (!j.is_object()) return KindError(j, "ServerCapabilities");
  if (auto st = ReadCapability(j, "tools", caps.tools); !st.ok()) return st.error();
  if (auto st = ReadCapability(j, "prompts", caps.prompts); !st.ok()) return st.error();
  if (auto st = ReadCapability(j, "resources", caps.resources); !st.ok()) return st.error();
  // Only the presence of a non-null object matters here; its contents are not read, which matches
  // the empty object that WriteJson writes.
  if (const base::Json* v = base::Member(j, "logging"); v != nullptr && !v->is_null()) {
    if (!v->is_object()) return KindError(*v, "field logging");
    caps.logging = true;
  }
  if (const base::Json* v = base::Member(j, "experimental"); v != nullptr && !v->is_null()) {
    if (!v->is_object()) return KindError(*v, "field experimental");
    for (auto it = v->begin(); it != v->end(); ++it) caps.experimental[it.key()] = it.value();
  }
  return caps;
}

bool Session::IsOperational() const { return state == SessionState::kReady; }

// This is not the negation of IsOperational: new and initializing are neither operational nor
// blocked.
bool Session::IsBlocked() const {
  return state == SessionState::kQuarantined || state == SessionState::kClosed || state == SessionState::kError;
}

// Closed, error and any out-of-range state allow no move at all, not even staying in the same
// state.
bool Session::CanTransitionTo(SessionState target) const {
  switch (state) {
    case SessionState::kNew: return target == SessionState::kInitializing || target == SessionState::kError;
    case SessionState::kInitializing: return target == SessionState::kReady || target == SessionState::kError;
    case SessionState::kReady: return target == SessionState::kQuarantined || target == SessionState::kClosed;
    case SessionState::kQuarantined: return target == SessionState::kClosed;
    default: return false;
  }
}

void Session::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Field("ID", id);
  w.Field("ExternalID", external_id);
  w.Field("TenantID", tenant_id);
  w.Field("AgentID", agent_id);
  w.Field("ServerID", server_id);
  w.Field("Transport", transport);
  w.Field("State", static_cast<int>(state));
  w.Field("ProtocolVersion", protocol_version);
  w.Field("ClientInfo", client_info);
  w.Field("ServerInfo", server_info);
  w.Field("NegotiatedCapabilities", negotiated_capabilities);
  w.Field("QuarantineReason", quarantine_reason);
  WriteOptionalTime(w, "QuarantinedAt", quarantined_at);
  WriteTime(w, "StartedAt", started_at);
  WriteTime(w, "LastSeenAt", last_seen_at);
  WriteOptionalTime(w, "EndedAt", ended_at);
  w.EndObject();
}

base::Result<Session> Session::FromJson(const base::Json& j) {
  Session s;
  // Unlike the nested types, a null session is an error rather than an empty record.
  if (!j.is_object()) return KindError(j, "Session");
  base::Status st;
  // Each read runs only while st is still ok, so the first failure is kept and the later fields
  // stay at their defaults.
  auto read = [&](std::string_view key, std::string& field) {
    if (st.ok()) st = base::ReadMember(j, key, field);
  };
  read("ID", s.id);
  read("ExternalID", s.external_id);
  read("TenantID", s.tenant_id);
  read("AgentID", s.agent_id);
  read("ServerID", s.server_id);
  read("Transport", s.transport);
  int64_t state = 0;
  if (st.ok()) st = base::ReadMember(j, "State", state);
  // Any integer is accepted; a value outside the enumerators is kept and later reported by
  // SessionStateText as "unknown".
  s.state = static_cast<SessionState>(state);
  read("ProtocolVersion", s.protocol_version);
  read("QuarantineReason", s.quarantine_reason);
  if (st.ok()) st = ReadTime(j, "QuarantinedAt", s.quarantined_at);
  if (st.ok()) st = ReadTime(j, "StartedAt", s.started_at);
  if (st.ok()) st = ReadTime(j, "LastSeenAt", s.last_seen_at);
  if (st.ok()) st = ReadTime(j, "EndedAt", s.ended_at);
  if (!st.ok()) return st.error();
  // A present null yields a default Implementation; a present value of another kind fails the
  // whole read.
  for (auto [key, field] : {std::pair{"ClientInfo", &s.client_info}, std::pair{"ServerInfo", &s.server_info}}) {
    if (const base::Json* v = base::Member(j, key); v != nullptr) {
      auto impl = Implementation::FromJson(*v);
      if (!impl.ok()) return impl.error();
      *field = std::move(*impl);
    }
  }
  // An absent key keeps the default empty capabilities; a null value yields the same through
  // ServerCapabilities::FromJson.
  if (const base::Json* v = base::Member(j, "NegotiatedCapabilities"); v != nullptr) {
    auto caps = ServerCapabilities::FromJson(*v);
    if (!caps.ok()) return caps.error();
    s.negotiated_capabilities = std::move(*caps);
  }
  return s;
}

}  // namespace orvel::mcp
