// The caller's own tenant: data export, usage against the plan's quota, and
// erasure of personal data. The tenant comes from the claims alone, never
// from the query or a body. Export and erasure work on the server database;
// the daemon has none.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "internal/controlplane/helpers.h"
#include "internal/controlplane/server.h"
#include "internal/controlplane/server_db.h"
#include "internal/storage/postgres/tx.h"

namespace orvel::controlplane {
namespace {

// The tenant of the caller's claims; false when the answer (403 or 400) has
// been written.
bool OwnTenant(const Server& cp, const httpserver::Request& req, httpserver::Response& res, std::string& tenant) {
  auto scoped = cp.ScopedTenant(req, "");
  if (!scoped.ok()) {
    WriteJSONError(res, 403, scoped.error().message());
    return false;
  }
  if (scoped->empty()) {
    WriteJSONError(res, 400, "tenant_id required");
    return false;
  }
  tenant = std::move(*scoped);
  return true;
}

// The exported tables in the order they are read, each a query of whole rows
// as JSON documents with the tenant as $1.
struct ExportTable {
  std::string_view key;
  std::string_view sql;
};
constexpr ExportTable kExportTables[] = {
    {"tenant", "SELECT to_jsonb(t)::text FROM tenants t WHERE t.id = $1"},
    {"users", "SELECT to_jsonb(t)::text FROM users t WHERE t.tenant_id = $1"},
    {"agents", "SELECT to_jsonb(t)::text FROM agents t WHERE t.tenant_id = $1"},
    {"mcp_servers", "SELECT to_jsonb(t)::text FROM mcp_servers t WHERE t.tenant_id = $1"},
    {"sessions", "SELECT to_jsonb(t)::text FROM sessions t WHERE t.tenant_id = $1"},
    {"calls", "SELECT to_jsonb(t)::text FROM calls t WHERE t.tenant_id = $1"},
    {"detections",
     "SELECT to_jsonb(d)::text FROM detections d JOIN calls c ON c.id = d.call_id WHERE c.tenant_id = $1"},
    {"policies", "SELECT to_jsonb(t)::text FROM policies t WHERE t.tenant_id = $1"},
    {"rules", "SELECT to_jsonb(r)::text FROM rules r JOIN policies p ON p.id = r.policy_id WHERE p.tenant_id = $1"},
    {"incidents", "SELECT to_jsonb(t)::text FROM incidents t WHERE t.tenant_id = $1"},
    {"approvals", "SELECT to_jsonb(t)::text FROM approvals t WHERE t.tenant_id = $1"},
    {"graph_nodes", "SELECT to_jsonb(t)::text FROM graph_nodes t WHERE t.tenant_id = $1"},
    {"graph_edges", "SELECT to_jsonb(t)::text FROM graph_edges t WHERE t.tenant_id = $1"},
    {"audit_events", "SELECT to_jsonb(t)::text FROM audit_events t WHERE t.tenant_id = $1"},
};

// One exported table: its rows as the database renders them, or the error
// of its query.
struct ExportedTable {
  std::vector<std::string> rows;  // JSON documents
  std::string error;              // set when the query failed

  void WriteJson(base::JsonWriter& w) const {
    if (!error.empty()) {
      w.BeginObject().Field("error", error).EndObject();
      return;
    }
    w.BeginArray();
    for (const std::string& row : rows) w.Raw(row);
    w.EndArray();
  }
};

struct ExportDocument {
  std::string generated_at;
  std::string tenant_id;
  std::map<std::string, ExportedTable> tables;  // written in key order

  void WriteJson(base::JsonWriter& w) const {
    w.BeginObject()
        .Field("generated_at", generated_at)
        .Field("schema_version", 1)
        .Field("tables", tables)
        .Field("tenant_id", tenant_id)
        .EndObject();
  }
};

// The rows of a query that selects one JSON document each; rows without
// one are skipped; never null.
std::vector<std::string> CollectJSONBRows(postgres::QueryResult& result) {
  std::vector<std::string> out;
  out.reserve(result.rows.size());
  for (auto& row : result.rows) {
    if (row.size() == 1 && row[0]) out.push_back(std::move(*row[0]));
  }
  return out;
}

// The tenant as it may stand in a download's file name: characters other
// than letters, digits, "-" and "_" become "_".
std::string FileNamePart(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!plain) c = '_';
  }
  return out;
}

