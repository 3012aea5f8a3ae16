// The dashboard's summary counters and its two server lists. With a server
// database everything is counted there; without one (the daemon) the
// summary counts hosts from the presence table and the endpoint inventory,
// and the rest from SQLite, and the server lists are empty.
#include <optional>
#include <set>
#include <string>

#include "internal/controlplane/helpers.h"
#include "internal/controlplane/server.h"
#include "internal/controlplane/server_db.h"
#include "internal/storage/sqlite/stored_time.h"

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

// The newest snapshot of a server whose tools changed, keys in ascending
// order.
struct ToolSnapshot {
  std::string id;
  std::string server_id;
  std::string checksum;
  base::Time snapshot_at;
  std::string payload;  // the stored JSON, embedded

  void WriteJson(base::JsonWriter& w) const {
    w.BeginObject();
    w.Field("checksum", checksum);
    w.Field("id", id);
    w.Key("payload").Raw(payload);
    w.Field("server_id", server_id);
    w.Field("snapshot_at", snapshot_at.FormatRFC3339Nano());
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
// Times are compared as instants (julianday, to the millisecond), whatever
// form a row holds; the detections' indexes on the tenant, the severity and
// julianday(created_at) serve both counts, with a tenant and without.
void PopulateSummarySQLite(sqlite::Handle& db, std::string_view tenant, base::Time now, Summary& s) {
  const std::string day_ago = sqlite::TimeText(now.Add(-std::chrono::hours(24)));
  const std::string now_text = sqlite::TimeText(now);
  if (auto n = Count(db, "detections", "julianday(created_at) >= julianday(?)", tenant, {day_ago})) {
    s.events = s.detections_24h = *n;
  }
  if (auto n = Count(db, "detections", "julianday(created_at) >= julianday(?) AND severity IN ('high', 'critical')",
                     tenant, {day_ago})) {
    s.alerts = *n;
  }
  // A pending request past its expiry is no longer waiting for anyone.
  if (auto n =
          Count(db, "approvals", "status = 'pending' AND julianday(expires_at) > julianday(?)", tenant, {now_text})) {
    s.pending_approvals = *n;
  }
  if (auto n = Count(db, "mcp_servers", "1 = 1", tenant, {})) s.server_count = *n;
  // The states a live session is in ("closed" and "error" ended it).
  if (auto n = Count(db, "sessions", "state IN ('initializing', 'ready')", tenant, {})) s.active_sessions = *n;
}

// One count of the server database's `table` under `where` (a condition
// of `q`), of `tenant` when it is not empty; 0 when it fails.
int64_t CountServer(postgres::DB& db, ServerQuery q, std::string_view table, std::string_view tenant) {
  if (!tenant.empty()) q.Where("tenant_id = " + q.Bind(std::string(tenant)));
  auto rows = q.Run(db, "SELECT count(*) FROM " + std::string(table) + q.Clause());
  if (!rows.ok() || rows->rows.empty()) return 0;
  ServerRow row(rows->rows.front());
  const int64_t n = row.Int(0);
  return row.ok() ? n : 0;
}

// The nine server-database counts.
void PopulateSummaryServer(postgres::DB& db, std::string_view tenant, base::Time now, Summary& s) {
  // Each count is its own statement: `where` holds fixed conditions, `live`
  // the agents not tombstoned and seen within a window.
  auto where = [](std::initializer_list<std::string_view> conditions) {
    ServerQuery q;
    for (std::string_view c : conditions) q.Where(std::string(c));
    return q;
  };
  auto live = [&](base::Duration seen_within, std::optional<base::Duration> seen_before) {
    ServerQuery q = where({"tombstoned_at IS NULL"});
    q.Where("last_seen_at >= " + q.Bind(now.Add(-seen_within)));
    if (seen_before) q.Where("last_seen_at < " + q.Bind(now.Add(-*seen_before)));
    return q;
  };
  const base::Duration healthy = std::chrono::seconds(90);
  const base::Duration known = std::chrono::minutes(15);
  s.agents = CountServer(db, live(healthy, std::nullopt), "agents", tenant);
  s.total_agents = CountServer(db, live(known, std::nullopt), "agents", tenant);
  s.unhealthy_agents = CountServer(db, live(known, healthy), "agents", tenant);
  ServerQuery day = where({});
  day.Where("created_at >= " + day.Bind(now.Add(-std::chrono::hours(24))));
  s.events = s.detections_24h = CountServer(db, day, "detections", tenant);
  s.alerts = CountServer(
      db, where({"status IN ('open', 'investigating')", "severity IN ('high', 'critical')"}), "incidents", tenant);
  s.active_sessions = CountServer(db, where({"state IN ('initializing', 'ready')"}), "sessions", tenant);
  // A pending request past its expiry is no longer waiting for anyone.
  ServerQuery pending = where({"status = 'pending'"});
  pending.Where("expires_at > " + pending.Bind(now));
  s.pending_approvals = CountServer(db, pending, "approvals", tenant);
  s.server_count = CountServer(db, where({}), "mcp_servers", tenant);
  s.recent_incidents = CountServer(db, day, "incidents", tenant);
}

}  // namespace

void Server::HandleDashboardSummary(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, req.QueryValue("tenant_id"));
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  Summary s;
  const base::Time now = clock_->Now();
  if (db_) {
    PopulateSummaryServer(*db_, *tenant, now, s);
    return WriteJSON(res, 200, s);
  }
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
  if (!db_) return WriteJSON(res, 200, base::Json{{"servers", base::Json::array()}, {"total", 0}});
  ServerQuery q;
  q.Where("trust_score < 0.5");
  if (!tenant->empty()) q.Where("tenant_id = " + q.Bind(*tenant));
  auto rows = q.Run(*db_,
                    "SELECT id::text, tenant_id::text, name, COALESCE(url, ''), transport, trust_score, status, "
                    "first_seen_at, last_seen_at FROM mcp_servers" +
                        q.Clause() + " ORDER BY trust_score ASC LIMIT 20");
  if (!rows.ok()) return WriteJSONError(res, 500, "database query failed");
  const std::vector<base::Json> servers = CollectServerRows(*rows);
  WriteJSON(res, 200, base::Json{{"servers", servers}, {"total", servers.size()}});
}

