// Policies and rules over REST, kept in the server database's `policies` and
// `rules` tables. The daemon has none (its rules engine reads the SQLite
// rules, the YAML packs and the built-in set, none of which these routes
// touch), so its lists answer empty and a change that passes its checks
// answers 503. With a server database every rule change reloads the rules
// engine, so the change is in its list (and in the policy snapshot) before
// the answer is sent.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/controlplane/body.h"
#include "internal/controlplane/helpers.h"
#include "internal/controlplane/router.h"
#include "internal/controlplane/server.h"
#include "internal/controlplane/server_db.h"
#include "internal/events/pg_recorder.h"
#include "internal/policy/rules/rule.h"

namespace orvel::controlplane {
namespace {

// The message shared by every 503 answer in this file.
constexpr std::string_view kNoDatabase = "database not configured";

// Reads the text members named in `fields`; a member of another JSON kind
// is an error.
base::Status ReadTexts(const base::Json& obj, std::initializer_list<std::pair<const char*, std::string*>> fields) {
  // Reading stops at the first bad member, and members read before it are already written; callers
  // discard the struct on error.
  for (auto [key, field] : fields) {
    if (auto st = base::ReadMember(obj, key, *field); !st.ok()) return st;
  }
  return base::OkStatus();
}

// Only the exact strings "monitor_only" and "dry_run" select dry run. "enforce", any other or
// differently cased text, and non-strings all give false.
bool DryRunMode(const base::Json& mode) {
  return mode.is_string() &&
         (mode.get_ref<const std::string&>() == "monitor_only" || mode.get_ref<const std::string&>() == "dry_run");
}

struct CreatePolicyBody {
  std::string tenant_id, name, description, mode;
};

base::Result<CreatePolicyBody> DecodeCreatePolicy(const httpserver::Request& req) {
  auto obj = DecodeObjectBody(req);
  if (!obj.ok()) return obj.error();
  CreatePolicyBody b;
  auto st = ReadTexts(
      *obj, {{"tenant_id", &b.tenant_id}, {"name", &b.name}, {"description", &b.description}, {"mode", &b.mode}});
  if (!st.ok()) return st.error();
  return b;
}

struct CreateRuleBody {
  std::string tenant_id, policy_id, name, description, severity, trigger_type, pattern, action_text;
  std::string action_raw;  // the member's JSON text; empty when absent
  // Zero stands for "not given": HandleCreateRule turns 0 into 100, so a rule cannot be created
  // with priority 0.
  int64_t priority = 0;
  bool enabled = true;  // absent or null: true
  std::vector<std::string> tags;
  // Stays default-constructed when the body has no scope member.
  rules::RuleScope scope;
  // Absent or null lists are stored as NULL.
  std::optional<std::vector<rules::Condition>> conditions;
  std::optional<std::vector<std::vector<rules::Condition>>> any_of;
};

// Every decoding failure returns its error, and HandleCreateRule answers all of them with the same
// 400.
base::Result<CreateRuleBody> DecodeCreateRule(const httpserver::Request& req) {
  auto obj = DecodeObjectBody(req);
  if (!obj.ok()) return obj.error();
  CreateRuleBody b;
  auto st = ReadTexts(*obj, {{"tenant_id", &b.tenant_id},
                             {"policy_id", &b.policy_id},
                             {"name", &b.name},
                             {"description", &b.description},
                             {"severity", &b.severity},
                             {"trigger_type", &b.trigger_type},
                             {"pattern", &b.pattern},
                             {"action_text", &b.action_text}});
  if (!st.ok()) return st.error();
  // Priority, enabled and tags are read with their own types; a member of the wrong kind fails the
  // body.
  if (st = base::ReadMember(*obj, "priority", b.priority); !st.ok()) return st.error();
  if (st = base::ReadMember(*obj, "enabled", b.enabled); !st.ok()) return st.error();
  if (st = base::ReadMember(*obj, "tags", b.tags); !st.ok()) return st.error();
  // Unlike conditions and any_of below, a present scope is decoded even when it is null.
  if (const base::Json* v = base::Member(*obj, "scope")) {
    auto scope = rules::RuleScope::FromJson(*v);
    if (!scope.ok()) return scope.error();
    b.scope = std::move(*scope);
  }
  if (const base::Json* v = base::Member(*obj, "conditions"); v != nullptr && !v->is_null()) {
    auto conditions = rules::ConditionsFromJson(*v);
    if (!conditions.ok()) return conditions.error();
    b.conditions = std::move(*conditions);
  }
  if (const base::Json* v = base::Member(*obj, "any_of"); v != nullptr && !v->is_null()) {
    auto any_of = rules::AnyOfFromJson(*v);
    if (!any_of.ok()) return any_of.error();
    b.any_of = std::move(*any_of);
  }
  // The action is kept as JSON text so DecodeRuleAction can weigh it against action_text later.
  if (const base::Json* v = base::Member(*obj, "action")) {
    auto raw = base::ToJson(*v);
    if (!raw.ok()) return raw.error();
    b.action_raw = std::move(*raw);
  }
  return b;
}

// A rule's scope may name its own tenant only: a rule of one tenant must
// not reach into another's traffic.
bool ScopeWithinTenant(const rules::RuleScope& scope, std::string_view tenant) {
  // all_of is true on an empty list, so a scope naming no tenants passes. For tenant A, [A, A]
  // passes and [A, B] fails.
  return std::all_of(scope.tenant_ids.begin(), scope.tenant_ids.end(),
                     [&](const std::string& t) { return t == tenant; });
}

// The JSON document of a list, or SQL NULL for an absent one (read back as
// an empty list).
template <typename T>
base::Result<postgres::Value> DocumentOrNull(const std::optional<T>& v) {
  // Absent becomes SQL NULL. A present list, even an empty one, becomes its JSON text, such as
  // "[]".
  if (!v) return postgres::Value();
  auto text = base::ToJson(*v);
  if (!text.ok()) return text.error();
  return postgres::Value(std::move(*text));
}

// Joins with ", " and gives "" for no assignments; both callers check for at least one first.
std::string JoinAssignments(const std::vector<std::string>& assignments) {
  std::string out;
  for (const std::string& a : assignments) {
    if (!out.empty()) out += ", ";
    out += a;
  }
  return out;
}

// `UPDATE <table> SET <clauses>, updated_at = now() WHERE id = $n [AND
// tenant_id = $m]`; the number of rows it changed.
base::Result<int64_t> UpdateRow(postgres::DB& db, std::string_view table, const UpdateClauses& clauses,
                                std::string_view id, std::string_view tenant) {
  // With k values bound first, the id becomes $(k+1) and the tenant $(k+2).
  ServerQuery q;
  for (const postgres::Value& v : clauses.values) q.Bind(v);  // $1..$k, as the clauses name them
  q.Where("id = " + q.Bind(std::string(id)));
  if (!tenant.empty()) q.Where("tenant_id = " + q.Bind(std::string(tenant)));
  // A new owning policy must be the row's tenant's.
  for (size_t i = 0; i < clauses.assignments.size(); ++i) {
    if (!clauses.assignments[i].starts_with("policy_id = ")) continue;
    const std::string p = "$" + std::to_string(i + 1) + "::uuid";
    q.Where("(" + p + " IS NULL OR EXISTS (SELECT 1 FROM policies p WHERE p.id = " + p +
            " AND p.tenant_id = " + std::string(table) + ".tenant_id))");
  }
  // updated_at is set on every update, after the requested assignments.
  auto done = q.Run(db, "UPDATE " + std::string(table) + " SET " + JoinAssignments(clauses.assignments) +
                            ", updated_at = now()" + q.Clause());
  if (!done.ok()) return done.error();
  // Zero means no row matched the id, the tenant or the policy-owner condition.
  return done->rows_affected;
}

base::Result<int64_t> DeleteRow(postgres::DB& db, std::string_view table, std::string_view id,
                                std::string_view tenant) {
  ServerQuery q;
  q.Where("id = " + q.Bind(std::string(id)));
  // With an empty tenant any row of that id is deleted.
  if (!tenant.empty()) q.Where("tenant_id = " + q.Bind(std::string(tenant)));
  auto done = q.Run(db, "DELETE FROM " + std::string(table) + q.Clause());
  if (!done.ok()) return done.error();
  return done->rows_affected;
}

struct PolicyItem {
  std::string id, tenant_id, name, description;
  // Written as mode "monitor_only" or "enforce", so a policy created with "dry_run" reads back as
  // "monitor_only".
  bool dry_run = false;
  StoredTime created_at, updated_at;

