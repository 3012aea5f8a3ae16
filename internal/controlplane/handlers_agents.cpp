// The registered agents (rows of `agents`): the list (SQLite in the
// daemon), self-registration, promote and block (one or in bulk; a server
// database only), and the collector that tombstones agents that stopped
// reporting.
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/base/ticker.h"
#include "internal/base/uuid.h"
#include "internal/controlplane/body.h"
#include "internal/controlplane/helpers.h"
#include "internal/controlplane/router.h"
#include "internal/controlplane/server.h"
#include "internal/controlplane/sqlite_list.h"

namespace orvel::controlplane {
namespace {

// One row of `agents` as the SQLite list writes it, keys in ascending order.
struct AgentItem {
  std::string id;
  std::string tenant_id;
  std::string name;
  std::string kind;
  std::string hostname;
  std::string version;
  std::string status;
  std::optional<StoredTime> last_seen_at;
  StoredTime created_at;

  void WriteJson(base::JsonWriter& w) const {
    w.BeginObject();
    w.Key("blocked_at").Null();
    w.Field("classification", "shadow_agent");
    w.Field("created_at", created_at);
    w.Field("first_seen_at", created_at);
    w.Field("hostname", hostname);
    w.Field("id", id);
    w.Field("kind", kind);
    w.Field("last_seen_at", last_seen_at);
    w.Field("name", name);
    w.Field("status", status);
    w.Field("tenant_id", tenant_id);
    w.Field("version", version);
    w.EndObject();
  }
};

// Newest last report first (ordered as instants; never-seen agents last),
// of `tenant` when it is not empty.
base::Result<std::vector<AgentItem>> ListAgentsSQLite(sqlite::Handle& db, std::string_view tenant, Pagination page) {
  auto rows = QueryNewestFirst(db,
                               "SELECT id, tenant_id, name, kind, IFNULL(hostname, ''), IFNULL(version, ''), status, "
                               "last_seen_at, created_at FROM agents",
                               "last_seen_at", {{"tenant_id", tenant}}, page);
  if (!rows.ok()) return rows.error();
  std::vector<AgentItem> items;
  while (rows->Next()) {
    AgentItem item{.id = rows->Text(0),
                   .tenant_id = rows->Text(1),
                   .name = rows->Text(2),
                   .kind = rows->Text(3),
                   .hostname = rows->Text(4),
                   .version = rows->Text(5),
                   .status = rows->Text(6),
                   .created_at = ParseSQLiteTimestamp(rows->TextView(8))};
    if (!rows->TextView(7).empty()) item.last_seen_at = ParseSQLiteTimestamp(rows->TextView(7));
    items.push_back(std::move(item));
  }
  if (!rows->Err().ok()) return rows->Err();
  return items;
}

// Equal texts, in a time that depends only on their length.
bool SecretEqual(std::string_view given, std::string_view secret) {
  if (given.size() != secret.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < given.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ secret[i]);
  return diff == 0;
}

// "900 seconds": the whole seconds of `d`.
std::string FormatPGInterval(base::Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " seconds";
}

}  // namespace

void Server::HandleListAgents(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, req.QueryValue("tenant_id"));
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  const Pagination page = ParsePagination(req);
  if (sqlite_pool_ == nullptr) return WriteJSON(res, 200, base::Json::array());
  auto items = ListAgentsSQLite(*sqlite_pool_, *tenant, page);
  if (!items.ok()) return WriteJSONError(res, 500, "database query failed");
  WriteJSON(res, 200, *items);
}