void Server::HandleChangedTools(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, req.QueryValue("tenant_id"));
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  if (!db_) return WriteJSON(res, 200, base::Json{{"tools", base::Json::array()}, {"total", 0}});
  // The newest snapshot of the last day of each server whose snapshots of
  // the last day hold more than one checksum.
  ServerQuery q;
  q.Where("captured_at >= " + q.Bind(clock_->Now().Add(-std::chrono::hours(24))));
  if (!tenant->empty()) q.Where("tenant_id = " + q.Bind(*tenant));
  const std::string recent = q.Clause();
  auto rows = q.Run(*db_,
                    "SELECT DISTINCT ON (server_id) id::text, server_id::text, checksum, captured_at, payload::text "
                    "FROM tool_snapshots" +
                        recent + " AND server_id IN (SELECT server_id FROM tool_snapshots" + recent +
                        " GROUP BY server_id HAVING count(DISTINCT checksum) > 1)"
                        " ORDER BY server_id, captured_at DESC LIMIT 50");
  if (!rows.ok()) return WriteJSONError(res, 500, "database query failed");
  std::vector<ToolSnapshot> tools;
  for (const auto& r : rows->rows) {
    ServerRow row(r);
    ToolSnapshot snapshot{.id = row.Text(0),
                          .server_id = row.Text(1),
                          .checksum = row.Text(2),
                          .snapshot_at = row.Time(3),
                          .payload = row.Json(4)};
    if (row.ok()) tools.push_back(std::move(snapshot));
  }
  WriteJSON(res, 200, ListAnswer<ToolSnapshot>{"tools", tools});
}

}  // namespace orvel::controlplane
