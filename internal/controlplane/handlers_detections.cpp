// Detections (the server database, else SQLite as in the daemon),
// incidents and their evidence (a server database only: the daemon's
// schema has no incidents, so its lists are empty and its changes answer
// 503).
#include <string>
#include <vector>

#include "internal/controlplane/body.h"
#include "internal/controlplane/helpers.h"
#include "internal/controlplane/router.h"
#include "internal/controlplane/server.h"
#include "internal/controlplane/server_db.h"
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
  // The text is emitted as a JSON string, so a client gets the evidence document quoted and must
  // parse it a second time.
  std::string evidence;  // the stored JSON text, written as a string
  // The SQLite path parses the stored text with ParseSQLiteTimestamp, and the server path wraps
  // the column's time directly.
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

// The newest detections first (ordered as instants), of `tenant` when it is
// not empty.
base::Result<std::vector<DetectionItem>> ListDetectionsSQLite(sqlite::Handle& db, std::string_view tenant,
                                                              Pagination page) {
  // The IFNULLs turn NULL columns into '' or 0 so that Text and Double never meet a NULL. The nine
  // columns must stay in the order the indices 0 to 8 below read them. An empty tenant adds no
  // filter, so every tenant's rows come back.
  auto rows = QueryNewestFirst(db,
                               "SELECT id, tenant_id, IFNULL(session_id, ''), IFNULL(call_id, ''), decision, severity, "
                               "IFNULL(risk_score, 0), IFNULL(evidence, ''), created_at FROM detections",
                               "created_at", {{"tenant_id", tenant}}, page);
  // A failed query returns its error, and HandleListDetections answers that with a 500.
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
  // The cursor's error is checked after the loop, so a failure partway through is reported rather
  // than returned as a short list.
  if (!rows->Err().ok()) return rows->Err();
  return items;
}

// The server database's detections, newest first, of `tenant` when it is
// not empty.
base::Result<std::vector<DetectionItem>> ListDetectionsServer(postgres::DB& db, std::string_view tenant,
                                                              Pagination page) {
  ServerQuery q;
  // Bind returns the placeholder text for the value. With no tenant there is no WHERE, and the
  // list spans all tenants.
  if (!tenant.empty()) q.Where("tenant_id = " + q.Bind(std::string(tenant)));
  // The ::text casts let ServerRow read uuid and jsonb columns as text. The WHERE clause, then
  // ORDER BY, then the page must be appended in this order for the SQL to be valid.
  auto rows = q.Run(db,
                    "SELECT id::text, tenant_id::text, COALESCE(session_id::text, ''), COALESCE(call_id::text, ''), "
                    "decision, severity, COALESCE(risk_score, 0), COALESCE(evidence::text, ''), created_at "
                    "FROM detections" +
                        q.Clause() + " ORDER BY created_at DESC" + q.Page(page));
  if (!rows.ok()) return rows.error();
  std::vector<DetectionItem> items;
  for (const auto& r : rows->rows) {
    // ServerRow collects read failures from Text, Float and Time into row.ok(), which is checked
    // once after all nine reads.
    ServerRow row(r);
    DetectionItem item{.id = row.Text(0),
                       .tenant_id = row.Text(1),
                       .session_id = row.Text(2),
                       .call_id = row.Text(3),
                       .decision = row.Text(4),
                       .severity = row.Text(5),
                       .risk_score = row.Float(6),
                       .evidence = row.Text(7),
                       .created_at = {row.Time(8)}};
    // A row that fails to read is skipped, not treated as an error, so a page can hold fewer items
    // than its limit.
    if (!row.ok()) continue;
    // PostgreSQL prints jsonb with spaces after ':' and ','; compacting rewrites that to the tight
    // form. If compacting fails, the stored text is kept unchanged.
    if (auto compact = base::CompactJson(item.evidence); compact.ok()) item.evidence = std::move(*compact);
    items.push_back(std::move(item));
  }
  return items;
}

// One incident of the list, keys in ascending order.
struct IncidentItem {
  std::string id;
  std::string tenant_id;
  std::string session_ids;  // a JSON array, embedded
  std::string severity;
  std::string status;
  std::string title;
  // A plain base::Time, written as RFC 3339 with nanoseconds rather than through StoredTime as
  // detections are.
  base::Time created_at;

  void WriteJson(base::JsonWriter& w) const {
    w.BeginObject();
    w.Field("created_at", created_at.FormatRFC3339Nano());
    w.Field("id", id);
    // Raw copies the text unquoted, so session_ids must already be valid JSON; JsonList guarantees
    // at least "[]".
    w.Key("session_ids").Raw(session_ids);
    w.Field("severity", severity);
    w.Field("status", status);
    w.Field("tenant_id", tenant_id);
    w.Field("title", title);
    w.EndObject();
  }
};

// An incident's summary as its evidence, keys in ascending order.
struct EvidenceItem {
  std::string incident_id;
  std::string description;
  std::string notes;
  std::string detection_ids;  // JSON arrays, embedded
  std::string session_ids;
  std::string server_ids;
  base::Time created_at;