  void WriteJson(base::JsonWriter& w) const {
    w.BeginObject()
        .Field("created_at", created_at)
        .Field("description", description)
        .Field("id", id)
        .Field("mode", dry_run ? "monitor_only" : "enforce")
        .Field("name", name)
        .Field("tenant_id", tenant_id)
        .Field("updated_at", updated_at)
        .EndObject();
  }
};

struct RuleItem {
  std::string id, tenant_id, name, description;
  std::string scope, conditions, any_of, action;  // JSON texts; empty: null
  int64_t priority = 0;
  std::string severity;
  // Read from PostgreSQL's boolean text, where "t" means true.
  bool enabled = false;
  std::string source;
  StoredTime created_at;

  void WriteJson(base::JsonWriter& w) const {
    w.BeginObject()
        .Key("action")
        .Raw(action)
        .Key("any_of")
        .Raw(any_of)
        .Key("conditions")
        .Raw(conditions)
        .Field("created_at", created_at)
        .Field("description", description)
        .Field("enabled", enabled)
        .Field("id", id)
        .Field("name", name)
        .Field("priority", priority)
        .Key("scope")
        .Raw(scope)
        .Field("severity", severity)
        .Field("source", source)
        .Field("tenant_id", tenant_id)
        .EndObject();
  }
};

// Wraps audit members in the map type RecordAudit takes as its payload.
events::JsonMap Payload(std::map<std::string, base::Json> members) { return events::JsonMap(std::move(members)); }

}  // namespace

void Server::HandleListPolicies(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, req.QueryValue("tenant_id"));
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  std::vector<PolicyItem> items;
  // The same answer serves both the no-database case, with items still empty, and the query
  // result.
  const ListAnswer<PolicyItem> list{"policies", items};
  if (!db_) return WriteJSON(res, 200, list);
  ServerQuery q;
  if (!tenant->empty()) q.Where("tenant_id = " + q.Bind(*tenant));
  auto rows = q.Run(*db_,
                    "SELECT id::text, tenant_id::text, name, COALESCE(description, ''), is_dry_run, created_at, "
                    "updated_at FROM policies" +
                        q.Clause() + " ORDER BY created_at DESC LIMIT 100");
  if (!rows.ok()) return WriteJSONError(res, 500, "database query failed");
  for (const postgres::Row& r : rows->rows) {
    ServerRow row(r);
    // PostgreSQL writes a boolean as text "t" or "f", so is_dry_run is true only for "t".
    PolicyItem policy{row.Text(0),        row.Text(1),      row.Text(2),     row.Text(3),
                      row.Text(4) == "t", {row.Time(5), 0}, {row.Time(6), 0}};
    if (row.ok()) items.push_back(std::move(policy));
  }
  WriteJSON(res, 200, list);
}

