// The calls list (the server database, else SQLite as in the daemon) and
// the events list (a server database only; the daemon answers an empty
// list).
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "internal/controlplane/helpers.h"
#include "internal/controlplane/server.h"
#include "internal/controlplane/server_db.h"
#include "internal/controlplane/sqlite_list.h"

namespace orvel::controlplane {
namespace {

// One row of `calls` as the list writes it, keys in ascending order.
struct CallItem {
  std::string id;
  std::string session_id;
  std::string tenant_id;
  std::string server_id;
  std::string method;
  std::string tool_name;
  int64_t duration_ms = 0;
  std::string verdict;  // compact JSON, embedded as it is
  StoredTime called_at;

  void WriteJson(base::JsonWriter& w) const {
    w.BeginObject();
    w.Field("called_at", called_at);
    w.Field("duration_ms", duration_ms);
    w.Field("id", id);
    w.Field("method", method);
    w.Field("server_id", server_id);
    w.Field("session_id", session_id);
    w.Field("tenant_id", tenant_id);
    w.Field("tool_name", tool_name);
    w.Key("verdict").Raw(verdict);
    w.EndObject();
  }
};

// The newest calls first (ordered as instants), filtered by each of tenant,
// method and tool name that is not empty. A row whose verdict is not JSON
// cannot be written and is left out.
base::Result<std::vector<CallItem>> ListCallsSQLite(sqlite::Handle& db, std::string_view tenant,
                                                    std::string_view method, std::string_view tool_name,
                                                    Pagination page) {
  auto rows =
      QueryNewestFirst(db,
                       "SELECT id, IFNULL(session_id, ''), tenant_id, IFNULL(server_id, ''), method, "
                       "IFNULL(tool_name, ''), IFNULL(duration_ms, 0), IFNULL(verdict, '{}'), called_at FROM calls",
                       "called_at", {{"tenant_id", tenant}, {"method", method}, {"tool_name", tool_name}}, page);
  if (!rows.ok()) return rows.error();
  std::vector<CallItem> items;
  while (rows->Next()) {
    auto verdict = base::CompactJson(rows->TextView(7));
    if (!verdict.ok()) continue;  // not JSON: the row cannot be written
    items.push_back({.id = rows->Text(0),
                     .session_id = rows->Text(1),
                     .tenant_id = rows->Text(2),
                     .server_id = rows->Text(3),
                     .method = rows->Text(4),
                     .tool_name = rows->Text(5),
                     .duration_ms = rows->Int64(6),
                     .verdict = std::move(*verdict),
                     .called_at = ParseSQLiteTimestamp(rows->TextView(8))});
  }
  if (!rows->Err().ok()) return rows->Err();
  return items;
}

// The server database's calls, newest first, with the same filters.
base::Result<std::vector<CallItem>> ListCallsServer(postgres::DB& db, std::string_view tenant,
                                                    std::string_view method, std::string_view tool_name,
                                                    Pagination page) {
  ServerQuery q;
  if (!tenant.empty()) q.Where("tenant_id = " + q.Bind(std::string(tenant)));
  if (!method.empty()) q.Where("method = " + q.Bind(std::string(method)));
  if (!tool_name.empty()) q.Where("tool_name = " + q.Bind(std::string(tool_name)));
  auto rows = q.Run(db,
                    "SELECT id::text, COALESCE(session_id::text, ''), tenant_id::text, COALESCE(server_id::text, ''), "
                    "method, COALESCE(tool_name, ''), COALESCE(duration_ms, 0), COALESCE(verdict::text, '{}'), "
                    "called_at FROM calls" +
                        q.Clause() + " ORDER BY called_at DESC" + q.Page(page));
  if (!rows.ok()) return rows.error();
  std::vector<CallItem> items;
  for (const auto& r : rows->rows) {
    ServerRow row(r);
    CallItem item{.id = row.Text(0),
                  .session_id = row.Text(1),
                  .tenant_id = row.Text(2),
                  .server_id = row.Text(3),
                  .method = row.Text(4),
                  .tool_name = row.Text(5),
                  .duration_ms = row.Int(6),
                  .verdict = row.Json(7),
                  .called_at = {row.Time(8)}};
    if (row.ok()) items.push_back(std::move(item));
  }
  return items;
}

// One detection as the events list writes it, keys in ascending order.
struct EventItem {
  std::string id;
  std::string severity;
  std::string decision;
  double risk_score = 0;
  std::string evidence;  // JSON text, written as a string
  base::Time created_at;

