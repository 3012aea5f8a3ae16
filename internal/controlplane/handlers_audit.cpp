// GET /api/v1/audit: the audit trail, newest first.
#include <string>
#include <vector>

#include "internal/controlplane/helpers.h"
#include "internal/controlplane/server.h"
#include "internal/controlplane/server_db.h"

namespace orvel::controlplane {
namespace {

struct AuditEntry {
  std::string id;
  std::string tenant_id;
  std::string actor;  // "<kind>:<id>", "system" in place of a missing id
  std::string action;
  std::string resource_type;  // empty when none
  std::string resource_id;    // empty when none
  StoredTime created_at;

  void WriteJson(base::JsonWriter& w) const {
    w.BeginObject()
        .Field("id", id)
        .Field("tenant_id", tenant_id)
        .Field("actor", actor)
        .Field("action", action)
        .Field("resource_type", resource_type)
        .Field("resource_id", resource_id)
        .Field("created_at", created_at)
        .EndObject();
  }
};

struct AuditList {
  std::vector<AuditEntry> entries;

  void WriteJson(base::JsonWriter& w) const {
    w.BeginObject().Field("entries", entries).Field("total", entries.size()).EndObject();
  }
};

// The two stored time forms (the recorder's "YYYY-MM-DD HH:MM:SS" and the
// demo rows' RFC 3339) are ordered as instants (to the millisecond), not as
// text; rows of one millisecond newest-written first.
constexpr std::string_view kSelect =
    "SELECT id, tenant_id, actor_kind || ':' || COALESCE(actor_id, 'system'), action, COALESCE(resource_kind, ''), "
    "COALESCE(resource_id, ''), created_at FROM audit_events ";
constexpr std::string_view kOrder = " ORDER BY julianday(created_at) DESC, rowid DESC LIMIT ? OFFSET ?";

// The entries of `tenant` (every tenant's when empty). A read that fails
// part way is an error, not a shorter list.
base::Result<std::vector<AuditEntry>> ListAuditSQLite(sqlite::Handle& db, std::string_view tenant,
                                                      const Pagination& page) {
  const base::Context ctx;
  auto rows = tenant.empty() ? db.Query(ctx, std::string(kSelect) + std::string(kOrder), page.limit, page.offset)
                             : db.Query(ctx, std::string(kSelect) + "WHERE tenant_id = ?" + std::string(kOrder), tenant,
                                        page.limit, page.offset);
  if (!rows.ok()) return rows.error();
  std::vector<AuditEntry> out;
  while (rows->Next()) {
    out.push_back({rows->Text(0), rows->Text(1), rows->Text(2), rows->Text(3), rows->Text(4), rows->Text(5),
                   ParseSQLiteTimestamp(rows->TextView(6))});
  }
  if (!rows->Err().ok()) return rows->Err();
  return out;
}

// The same entries from the server database, newest first. A row without
// its id, tenant, actor, action or time is skipped.
base::Result<std::vector<AuditEntry>> ListAuditPG(postgres::DB& db, std::string_view tenant, const Pagination& page) {
  ServerQuery q;
  if (!tenant.empty()) q.Where("tenant_id = " + q.Bind(std::string(tenant)));
  auto rows = q.Run(db,
                    "SELECT id::text, tenant_id::text, actor_kind || ':' || COALESCE(actor_id::text, 'system'), "
                    "action, COALESCE(resource_kind, ''), COALESCE(resource_id::text, ''), created_at FROM "
                    "audit_events" +
                        q.Clause() + " ORDER BY created_at DESC" + q.Page(page));
  if (!rows.ok()) return rows.error();
  std::vector<AuditEntry> out;
  for (const postgres::Row& r : rows->rows) {
    ServerRow row(r);
    AuditEntry e{row.Text(0), row.Text(1), row.Text(2), row.Text(3), row.Text(4), row.Text(5), {row.Time(6), 0}};
    if (row.ok()) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

void Server::HandleListAudit(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, req.QueryValue("tenant_id"));
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  const Pagination page = ParsePagination(req);
  if (!db_ && sqlite_pool_ == nullptr) return WriteJSON(res, 200, AuditList{});
  auto entries = db_ ? ListAuditPG(*db_, *tenant, page) : ListAuditSQLite(*sqlite_pool_, *tenant, page);
  if (!entries.ok()) return WriteJSONError(res, 500, "database query failed");
  WriteJSON(res, 200, AuditList{std::move(*entries)});
}

}  // namespace orvel::controlplane
