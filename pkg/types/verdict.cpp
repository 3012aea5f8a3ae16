/*
 * Reads and writes the JSON form of Redaction, Tool, VerdictContext and Verdict, and ranks
 * decisions and severities by strength. Writers emit keys in a fixed order through
 * base::JsonWriter and drop some fields when empty. Readers pull each key with base::ReadMember
 * and return the first error. Verdict::FromJson reads redactions last through ReadRedactions,
 * which runs Redaction::FromJson on each element. Ranks are indices into order tables that differ
 * from the wire numbering.
 */
#include "pkg/types/verdict.h"

#include <array>
#include <utility>

namespace orvel::types {
namespace {

// The result is the text's index in the table. Unknown text gets 0, the same rank as the first
// entry; for example, "block" ranks as low as "allow".
template <size_t N>
int RankIn(const std::array<std::string_view, N>& order, std::string_view text) {
  for (size_t i = 0; i < N; ++i) {
    if (order[i] == text) return static_cast<int>(i);
  }
  return 0;
}

// The rank order is not the wire order. For example, deny ranks 5 here but is number 2 on the
// wire, so never compare wire numbers for strength.
constexpr std::array<std::string_view, 7> kDecisionOrder = {
    kDecisionAllow,           kDecisionMonitorOnly, kDecisionHide,       kDecisionRedact,
    kDecisionRequireApproval, kDecisionDeny,        kDecisionQuarantine,
};
constexpr std::array<std::string_view, 5> kSeverityOrder = {
    kSeverityInfo, kSeverityLow, kSeverityMedium, kSeverityHigh, kSeverityCritical,
};

}  // namespace

// An absent or null key succeeds and leaves `out` untouched. Items gather in a local vector and
// replace `out` only when every element parses, so a failure leaves `out` unchanged.
base::Status ReadRedactions(const base::Json& obj, std::vector<Redaction>& out) {
  const base::Json* list = base::Member(obj, "redactions");
  if (list == nullptr || list->is_null()) return {};
  if (!list->is_array()) return base::UnmarshalError(*list, "field redactions of type []Redaction");
  std::vector<Redaction> items;
  for (const auto& e : *list) {
    // A null element gives an empty Redaction rather than an error.
    auto r = Redaction::FromJson(e);
    if (!r.ok()) return r.error();
    items.push_back(std::move(*r));
  }
  out = std::move(items);
  return {};
}

int DecisionRank(std::string_view decision) { return RankIn(kDecisionOrder, decision); }
int SeverityRank(std::string_view severity) { return RankIn(kSeverityOrder, severity); }

void Redaction::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Field("field_path", field_path);
  w.Field("pattern", pattern);
  w.Field("replacement", replacement);
  w.EndObject();
}

base::Result<Redaction> Redaction::FromJson(const base::Json& j) {
  Redaction r;
  // JSON null reads as a Redaction with all three strings empty.
  if (j.is_null()) return r;
  if (!j.is_object()) {
    return base::UnmarshalError(j, "Redaction");
  }
  // Each key is read into the field its pointer names; the first failure is returned.
  for (auto [key, field] : {std::pair{"field_path", &r.field_path}, std::pair{"pattern", &r.pattern},
                            std::pair{"replacement", &r.replacement}}) {
    if (auto st = base::ReadMember(j, key, *field); !st.ok()) return st.error();
  }
  return r;
}

void Tool::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Field("server_id", server_id);
  w.Field("name", name);
  w.Field("description", description);
  // The key is always written; the schema is emitted as its stored JSON text, or as null when
  // absent.
  w.Key("input_schema");
  if (input_schema) {
    w.Raw(*input_schema);
  } else {
    w.Null();
  }
  w.FieldOmitEmpty("is_destructive", is_destructive);
  w.FieldOmitEmpty("is_read_only", is_read_only);
  w.EndObject();
}