  void WriteJson(base::JsonWriter& w) const {
    w.BeginObject();
    w.Field("created_at", created_at.FormatRFC3339Nano());
    w.Field("decision", decision);
    w.Field("evidence", evidence);
    w.Field("id", id);
    w.Field("risk_score", risk_score);
    w.Field("severity", severity);
    w.EndObject();
  }
};

// The severities from the lowest; a filter by one of them takes it and
// every one after it.
constexpr std::string_view kSeverities[] = {"info", "low", "medium", "high", "critical"};

// The server database's detections, newest first: of `tenant`, of
// `severity` (a known level and those above it, else that text exactly),
// created within `since` before `now` (a positive duration; anything else
// adds no bound).
base::Result<std::vector<EventItem>> ListEventsServer(postgres::DB& db, std::string_view tenant,
                                                      std::string_view severity, std::string_view since,
                                                      base::Time now, Pagination page) {
  ServerQuery q;
  if (!tenant.empty()) q.Where("tenant_id = " + q.Bind(std::string(tenant)));
  if (!severity.empty()) {
    const auto* level = std::find(std::begin(kSeverities), std::end(kSeverities), severity);
    if (level == std::end(kSeverities)) {
      q.Where("severity = " + q.Bind(std::string(severity)));
    } else {
      std::string in;
      for (; level != std::end(kSeverities); ++level) in += (in.empty() ? "" : ", ") + q.Bind(std::string(*level));
      q.Where("severity IN (" + in + ")");
    }
  }
  if (auto d = base::ParseDuration(since); d.ok() && *d > base::Duration::zero()) {
    q.Where("created_at >= " + q.Bind(now.Add(-*d)));
  }
  auto rows = q.Run(db,
                    "SELECT id::text, severity, decision, risk_score, COALESCE(evidence::text, ''), created_at "
                    "FROM detections" +
                        q.Clause() + " ORDER BY created_at DESC" + q.Page(page));
  if (!rows.ok()) return rows.error();
  std::vector<EventItem> items;
  for (const auto& r : rows->rows) {
    ServerRow row(r);
    EventItem item{.id = row.Text(0),
                   .severity = row.Text(1),
                   .decision = row.Text(2),
                   .risk_score = row.Float(3),
                   .evidence = row.Text(4),
                   .created_at = row.Time(5)};
    if (!row.ok()) continue;
    auto evidence = base::CompactJson(item.evidence);
    item.evidence = evidence.ok() && !item.evidence.empty() ? std::move(*evidence) : "{}";
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

void Server::HandleListCalls(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, req.QueryValue("tenant_id"));
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  const Pagination page = ParsePagination(req);
  const std::string_view method = req.QueryValue("method");
  const std::string_view tool_name = req.QueryValue("tool_name");
  if (db_) {
    auto items = ListCallsServer(*db_, *tenant, method, tool_name, page);
    if (!items.ok()) return WriteJSONError(res, 500, "database query failed");
    return WriteJSON(res, 200, *items);
  }
  if (sqlite_pool_ == nullptr) return WriteJSON(res, 200, base::Json::array());
  auto items = ListCallsSQLite(*sqlite_pool_, *tenant, method, tool_name, page);
  if (!items.ok()) return WriteJSONError(res, 500, "database query failed");
  WriteJSON(res, 200, *items);
}

void Server::HandleListEvents(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, req.QueryValue("tenant_id"));
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  if (!db_) return WriteJSON(res, 200, base::Json::array());
  auto items = ListEventsServer(*db_, *tenant, req.QueryValue("severity"), req.QueryValue("since"), clock_->Now(),
                                ParsePagination(req));
  if (!items.ok()) return WriteJSONError(res, 500, "database query failed");
  WriteJSON(res, 200, *items);
}

}  // namespace orvel::controlplane