void Server::HandleAgentRegister(Request& req, Response& res) {
  const auto& auth = cfg_.auth;
  if (auth.agent_shared_secret.empty()) {
    return WriteJSONError(res, 404, "agent registration is not enabled on this deployment");
  }
  if (auth.agent_tenant_id.empty()) {
    logger_.Error(
        "control-plane: agent_shared_secret is set but agent_tenant_id is empty — registration refused (security "
        "pre-review H-tenant-self-reg)");
    return WriteJSONError(res, 503, "agent registration is misconfigured: agent_tenant_id is required");
  }
  if (!base::Uuid::Parse(auth.agent_tenant_id).ok()) {
    logger_.Error("control-plane: agent_tenant_id is not a UUID — registration refused",
                  {{"value", auth.agent_tenant_id}});
    return WriteJSONError(res, 503, "agent registration is misconfigured: agent_tenant_id must be a UUID");
  }
  if (!SecretEqual(req.headers.Get("X-Agent-Secret"), auth.agent_shared_secret)) {
    return WriteJSONError(res, 401, "invalid or missing X-Agent-Secret");
  }
  auto body = DecodeObjectBody(req);
  std::string tenant_id, name, kind, hostname, version;
  if (!body.ok() || !base::ReadMember(*body, "tenant_id", tenant_id).ok() ||
      !base::ReadMember(*body, "name", name).ok() || !base::ReadMember(*body, "kind", kind).ok() ||
      !base::ReadMember(*body, "hostname", hostname).ok() || !base::ReadMember(*body, "version", version).ok()) {
    return WriteJSONError(res, 400, "invalid JSON body");
  }
  if (name.empty() || kind.empty()) return WriteJSONError(res, 400, "name and kind are required");
  if (!tenant_id.empty() && tenant_id != auth.agent_tenant_id) {
    logger_.Warn(
        "control-plane: agent register body tenant_id ignored — server stamps from agent_tenant_id",
        {{"body_tenant_id", tenant_id}, {"server_tenant_id", auth.agent_tenant_id}, {"name", name}, {"kind", kind}});
  }
  if (kind != "agent" && kind != "cortex" && kind != "sensor" && kind != "gateway") {
    return WriteJSONError(res, 400, "kind must be one of: gateway, agent, sensor, cortex");
  }
  WriteJSONError(res, 503, "database unavailable");
}

void Server::HandlePromoteAgent(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, "");
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  if (URLParam(req, "id").empty()) return WriteJSONError(res, 400, "id is required");
  WriteJSONError(res, 503, "database not configured");
}

void Server::HandleBlockAgent(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, "");
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  if (URLParam(req, "id").empty()) return WriteJSONError(res, 400, "id is required");
  WriteJSONError(res, 503, "database not configured");
}

void Server::HandleBulkAgentAction(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, "");
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  auto body = DecodeObjectBody(req);
  std::string action;
  std::vector<std::string> ids;
  if (!body.ok() || !base::ReadMember(*body, "action", action).ok() || !base::ReadMember(*body, "ids", ids).ok()) {
    return WriteJSONError(res, 400, "invalid request body");
  }
  if (action != "promote" && action != "block") return WriteJSONError(res, 400, "action must be 'promote' or 'block'");
  if (ids.empty()) return WriteJSONError(res, 400, "ids must be a non-empty array");
  if (ids.size() > 100) return WriteJSONError(res, 400, "too many ids; max is 100 per call");
  WriteJSONError(res, 503, "database not configured");
}

base::Status Server::RunAgentGC(const base::Context& ctx, AgentGCConfig config) {
  if (!db_) {
    logger_.Info("agent-gc: skipped (no database configured)");
    return {};
  }
  const base::Duration stale_after =
      config.stale_after > base::Duration::zero() ? config.stale_after : std::chrono::minutes(15);
  const base::Duration interval = config.interval > base::Duration::zero() ? config.interval : std::chrono::minutes(5);
  logger_.Info("agent-gc: starting",
               {{"stale_after", base::FormatDuration(stale_after)}, {"interval", base::FormatDuration(interval)}});
  // One update: live, unblocked agents last seen before the bound get their
  // tombstone.
  const auto sweep = [&]() -> base::Status {
    const std::vector<postgres::Value> params{FormatPGInterval(stale_after)};
    auto n = db_->Pool().Exec(ctx,
                              "UPDATE agents SET tombstoned_at = now(), updated_at = now() WHERE tombstoned_at IS "
                              "NULL AND blocked_at IS NULL AND last_seen_at IS NOT NULL AND last_seen_at < now() - "
                              "$1::interval",
                              params);
    if (!n.ok()) return base::Error::Wrap(n.error(), "agent-gc: sweep");
    if (*n > 0) {
      logger_.Info("agent-gc: tombstoned stale agents",
                   {{"count", *n}, {"stale_after", base::FormatDuration(stale_after)}});
    }
    return {};
  };
  if (base::Status st = sweep(); !st.ok()) logger_.Warn("agent-gc: initial sweep failed", {{"error", st.error()}});
  base::RunEvery(ctx, interval, [&] {
    if (base::Status st = sweep(); !st.ok()) logger_.Warn("agent-gc: sweep failed", {{"error", st.error()}});
  });
  logger_.Info("agent-gc: stopping");
  return {};
}

}  // namespace orvel::controlplane