void Server::HandleCreatePolicy(Request& req, Response& res) {
  auto body = DecodeCreatePolicy(req);
  if (!body.ok()) return WriteJSONError(res, 400, "invalid request body");
  auto tenant = ScopedTenant(req, body->tenant_id);
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  // The resolved tenant replaces the body's, so the insert and the audit use it.
  body->tenant_id = *tenant;
  if (body->name.empty() || body->tenant_id.empty()) {
    return WriteJSONError(res, 400, "name and tenant_id are required");
  }
  // An empty mode defaults to "enforce"; the audit records the mode as given after this default.
  if (body->mode.empty()) body->mode = "enforce";
  if (!db_) return WriteJSONError(res, 503, kNoDatabase);
  const postgres::Value params[] = {body->tenant_id, body->name, body->description,
                                    DryRunMode(body->mode) ? "true" : "false"};
  auto row = db_->Pool().QueryRow(ServerDBContext(),
                                  "INSERT INTO policies (tenant_id, name, description, is_dry_run) "
                                  "VALUES ($1, $2, $3, $4) RETURNING id::text",
                                  params);
  if (!row.ok() || row->empty() || !(*row)[0]) return WriteJSONError(res, 500, "failed to create policy");
  const std::string id = *(*row)[0];
  WriteJSON(res, 201, base::Json{{"status", "created"}, {"id", id}});
  RecordAudit(req, body->tenant_id, "policy.created", "policy", Payload({{"name", body->name}, {"mode", body->mode}}),
              id);
}

