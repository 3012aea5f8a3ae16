// The dashboard's summary counters and its two server lists. Without a
// server database the summary counts hosts from the presence table and the
// endpoint inventory, and the rest from SQLite; the server lists need a
// server database.
#include <set>
#include <string>

#include "internal/controlplane/helpers.h"
#include "internal/controlplane/server.h"
#include "internal/storage/sqlite/timekey.h"

namespace orvel::controlplane {
namespace {

// The ten counters, every one always written, keys in ascending order.
struct Summary {
  int64_t active_sessions = 0;
  int64_t agents = 0;
  int64_t alerts = 0;
  int64_t detections_24h = 0;
  int64_t events = 0;
  int64_t pending_approvals = 0;
  int64_t recent_incidents = 0;
  int64_t server_count = 0;
  int64_t total_agents = 0;
  int64_t unhealthy_agents = 0;

  void WriteJson(base::JsonWriter& w) const {
    w.BeginObject();
    w.Field("active_sessions", active_sessions);
    w.Field("agents", agents);
    w.Field("alerts", alerts);
    w.Field("detections_24h", detections_24h);
    w.Field("events", events);
    w.Field("pending_approvals", pending_approvals);
    w.Field("recent_incidents", recent_incidents);
    w.Field("server_count", server_count);
    w.Field("total_agents", total_agents);
    w.Field("unhealthy_agents", unhealthy_agents);
    w.EndObject();
  }
};

// One single-row count of `table` under `where` (bound to `args`), of
// `tenant` when it is not empty; nullopt when it fails.
std::optional<int64_t> Count(sqlite::Handle& db, std::string_view table, std::string_view where,
                             std::string_view tenant, std::vector<sqlite::Arg> args) {
  std::string sql = "SELECT COUNT(*) FROM " + std::string(table) + " WHERE " + std::string(where);
  if (!tenant.empty()) {
    sql += " AND tenant_id = ?";
    args.emplace_back(tenant);
  }
  auto row = db.QueryRowArgs(base::Context(), sql, args);
  if (!row.ok()) return std::nullopt;
  return row->Int64(0);
}

// The SQLite counters; a count that fails leaves its keys as they are.
// Times are compared as instants (time_key), whatever form a row holds.
void PopulateSummarySQLite(sqlite::Handle& db, std::string_view tenant, base::Time now, Summary& s) {
  const std::string day_ago = sqlite::TimeKey(now.Add(-std::chrono::hours(24)));
  const std::string now_key = sqlite::TimeKey(now);
  if (auto n = Count(db, "detections", "time_key(created_at) >= ?", tenant, {day_ago})) {
    s.events = s.detections_24h = *n;
  }
  if (auto n = Count(db, "detections", "time_key(created_at) >= ? AND severity IN ('high', 'critical')", tenant,
                     {day_ago})) {
    s.alerts = *n;
  }
  // A pending request past its expiry is no longer waiting for anyone.
  if (auto n = Count(db, "approvals", "status = 'pending' AND time_key(expires_at) > ?", tenant, {now_key})) {
    s.pending_approvals = *n;
  }
  if (auto n = Count(db, "mcp_servers", "1 = 1", tenant, {})) s.server_count = *n;
  // The states a live session is in ("closed" and "error" ended it).
  if (auto n = Count(db, "sessions", "state IN ('initializing', 'ready')", tenant, {})) s.active_sessions = *n;
}

}  // namespace

void Server::HandleDashboardSummary(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, req.QueryValue("tenant_id"));
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  Summary s;
  const base::Time now = clock_->Now();
  const base::Time bound = now.Add(-kActiveHostWindow);
  // The hosts that reported within the bound, or (after a restart, before
  // their next report) that the endpoint inventory saw within it.
  int64_t hosts = ActiveHostCount(*tenant, bound);
  if (endpoint_store_) {
    if (auto rows = endpoint_store_->ListActiveByTenant(base::Context(), *tenant, bound); rows.ok()) {
      std::set<std::string_view> ids;
      for (const auto& p : *rows) ids.insert(p.host_id);
      hosts = std::max(hosts, static_cast<int64_t>(ids.size()));
    }
  }
  s.agents = s.total_agents = hosts;
  if (sqlite_pool_ != nullptr) PopulateSummarySQLite(*sqlite_pool_, *tenant, now, s);
  WriteJSON(res, 200, s);
}

void Server::HandleRiskyServers(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, req.QueryValue("tenant_id"));
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  WriteJSON(res, 200, base::Json{{"servers", base::Json::array()}, {"total", 0}});
}

void Server::HandleChangedTools(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, req.QueryValue("tenant_id"));
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  WriteJSON(res, 200, base::Json{{"tools", base::Json::array()}, {"total", 0}});
}

}  // namespace orvel::controlplane
