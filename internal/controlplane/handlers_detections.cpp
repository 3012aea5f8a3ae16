// Detections (SQLite in the daemon), incidents and their evidence (a server
// database only: the daemon's schema has no incidents, so its lists are
// empty and its changes answer 503).
#include <string>
#include <vector>

#include "internal/controlplane/body.h"
#include "internal/controlplane/helpers.h"
#include "internal/controlplane/server.h"
#include "internal/controlplane/sqlite_list.h"

namespace orvel::controlplane {
namespace {

// One row of `detections` as the list writes it, keys in ascending order.
struct DetectionItem {
  std::string id;
  std::string tenant_id;
  std::string session_id;
  std::string call_id;
  std::string decision;
  std::string severity;
  double risk_score = 0;
  std::string evidence;  // the stored JSON text, written as a string
  StoredTime created_at;

  void WriteJson(base::JsonWriter& w) const {
    w.BeginObject();
    w.Field("call_id", call_id);
    w.Field("created_at", created_at);
    w.Field("decision", decision);
    w.Field("evidence", evidence);
    w.Field("id", id);
    w.Field("risk_score", risk_score);
    w.Field("session_id", session_id);
    w.Field("severity", severity);
    w.Field("tenant_id", tenant_id);
    w.EndObject();
  }
};

struct DetectionList {
  std::vector<DetectionItem> detections;

  void WriteJson(base::JsonWriter& w) const {
    w.BeginObject();
    w.Field("detections", detections);
    w.Field("total", static_cast<int64_t>(detections.size()));
    w.EndObject();
  }
};

// The newest detections first (ordered as instants), of `tenant` when it is
// not empty.
base::Result<std::vector<DetectionItem>> ListDetectionsSQLite(sqlite::Handle& db, std::string_view tenant,
                                                              Pagination page) {
  auto rows = QueryNewestFirst(db,
                               "SELECT id, tenant_id, IFNULL(session_id, ''), IFNULL(call_id, ''), decision, severity, "
                               "IFNULL(risk_score, 0), IFNULL(evidence, ''), created_at FROM detections",
                               "created_at", {{"tenant_id", tenant}}, page);
  if (!rows.ok()) return rows.error();
  std::vector<DetectionItem> items;
  while (rows->Next()) {
    items.push_back({.id = rows->Text(0),
                     .tenant_id = rows->Text(1),
                     .session_id = rows->Text(2),
                     .call_id = rows->Text(3),
                     .decision = rows->Text(4),
                     .severity = rows->Text(5),
                     .risk_score = rows->Double(6),
                     .evidence = rows->Text(7),
                     .created_at = ParseSQLiteTimestamp(rows->TextView(8))});
  }
  if (!rows->Err().ok()) return rows->Err();
  return items;
}

// An empty list under `name`, with its total.
base::Json EmptyList(const char* name) { return {{name, base::Json::array()}, {"total", 0}}; }

}  // namespace

void Server::HandleListDetections(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, req.QueryValue("tenant_id"));
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  const Pagination page = ParsePagination(req);
  if (sqlite_pool_ == nullptr) return WriteJSON(res, 200, EmptyList("detections"));
  auto items = ListDetectionsSQLite(*sqlite_pool_, *tenant, page);
  if (!items.ok()) return WriteJSONError(res, 500, "database query failed");
  WriteJSON(res, 200, DetectionList{std::move(*items)});
}

void Server::HandleListIncidents(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, req.QueryValue("tenant_id"));
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  WriteJSON(res, 200, EmptyList("incidents"));
}

void Server::HandleCreateIncident(Request& req, Response& res) {
  auto body = DecodeObjectBody(req);
  std::string tenant_id, session_id, severity, title, notes;
  if (!body.ok() || !base::ReadMember(*body, "tenant_id", tenant_id).ok() ||
      !base::ReadMember(*body, "session_id", session_id).ok() || !base::ReadMember(*body, "severity", severity).ok() ||
      !base::ReadMember(*body, "title", title).ok() || !base::ReadMember(*body, "notes", notes).ok()) {
    return WriteJSONError(res, 400, "invalid request body");
  }
  auto tenant = ScopedTenant(req, tenant_id);
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  if (tenant->empty() || title.empty()) return WriteJSONError(res, 400, "tenant_id and title are required");
  WriteJSONError(res, 503, "database not configured");
}

void Server::HandleUpdateIncident(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, "");
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  if (!DecodeObjectBody(req).ok()) return WriteJSONError(res, 400, "invalid request body");
  WriteJSONError(res, 503, "database not configured");
}

void Server::HandleListEvidence(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, "");
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  WriteJSON(res, 200, EmptyList("evidence"));
}

}  // namespace orvel::controlplane