void Server::HandleUpdatePolicy(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, "");
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  auto fields = DecodeObjectBody(req);
  if (!fields.ok()) return WriteJSONError(res, 400, "invalid request body");
  if (!db_) return WriteJSONError(res, 503, kNoDatabase);
  // mode is translated before the allowed keys are applied. For example,
  // {"mode":"enforce","name":"x"} becomes {"name":"x","is_dry_run":false}.
  if (auto mode = fields->find("mode"); mode != fields->end()) {
    const bool dry_run = DryRunMode(*mode);
    fields->erase(mode);
    (*fields)["is_dry_run"] = dry_run;
  }
  // tenant_id is not allowed, so an update cannot move a policy to another tenant.
  static constexpr std::string_view kAllowed[] = {"name",      "description", "is_dry_run",
                                                  "is_active", "priority",    "default_decision"};
  const UpdateClauses clauses = BuildUpdateClauses(*fields, kAllowed);
  if (clauses.assignments.empty()) return WriteJSONError(res, 400, "no valid fields to update");
  const std::string id(URLParam(req, "id"));
  auto n = UpdateRow(*db_, "policies", clauses, id, *tenant);
  if (!n.ok() || *n == 0) return WriteJSONError(res, 404, "policy not found");
  WriteJSON(res, 200, base::Json{{"status", "updated"}, {"id", id}});
  // The audit records the body after translation, so it shows is_dry_run rather than mode.
  RecordAudit(req, "", "policy.updated", "policy", Payload({{"fields", std::move(*fields)}}), id);
}

void Server::HandleDeletePolicy(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, "");
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  if (!db_) return WriteJSONError(res, 503, kNoDatabase);
  const std::string id(URLParam(req, "id"));
  auto n = DeleteRow(*db_, "policies", id, *tenant);
  if (!n.ok() || *n == 0) return WriteJSONError(res, 404, "policy not found");
  WriteJSON(res, 200, base::Json{{"status", "deleted"}, {"id", id}});
  // A deletion's audit record carries no payload.
  RecordAudit(req, "", "policy.deleted", "policy", std::nullopt, id);
}

void Server::HandleListRules(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, req.QueryValue("tenant_id"));
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  std::vector<RuleItem> items;
  const ListAnswer<RuleItem> list{"rules", items};
  if (!db_) return WriteJSON(res, 200, list);
  ServerQuery q;
  if (!tenant->empty()) q.Where("tenant_id = " + q.Bind(*tenant));
  // scope, conditions and action are not coalesced and may be NULL. A NULL any_of reads as "[]".
  auto rows = q.Run(*db_,
                    "SELECT id::text, tenant_id::text, name, COALESCE(description, ''), scope::text, "
                    "conditions::text, COALESCE(any_of, '[]'::jsonb)::text, action::text, priority, severity, "
                    "enabled, source, created_at FROM rules" +
                        q.Clause() + " ORDER BY priority ASC LIMIT 200");
  if (!rows.ok()) return WriteJSONError(res, 500, "database query failed");
  for (const postgres::Row& r : rows->rows) {
    ServerRow row(r);
    // The documents may be NULL (written as null).
    auto doc = [&](size_t i) { return r.size() > i ? r[i].value_or("") : std::string(); };
    RuleItem rule{row.Text(0), row.Text(1), row.Text(2), row.Text(3),         doc(4),       doc(5),           doc(6),
                  doc(7),      row.Int(8),  row.Text(9), row.Text(10) == "t", row.Text(11), {row.Time(12), 0}};
    if (row.ok()) items.push_back(std::move(rule));
  }
  WriteJSON(res, 200, list);
}

