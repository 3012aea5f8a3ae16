// Policies and rules over REST. They live in the server database's
// `policies` and `rules` tables; the daemon has none (its rules engine reads
// the SQLite rules, the YAML packs and the built-in set, none of which these
// routes touch), so its lists answer empty and a change that passes its
// checks answers 503. The server database's statements come with that
// database.
#include <string>

#include "internal/controlplane/body.h"
#include "internal/controlplane/helpers.h"
#include "internal/controlplane/server.h"
#include "internal/policy/rules/rule.h"

namespace orvel::controlplane {
namespace {

constexpr std::string_view kNoDatabase = "database not configured";

// Reads the text members named in `fields`; a member of another JSON kind
// is an error.
base::Status ReadTexts(const base::Json& obj, std::initializer_list<std::pair<const char*, std::string*>> fields) {
  for (auto [key, field] : fields) {
    if (auto st = base::ReadMember(obj, key, *field); !st.ok()) return st;
  }
  return base::OkStatus();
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

// What the daemon reads of a rule creation body. Every other member is
// still checked for its JSON kind, as the server database's insert reads
// it, so a wrong type is refused the same way with or without a database.
struct CreateRuleBody {
  std::string tenant_id;
  std::string action_raw;  // the member's JSON text; empty when absent
  std::string action_text;
};

base::Result<CreateRuleBody> DecodeCreateRule(const httpserver::Request& req) {
  auto obj = DecodeObjectBody(req);
  if (!obj.ok()) return obj.error();
  CreateRuleBody b;
  std::string policy_id, name, description, severity, trigger_type, pattern;
  auto st = ReadTexts(*obj, {{"tenant_id", &b.tenant_id},
                             {"policy_id", &policy_id},
                             {"name", &name},
                             {"description", &description},
                             {"severity", &severity},
                             {"trigger_type", &trigger_type},
                             {"pattern", &pattern},
                             {"action_text", &b.action_text}});
  if (!st.ok()) return st.error();
  int64_t priority = 0;
  bool enabled = true;
  std::vector<std::string> tags;
  if (st = base::ReadMember(*obj, "priority", priority); !st.ok()) return st.error();
  if (st = base::ReadMember(*obj, "enabled", enabled); !st.ok()) return st.error();
  if (st = base::ReadMember(*obj, "tags", tags); !st.ok()) return st.error();
  if (const base::Json* v = base::Member(*obj, "scope")) {
    if (auto scope = rules::RuleScope::FromJson(*v); !scope.ok()) return scope.error();
  }
  if (const base::Json* v = base::Member(*obj, "conditions")) {
    if (auto conditions = rules::ConditionsFromJson(*v); !conditions.ok()) return conditions.error();
  }
  if (const base::Json* v = base::Member(*obj, "any_of")) {
    if (auto any_of = rules::AnyOfFromJson(*v); !any_of.ok()) return any_of.error();
  }
  if (const base::Json* v = base::Member(*obj, "action")) {
    auto raw = base::ToJson(*v);
    if (!raw.ok()) return raw.error();
    b.action_raw = std::move(*raw);
  }
  return b;
}

}  // namespace

void Server::HandleListPolicies(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, req.QueryValue("tenant_id"));
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  WriteJSON(res, 200, base::Json{{"policies", base::Json::array()}, {"total", 0}});
}

void Server::HandleCreatePolicy(Request& req, Response& res) {
  auto body = DecodeCreatePolicy(req);
  if (!body.ok()) return WriteJSONError(res, 400, "invalid request body");
  auto tenant = ScopedTenant(req, body->tenant_id);
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  if (body->name.empty() || tenant->empty()) return WriteJSONError(res, 400, "name and tenant_id are required");
  WriteJSONError(res, 503, kNoDatabase);
}

void Server::HandleUpdatePolicy(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, "");
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  if (!DecodeObjectBody(req).ok()) return WriteJSONError(res, 400, "invalid request body");
  WriteJSONError(res, 503, kNoDatabase);
}

void Server::HandleDeletePolicy(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, "");
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  WriteJSONError(res, 503, kNoDatabase);
}

void Server::HandleListRules(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, req.QueryValue("tenant_id"));
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  WriteJSON(res, 200, base::Json{{"rules", base::Json::array()}, {"total", 0}});
}

void Server::HandleCreateRule(Request& req, Response& res) {
  auto body = DecodeCreateRule(req);
  if (!body.ok()) return WriteJSONError(res, 400, "invalid request body");
  auto tenant = ScopedTenant(req, body->tenant_id);
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  if (tenant->empty()) return WriteJSONError(res, 400, "tenant_id is required");
  auto action = DecodeRuleAction(body->action_raw, body->action_text);
  if (!action.ok()) return WriteJSONError(res, 400, action.error().message());
  if (action->decision.empty()) return WriteJSONError(res, 400, "action.decision is required");
  // The shorthand condition and the defaults (name "custom-rule", severity
  // "medium", priority 100, enabled) matter only to the server database's
  // insert.
  WriteJSONError(res, 503, kNoDatabase);
}

void Server::HandleUpdateRule(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, "");
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  if (!DecodeObjectBody(req).ok()) return WriteJSONError(res, 400, "invalid request body");
  WriteJSONError(res, 503, kNoDatabase);
}

void Server::HandleDeleteRule(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, "");
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  WriteJSONError(res, 503, kNoDatabase);
}

}  // namespace orvel::controlplane