// The erasure's scrubs in the order they run, each on the tenant's rows
// ($1 the tenant; $2, where used, the time of the erasure). Nothing is removed: personal
// and free-text fields are overwritten and the tenant is marked deleted.
struct Scrub {
  std::string_view table;
  std::string_view sql;
  bool at = false;  // binds the time as $2
};
constexpr Scrub kScrubs[] = {
    {"users",
     "UPDATE users SET email = 'deleted-' || id::text || '@erased.invalid', name = NULL, external_id = NULL, "
     "updated_at = $2 WHERE tenant_id = $1",
     true},
    {"calls", "UPDATE calls SET request_payload = NULL, response_payload = NULL WHERE tenant_id = $1"},
    // Labels stay unique within a tenant and kind.
    {"graph_nodes",
     "UPDATE graph_nodes SET label = 'deleted-' || id::text, metadata = '{}'::jsonb WHERE tenant_id = $1"},
    {"sessions", "UPDATE sessions SET metadata = '{}'::jsonb WHERE tenant_id = $1"},
    {"incidents", "UPDATE incidents SET summary = 'deleted', details = '{}'::jsonb WHERE tenant_id = $1"},
    {"mcp_servers", "UPDATE mcp_servers SET url = 'deleted' WHERE tenant_id = $1"},
    {"audit_events",
     "UPDATE audit_events SET payload = jsonb_build_object('gdpr_deleted_at', $2::text) WHERE tenant_id = $1", true},
    // The payloads of the calls live on in their detections' evidence and
    // in the approval requests.
    {"detections",
     "UPDATE detections d SET evidence = '{}'::jsonb FROM calls c WHERE c.id = d.call_id AND c.tenant_id = $1"},
    {"approvals", "UPDATE approvals SET raw_payload = NULL WHERE tenant_id = $1"},
    {"tenants", "UPDATE tenants SET deleted_at = $2, settings = '{}'::jsonb, name = 'deleted' WHERE id = $1", true},
};

}  // namespace

void Server::HandleTenantExport(Request& req, Response& res) {
  std::string tenant;
  if (!OwnTenant(*this, req, res, tenant)) return;
  if (!db_) return WriteJSONError(res, 503, "database not configured");
  const base::Time now = clock_->Now();
  const std::string day = now.FormatRFC3339().substr(0, 10);  // YYYY-MM-DD
  const std::string date = day.substr(0, 4) + day.substr(5, 2) + day.substr(8, 2);
  ExportDocument doc{now.FormatRFC3339Nano(), tenant, {}};
  const postgres::Value params[] = {tenant};
  for (const ExportTable& t : kExportTables) {
    // One after the other, outside a transaction; a failing table is
    // reported in its place and the others are still exported.
    auto rows = db_->Pool().Query(ServerDBContext(), t.sql, params);
    ExportedTable& out = doc.tables[std::string(t.key)];
    if (!rows.ok()) {
      out.error = rows.error().message();
    } else {
      out.rows = CollectJSONBRows(*rows);
    }
  }
  RecordAudit(req, tenant, "gdpr.data_export", "tenant",
              events::JsonMap(std::map<std::string, base::Json>{{"tables", std::size(kExportTables)}}), tenant);
  WriteJSON(res, 200, doc);
  res.headers.Set("Content-Disposition",
                  "attachment; filename=\"orvel-tenant-export-" + FileNamePart(tenant) + "-" + date + ".json\"");
}

void Server::HandleTenantUsage(Request& req, Response& res) {
  std::string tenant;
  if (!OwnTenant(*this, req, res, tenant)) return;
  const std::string plan = TenantAndPlanFromClaims(req).second;
  auto got = quota_mgr_->Get(base::Context(), tenant, plan);
  if (!got.ok()) return WriteJSONError(res, 500, got.error().message());
  const auto& [usage, limit] = *got;
  WriteJSON(res, 200,
            base::Json{{"tenant_id", tenant},
                       {"plan", plan},
                       {"usage",
                        {{"daily", usage.daily},
                         {"monthly", usage.monthly},
                         {"reset_daily", usage.reset_daily.FormatRFC3339Nano()},
                         {"reset_monthly", usage.reset_monthly.FormatRFC3339Nano()}}},
                       {"limit", {{"daily", limit.daily}, {"monthly", limit.monthly}}}});
}

void Server::HandleTenantDelete(Request& req, Response& res) {
  std::string tenant;
  if (!OwnTenant(*this, req, res, tenant)) return;
  if (req.Query("confirm") != std::optional<std::string_view>("true")) {
    return WriteJSONError(res, 400, "missing ?confirm=true");
  }
  if (!db_) return WriteJSONError(res, 503, "database not configured");
  // One bound for the whole transaction: a large tenant's scrubs take longer
  // than a single statement may.
  const base::Context ctx = base::Context::WithTimeout(base::Context(), std::chrono::minutes(2));
  // Every scrub or none: any way out before the commit rolls back.
  auto tx = postgres::Tx::Begin(ctx, db_->Pool());
  if (!tx.ok()) return WriteJSONError(res, 500, "failed to start transaction");
  const postgres::Value params[] = {tenant, clock_->Now().FormatRFC3339Nano()};
  std::map<std::string, int64_t> rows_affected;
  for (const Scrub& s : kScrubs) {
    auto done = (*tx)->Exec(ctx, s.sql, std::span(params, s.at ? 2 : 1));
    if (!done.ok()) {
      return WriteJSONError(res, 500, "scrub " + std::string(s.table) + " failed: " + done.error().message());
    }
    rows_affected[std::string(s.table)] = done->rows_affected;
  }
  if (!(*tx)->Commit(ctx).ok()) return WriteJSONError(res, 500, "commit failed");
  std::map<std::string, base::Json> counts(rows_affected.begin(), rows_affected.end());
  RecordAudit(req, tenant, "gdpr.tenant_deleted", "tenant",
              events::JsonMap(std::map<std::string, base::Json>{{"rows_affected", counts}}), tenant);
  WriteJSON(res, 200, base::Json{{"tenant_id", tenant}, {"status", "deleted"}, {"rows_affected", std::move(counts)}});
}

}  // namespace orvel::controlplane