void Server::HandleCreateRule(Request& req, Response& res) {
  auto body = DecodeCreateRule(req);
  if (!body.ok()) return WriteJSONError(res, 400, "invalid request body");
  auto tenant = ScopedTenant(req, body->tenant_id);
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  body->tenant_id = *tenant;
  // The check runs on the resolved tenant, after ScopedTenant.
  if (body->tenant_id.empty()) return WriteJSONError(res, 400, "tenant_id is required");
  // The shorthand: one condition on the tool's description.
  if ((!body->conditions || body->conditions->empty()) && !body->trigger_type.empty()) {
    body->conditions = std::vector<rules::Condition>{
        {.field = "tool.description",
         .op = body->trigger_type,
         .value = body->pattern.empty() ? base::Json(nullptr) : base::Json(body->pattern)}};
  }
  // The action is built from the raw action member and action_text, and its error message is
  // returned to the client.
  auto action = DecodeRuleAction(body->action_raw, body->action_text);
  if (!action.ok()) return WriteJSONError(res, 400, action.error().message());
  if (action->decision.empty()) return WriteJSONError(res, 400, "action.decision is required");
  // Defaults are filled in only after the action is known to carry a decision.
  if (body->name.empty()) body->name = "custom-rule";
  if (body->severity.empty()) body->severity = "medium";
  if (body->priority == 0) body->priority = 100;
  // All body checks come before this, so an invalid rule answers 400 even with no database.
  if (!db_) return WriteJSONError(res, 503, kNoDatabase);

  // The scope must name only the rule's own tenant.
  if (!ScopeWithinTenant(body->scope, body->tenant_id)) return WriteJSONError(res, 400, "invalid scope");
  auto scope = base::ToJson(body->scope);
  if (!scope.ok()) return WriteJSONError(res, 400, "invalid scope");
  auto conditions = DocumentOrNull(body->conditions);
  if (!conditions.ok()) return WriteJSONError(res, 400, "invalid conditions");
  auto any_of = DocumentOrNull(body->any_of);
  if (!any_of.ok()) return WriteJSONError(res, 400, "invalid any_of");
  auto action_doc = base::ToJson(*action);
  if (!action_doc.ok()) return WriteJSONError(res, 400, "invalid action");
  // The order must match $1 to $12 in the statement. An empty policy_id is bound as NULL, and the
  // tags are bound as PostgreSQL array text.
  const postgres::Value params[] = {body->tenant_id,
                                    body->policy_id.empty() ? postgres::Value() : body->policy_id,
                                    body->name,
                                    body->description,
                                    body->enabled ? "true" : "false",
                                    std::to_string(body->priority),
                                    *scope,
                                    *conditions,
                                    *any_of,
                                    *action_doc,
                                    body->severity,
                                    events::PGTextArray(body->tags)};
  // INSERT … SELECT … WHERE inserts nothing when the policy belongs to another tenant. No id then
  // comes back, and the handler answers 500 rather than 400.
  auto row = db_->Pool().QueryRow(
      ServerDBContext(),
      // The owning policy must be the rule's tenant's: a rule may not join (and
      // be exported with) another tenant's policy.
      "INSERT INTO rules (tenant_id, policy_id, name, description, enabled, priority, scope, conditions, any_of, "
      "action, severity, tags, source) SELECT $1::uuid, $2::uuid, $3, $4, $5::boolean, $6::integer, $7::jsonb, "
      "$8::jsonb, $9::jsonb, $10::jsonb, $11, $12::text[], 'db' WHERE $2::uuid IS NULL OR EXISTS (SELECT 1 FROM "
      "policies p WHERE p.id = $2::uuid AND p.tenant_id = $1::uuid) RETURNING id::text",
      params);
  if (!row.ok() || row->empty() || !(*row)[0]) return WriteJSONError(res, 500, "failed to create rule");
  const std::string id = *(*row)[0];
  // The reload runs before the answer is sent. A failed reload is only logged: the rule stays
  // created and the answer is still 201.
  if (rules_engine_) {
    if (auto st = rules_engine_->Reload(ServerDBContext()); !st.ok()) {
      logger_.Warn("control-plane: rules reload after create failed", {{"error", st.error()}});
    }
  }
  WriteJSON(res, 201, base::Json{{"status", "created"}, {"id", id}});
  RecordAudit(req, body->tenant_id, "rule.created", "rule",
              Payload({{"name", body->name}, {"severity", body->severity}}), id);
}