  void WriteJson(base::JsonWriter& w) const {
    w.BeginObject();
    w.Field("created_at", created_at.FormatRFC3339Nano());
    w.Field("description", description);
    w.Key("detection_ids").Raw(detection_ids);
    w.Field("incident_id", incident_id);
    // Every evidence item carries the fixed kind "summary", and HandleListEvidence builds exactly
    // one per incident.
    w.Field("kind", std::string_view("summary"));
    w.Field("notes", notes);
    w.Key("server_ids").Raw(server_ids);
    w.Key("session_ids").Raw(session_ids);
    w.EndObject();
  }
};

// A list column of identifiers as a JSON array (an absent list is empty).
std::string JsonList(std::string_view column) {
  // This wraps a column in SQL so that NULL reads as "[]" and an array such as {a,b} reads as
  // ["a", "b"], as text ServerRow can read. The column name is spliced into the statement, and the
  // callers here pass only literal names.
  return "COALESCE(to_jsonb(" + std::string(column) + "), '[]'::jsonb)::text";
}

// The fields an update may change.
constexpr std::string_view kIncidentFields[] = {"severity", "status", "title", "notes", "resolved_at"};

// An empty list under `name`, with its total.
base::Json EmptyList(const char* name) { return {{name, base::Json::array()}, {"total", 0}}; }

}  // namespace

void Server::HandleListDetections(Request& req, Response& res) {
  // ScopedTenant checks the requested tenant against the caller. The tenant is checked before the
  // store, so a forbidden tenant gets 403 even when nothing is configured.
  auto tenant = ScopedTenant(req, req.QueryValue("tenant_id"));
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  const Pagination page = ParsePagination(req);
  // With neither store the list is empty with 200, not an error.
  if (!db_ && sqlite_pool_ == nullptr) return WriteJSON(res, 200, EmptyList("detections"));
  // The server database wins when both stores are configured; SQLite is used only without it.
  auto items = db_ ? ListDetectionsServer(*db_, *tenant, page) : ListDetectionsSQLite(*sqlite_pool_, *tenant, page);
  // The query's own error is not sent to the client.
  if (!items.ok()) return WriteJSONError(res, 500, "database query failed");
  WriteJSON(res, 200, ListAnswer<DetectionItem>{"detections", *items});
}

void Server::HandleListIncidents(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, req.QueryValue("tenant_id"));
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  // Incidents exist only in the server database, so without one the list is simply empty.
  if (!db_) return WriteJSON(res, 200, EmptyList("incidents"));
  ServerQuery q;
  if (!tenant->empty()) q.Where("tenant_id = " + q.Bind(*tenant));
  // Pagination is parsed here, after the tenant check, and appended after ORDER BY so pages follow
  // newest-first order.
  auto rows = q.Run(*db_, "SELECT id::text, tenant_id::text, " + JsonList("session_ids") +
                              ", severity, status, title, created_at FROM incidents" + q.Clause() +
                              " ORDER BY created_at DESC" + q.Page(ParsePagination(req)));
  if (!rows.ok()) return WriteJSONError(res, 500, "database query failed");
  std::vector<IncidentItem> items;
  for (const auto& r : rows->rows) {
    ServerRow row(r);
    IncidentItem item{.id = row.Text(0),
                      .tenant_id = row.Text(1),
                      .session_ids = row.Json(2),
                      .severity = row.Text(3),
                      .status = row.Text(4),
                      .title = row.Text(5),
                      .created_at = row.Time(6)};
    // Rows that fail to read are dropped silently.
    if (row.ok()) items.push_back(std::move(item));
  }
  WriteJSON(res, 200, ListAnswer<IncidentItem>{"incidents", items});
}