// Takes raw text because input_schema is kept as the member's raw JSON text, not a parsed value.
base::Result<Tool> Tool::FromJsonText(std::string_view raw) {
  auto object = base::ParseObject(raw);
  if (!object.ok()) return object.error();
  const base::Json& j = object->value;
  Tool t;
  for (auto [key, field] :
       {std::pair{"server_id", &t.server_id}, std::pair{"name", &t.name}, std::pair{"description", &t.description}}) {
    if (auto st = base::ReadMember(j, key, *field); !st.ok()) return st.error();
  }
  if (auto st = base::ReadMember(j, "is_destructive", t.is_destructive); !st.ok()) return st.error();
  if (auto st = base::ReadMember(j, "is_read_only", t.is_read_only); !st.ok()) return st.error();
  // A literal null leaves input_schema unset, and WriteJson writes null for it again. Any other
  // schema text is copied verbatim, so it round-trips byte for byte.
  if (auto schema = base::FindRaw(object->members, "input_schema"); schema && *schema != "null") {
    t.input_schema = std::string(*schema);
  }
  return t;
}

// Only user_id is omitted when empty; every other key is always written.
void VerdictContext::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Field("tenant_id", tenant_id);
  w.Field("agent_id", agent_id);
  w.FieldOmitEmpty("user_id", user_id);
  w.Field("session_id", session_id);
  w.Field("server_id", server_id);
  w.Field("method", method);
  w.Field("direction", direction);
  w.EndObject();
}

base::Result<VerdictContext> VerdictContext::FromJson(const base::Json& j) {
  VerdictContext c;
  // All seven fields are strings read the same way; the first failing key stops the read.
  for (auto [key, field] :
       {std::pair{"tenant_id", &c.tenant_id}, std::pair{"agent_id", &c.agent_id}, std::pair{"user_id", &c.user_id},
        std::pair{"session_id", &c.session_id}, std::pair{"server_id", &c.server_id}, std::pair{"method", &c.method},
        std::pair{"direction", &c.direction}}) {
    if (auto st = base::ReadMember(j, key, *field); !st.ok()) return st.error();
  }
  return c;
}

// Matching is exact, so hide, redact, monitor_only and any unknown text count as non-blocking.
bool Verdict::IsBlocking() const {
  return decision == kDecisionDeny || decision == kDecisionQuarantine || decision == kDecisionRequireApproval;
}

// Quarantine is the only terminal decision, and IsBlocking also covers it, so a terminal verdict
// is always a blocking one.
bool Verdict::IsTerminal() const { return decision == kDecisionQuarantine; }

// Decision, severity and confidence are always written; the other fields are omitted when empty.
void Verdict::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Field("decision", decision);
  w.Field("severity", severity);
  w.FieldOmitEmpty("reasons", reasons);
  w.FieldOmitEmpty("matched_rules", matched_rules);
  w.FieldOmitEmpty("semantic_labels", semantic_labels);
  w.Field("confidence", confidence);
  w.FieldOmitEmpty("requires_approval", requires_approval);
  w.FieldOmitEmpty("redactions", redactions);
  w.FieldOmitEmpty("incident_candidate", incident_candidate);
  w.FieldOmitEmpty("evidence_refs", evidence_refs);
  w.FieldOmitEmpty("risk_score", risk_score);
  w.EndObject();
}

base::Result<Verdict> Verdict::FromJson(const base::Json& j) {
  Verdict v;
  // Null reads as a default Verdict with empty decision and severity, not the allow and info that
  // FromRPCVerdict gives for a missing message.
  if (j.is_null()) return v;
  if (!j.is_object()) {
    return base::UnmarshalError(j, "Verdict");
  }
  base::Status st;
  // Once a read fails, the lambda skips all later reads, so `st` holds the first error.
  auto read = [&](std::string_view key, auto& field) {
    if (st.ok()) st = base::ReadMember(j, key, field);
  };
  read("decision", v.decision);
  read("severity", v.severity);
  read("reasons", v.reasons);
  read("matched_rules", v.matched_rules);
  read("semantic_labels", v.semantic_labels);
  read("confidence", v.confidence);
  read("requires_approval", v.requires_approval);
  read("incident_candidate", v.incident_candidate);
  read("evidence_refs", v.evidence_refs);
  read("risk_score", v.risk_score);
  // Redactions come last and are skipped when an earlier field already failed.
  if (st.ok()) st = ReadRedactions(j, v.redactions);
  if (!st.ok()) return st.error();
  return v;
}

}  // namespace orvel::types