void Server::HandleUpdateRule(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, "");
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  auto fields = DecodeObjectBody(req);
  if (!fields.ok()) return WriteJSONError(res, 400, "invalid request body");
  if (!db_) return WriteJSONError(res, 503, kNoDatabase);
  const std::string id(URLParam(req, "id"));

  // A non-empty string action_text becomes {"decision": ...} and overwrites any action member. An
  // empty or non-string action_text is just removed.
  if (auto text = fields->find("action_text"); text != fields->end()) {
    if (text->is_string() && !text->get_ref<const std::string&>().empty()) {
      (*fields)["action"] = base::Json{{"decision", PolicyDecision(text->get_ref<const std::string&>())}};
    }
    fields->erase("action_text");
  }
  // The documents are checked as the rule store reads them back: one that
  // does not read would break every later load of the rules.
  std::optional<rules::RuleScope> scope;
  // The decoded scope is kept for the owner check further down.
  if (auto v = fields->find("scope"); v != fields->end()) {
    auto decoded = rules::RuleScope::FromJson(*v);
    if (!decoded.ok()) return WriteJSONError(res, 400, "invalid scope");
    scope = std::move(*decoded);
  }
  // conditions and any_of are only validated here; they are stored as sent.
  if (auto v = fields->find("conditions"); v != fields->end() && !rules::ConditionsFromJson(*v).ok()) {
    return WriteJSONError(res, 400, "invalid conditions");
  }
  if (auto v = fields->find("any_of"); v != fields->end() && !rules::AnyOfFromJson(*v).ok()) {
    return WriteJSONError(res, 400, "invalid any_of");
  }
  // The action is decoded and re-encoded, so the stored document takes DecodeRuleAction's form. If
  // re-parsing fails, the member becomes null.
  if (auto v = fields->find("action"); v != fields->end()) {
    auto raw = base::ToJson(*v);
    if (raw.ok()) {
      auto action = DecodeRuleAction(*raw, "");
      if (!action.ok()) return WriteJSONError(res, 400, action.error().message());
      *v = base::ParseJson(*base::ToJson(*action)).value_or(nullptr);
    }
  }

  // The documents and the tags as PostgreSQL reads them.
  base::Json params = *fields;
  // Each document is replaced by its JSON text, so it is bound as a text value.
  for (const char* doc : {"scope", "conditions", "any_of", "action"}) {
    if (auto v = params.find(doc); v != params.end()) {
      if (auto text = base::ToJson(*v); text.ok()) *v = std::move(*text);
    }
  }
  // Only an array that reads as strings becomes PostgreSQL array text; any other tags value stays
  // as JSON.
  if (auto v = params.find("tags"); v != params.end() && v->is_array()) {
    std::vector<std::string> tags;
    if (base::ReadMember(params, "tags", tags).ok()) *v = events::PGTextArray(tags);
  }
  static constexpr std::string_view kAllowed[] = {"name",     "description", "enabled",  "priority",
                                                  "scope",    "conditions",  "any_of",   "action",
                                                  "severity", "tags",        "policy_id"};
  const UpdateClauses clauses = BuildUpdateClauses(params, kAllowed);
  if (clauses.assignments.empty()) return WriteJSONError(res, 400, "no valid fields to update");

  // The lookup runs only when the new scope names tenants, since an empty list always passes
  // ScopeWithinTenant.
  if (scope && !scope->tenant_ids.empty()) {
    // The rule's own tenant decides what its scope may name.
    ServerQuery q;
    q.Where("id = " + q.Bind(id));
    // The caller's own tenant limits the lookup, so another tenant's rule answers 404 here before
    // any update.
    if (!tenant->empty()) q.Where("tenant_id = " + q.Bind(*tenant));
    auto owner = q.Run(*db_, "SELECT tenant_id::text FROM rules" + q.Clause());
    if (!owner.ok() || owner->rows.empty() || !owner->rows[0].at(0)) {
      return WriteJSONError(res, 404, "rule not found");
    }
    if (!ScopeWithinTenant(*scope, *owner->rows[0][0])) return WriteJSONError(res, 400, "invalid scope");
  }
  // UpdateRow also adds the owning-policy check when policy_id is being changed.
  auto n = UpdateRow(*db_, "rules", clauses, id, *tenant);
  if (!n.ok() || *n == 0) return WriteJSONError(res, 404, "rule not found");
  // Unlike create, the reload result is ignored without logging.
  if (rules_engine_) (void)rules_engine_->Reload(ServerDBContext());
  WriteJSON(res, 200, base::Json{{"status", "updated"}, {"id", id}});
  RecordAudit(req, "", "rule.updated", "rule", Payload({{"fields", std::move(*fields)}}), id);
}

void Server::HandleDeleteRule(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, "");
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  if (!db_) return WriteJSONError(res, 503, kNoDatabase);
  const std::string id(URLParam(req, "id"));
  auto n = DeleteRow(*db_, "rules", id, *tenant);
  if (!n.ok() || *n == 0) return WriteJSONError(res, 404, "rule not found");
  // The reload runs before the answer, so the deleted rule is gone from the engine's list by then.
  if (rules_engine_) (void)rules_engine_->Reload(ServerDBContext());
  WriteJSON(res, 200, base::Json{{"status", "deleted"}, {"id", id}});
  RecordAudit(req, "", "rule.deleted", "rule", std::nullopt, id);
}

}  // namespace orvel::controlplane