void Server::HandleCreateIncident(Request& req, Response& res) {
  auto body = DecodeObjectBody(req);
  std::string tenant_id, session_id, severity, title, notes;
  // Each member is read only if the body decoded. A member of the wrong JSON kind fails the whole
  // body with 400.
  if (!body.ok() || !base::ReadMember(*body, "tenant_id", tenant_id).ok() ||
      !base::ReadMember(*body, "session_id", session_id).ok() || !base::ReadMember(*body, "severity", severity).ok() ||
      !base::ReadMember(*body, "title", title).ok() || !base::ReadMember(*body, "notes", notes).ok()) {
    return WriteJSONError(res, 400, "invalid request body");
  }
  auto tenant = ScopedTenant(req, tenant_id);
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  // The requirement is checked on the tenant ScopedTenant resolved, not on the body's raw
  // tenant_id.
  if (tenant->empty() || title.empty()) return WriteJSONError(res, 400, "tenant_id and title are required");
  if (severity.empty()) severity = "medium";
  // Validation comes first, so a bad body answers 400 even with no database; only a valid one
  // reaches 503.
  if (!db_) return WriteJSONError(res, 503, "database not configured");
  // The session list holds the one session named, read as a UUID (a text
  // that is not one fails the statement).
  ServerQuery q;
  // Bind numbers placeholders in call order, giving $1 to $5 here. p_session appears twice in the
  // SQL but is bound once.
  const std::string p_tenant = q.Bind(*tenant);
  const std::string p_session = q.Bind(session_id);
  const std::string p_severity = q.Bind(severity);
  const std::string p_title = q.Bind(title);
  const std::string p_notes = q.Bind(notes);
  // A new incident is always 'open'. For example, session_id "" stores an empty uuid array, and
  // one id stores a one-element array.
  const std::string sql = "INSERT INTO incidents (tenant_id, session_ids, severity, status, title, notes) VALUES (" +
                          p_tenant + ", CASE WHEN " + p_session + "::text = '' THEN ARRAY[]::uuid[] ELSE ARRAY[" +
                          p_session + "::uuid] END, " + p_severity + ", 'open', " + p_title + ", " + p_notes +
                          ") RETURNING id::text";
  auto rows = q.Run(*db_, sql);
  // A failed statement, no returned row or a NULL id all answer 500.
  if (!rows.ok() || rows->rows.empty() || !rows->rows.front().at(0)) {
    return WriteJSONError(res, 500, "failed to create incident");
  }
  const std::string id = *rows->rows.front()[0];
  // The answer is sent before the audit record is written; the audit carries the resolved tenant
  // and the new id.
  WriteJSON(res, 201, base::Json{{"id", id}, {"status", "created"}});
  RecordAudit(req, *tenant, "incident.created", "incident",
              std::map<std::string, base::Json>{{"title", title}, {"severity", severity}}, id);
}

void Server::HandleUpdateIncident(Request& req, Response& res) {
  // An empty result means the caller is not restricted to one tenant, and then no tenant filter is
  // added below.
  auto tenant = ScopedTenant(req, "");
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  auto body = DecodeObjectBody(req);
  if (!body.ok()) return WriteJSONError(res, 400, "invalid request body");
  if (!db_) return WriteJSONError(res, 503, "database not configured");
  UpdateClauses update = BuildUpdateClauses(*body, kIncidentFields);
  if (update.assignments.empty()) return WriteJSONError(res, 400, "no valid fields to update");
  ServerQuery q;
  std::string sets;
  // The values are bound first so that assignment i's placeholder is $(i+1). The id and tenant
  // must be bound after them: with two fields the id is $3 and the tenant $4.
  for (size_t i = 0; i < update.assignments.size(); ++i) {
    sets += (i == 0 ? "" : ", ") + update.assignments[i];
    q.Bind(std::move(update.values[i]));  // placeholder i + 1
  }
  q.Where("id = " + q.Bind(std::string(URLParam(req, "id"))));
  if (!tenant->empty()) q.Where("tenant_id = " + q.Bind(*tenant));
  auto changed = q.Run(*db_, "UPDATE incidents SET " + sets + q.Clause());
  // A query error, a missing id and an incident of another tenant all answer the same 404.
  if (!changed.ok() || changed->rows_affected == 0) return WriteJSONError(res, 404, "incident not found");
  const std::string id(URLParam(req, "id"));
  WriteJSON(res, 200, base::Json{{"id", id}, {"status", "updated"}});
  // The audit records the whole decoded body, not only the assigned keys, and carries no tenant.
  RecordAudit(req, "", "incident.updated", "incident", std::map<std::string, base::Json>{{"fields", *body}}, id);
}

void Server::HandleListEvidence(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, "");
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  // Without a server database the evidence list is empty rather than 404.
  if (!db_) return WriteJSON(res, 200, EmptyList("evidence"));
  const std::string id(URLParam(req, "id"));
  ServerQuery q;
  q.Where("id = " + q.Bind(id));
  // An incident of another tenant matches no row, so it reads as not found.
  if (!tenant->empty()) q.Where("tenant_id = " + q.Bind(*tenant));
  auto rows = q.Run(*db_, "SELECT COALESCE(description, ''), COALESCE(notes, ''), " + JsonList("detection_ids") + ", " +
                              JsonList("session_ids") + ", " + JsonList("server_ids") + ", created_at FROM incidents" +
                              q.Clause());
  // A query error also answers 404 here, not 500.
  if (!rows.ok() || rows->rows.empty()) return WriteJSONError(res, 404, "incident not found");
  ServerRow row(rows->rows.front());
  EvidenceItem item{.incident_id = id,
                    .description = row.Text(0),
                    .notes = row.Text(1),
                    .detection_ids = row.Json(2),
                    .session_ids = row.Json(3),
                    .server_ids = row.Json(4),
                    .created_at = row.Time(5)};
  if (!row.ok()) return WriteJSONError(res, 404, "incident not found");
  // The answer is always a list of exactly one item.
  WriteJSON(res, 200, ListAnswer<EvidenceItem>{"evidence", {item}});
}

}  // namespace orvel::controlplane
