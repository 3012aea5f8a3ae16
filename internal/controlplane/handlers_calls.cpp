// The calls list (SQLite in the daemon) and the events list (a server
// database only; the daemon answers an empty list).
#include <string>
#include <vector>

#include "internal/controlplane/helpers.h"
#include "internal/controlplane/server.h"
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

}  // namespace

void Server::HandleListCalls(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, req.QueryValue("tenant_id"));
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  const Pagination page = ParsePagination(req);
  if (sqlite_pool_ == nullptr) return WriteJSON(res, 200, base::Json::array());
  auto items = ListCallsSQLite(*sqlite_pool_, *tenant, req.QueryValue("method"), req.QueryValue("tool_name"), page);
  if (!items.ok()) return WriteJSONError(res, 500, "database query failed");
  WriteJSON(res, 200, *items);
}

void Server::HandleListEvents(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, req.QueryValue("tenant_id"));
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  WriteJSON(res, 200, base::Json::array());
}

}  // namespace orvel::controlplane
