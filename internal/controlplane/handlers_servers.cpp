// The registry of MCP servers, their tools and tool snapshots, kept in the
// server database. The daemon has none, so its reads answer empty lists (a
// single server: not found) and a creation that passes its checks answers
// 503.
#include <map>
#include <string>
#include <vector>

#include "internal/controlplane/body.h"
#include "internal/controlplane/helpers.h"
#include "internal/controlplane/router.h"
#include "internal/controlplane/server.h"
#include "internal/controlplane/server_db.h"

namespace orvel::controlplane {
namespace {

struct CreateServerBody {
  std::string tenant_id;
  std::string name;
  std::string url;
  std::string transport;
  double trust_score = 0;
};

// Reads the four string members, then trust_score, into a fresh CreateServerBody. The first member
// that fails to read ends decoding and returns its error. A body that is not an object fails
// earlier, in DecodeObjectBody.
base::Result<CreateServerBody> DecodeCreateServer(const httpserver::Request& req) {
  auto obj = DecodeObjectBody(req);
  if (!obj.ok()) return obj.error();
  CreateServerBody b;
  // Each pair maps a JSON key to the string field it fills, so all four share one read-and-check
  // step.
  for (auto [key, field] : {std::pair{"tenant_id", &b.tenant_id}, std::pair{"name", &b.name}, std::pair{"url", &b.url},
                            std::pair{"transport", &b.transport}}) {
    if (auto st = base::ReadMember(*obj, key, *field); !st.ok()) return st.error();
  }
  if (auto st = base::ReadMember(*obj, "trust_score", b.trust_score); !st.ok()) return st.error();
  return b;
}

// The nine columns CollectServerRows reads.
constexpr std::string_view kSelectServers =
    "SELECT id::text, tenant_id::text, name, url, transport, trust_score, status, first_seen_at, last_seen_at "
    "FROM mcp_servers";

// One row of the tools table. WriteJson emits its keys in ascending order. input_schema goes out
// through Raw, so it must already hold JSON text.
struct ToolItem {
  std::string server_id, name, description;
  std::string input_schema;  // JSON text; empty: null
  bool is_destructive = false, is_read_only = false;

  void WriteJson(base::JsonWriter& w) const {
    w.BeginObject()
        .Field("description", description)
        .Key("input_schema")
        .Raw(input_schema)
        .Field("is_destructive", is_destructive)
        .Field("is_read_only", is_read_only)
        .Field("name", name)
        .Field("server_id", server_id)
        .EndObject();
  }
};

// One row of tool_snapshots, named a diff in the API. Keys are written in ascending order,
// snapshot_at as RFC 3339 with nanoseconds, and payload raw like ToolItem's schema.
struct DiffItem {
  std::string id, server_id, checksum;
  base::Time snapshot_at;
  std::string payload;  // JSON text; empty: null

  void WriteJson(base::JsonWriter& w) const {
    w.BeginObject()
        .Field("checksum", checksum)
        .Field("id", id)
        .Key("payload")
        .Raw(payload)
        .Field("server_id", server_id)
        .Field("snapshot_at", snapshot_at.FormatRFC3339Nano())
        .EndObject();
  }
};

// Shortest decimal form of a finite number, as PostgreSQL reads it.
std::string NumberText(double v) {
  std::string out;
  base::AppendJsonDouble(out, v);
  return out;
}

}  // namespace

// An empty scoped tenant adds no condition, so the listing spans all tenants. Without a server
// database the answer is 200 with an empty list.
void Server::HandleListServers(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, req.QueryValue("tenant_id"));
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  if (!db_) return WriteJSON(res, 200, ListAnswer<base::Json>{"servers", {}});
  ServerQuery q;
  if (!tenant->empty()) q.Where("tenant_id = " + q.Bind(*tenant));
  auto rows = q.Run(
      *db_, std::string(kSelectServers) + q.Clause() + " ORDER BY last_seen_at DESC" + q.Page(ParsePagination(req)));
  if (!rows.ok()) return WriteJSONError(res, 500, "database query failed");
  const std::vector<base::Json> servers = CollectServerRows(*rows);
  WriteJSON(res, 200, ListAnswer<base::Json>{"servers", servers});
}

// The checks run in a fixed order: body (400), tenant scope (403), required fields (400), then the
// database (503). A request without a database is therefore still validated before it gets 503.
void Server::HandleCreateServer(Request& req, Response& res) {
  auto body = DecodeCreateServer(req);
  if (!body.ok()) return WriteJSONError(res, 400, "invalid request body");
  auto tenant = ScopedTenant(req, body->tenant_id);
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  // The scoped tenant replaces the body's value before the required check. A scope that supplies a
  // tenant can thus fill in a missing tenant_id.
  body->tenant_id = *tenant;
  if (body->name.empty() || body->tenant_id.empty()) {
    return WriteJSONError(res, 400, "name and tenant_id are required");
  }
  if (body->transport.empty()) body->transport = "http";
  // Zero counts as unset, so an explicit trust_score of 0 is stored as 0.5.
  if (body->trust_score == 0) body->trust_score = 0.5;
  if (!db_) return WriteJSONError(res, 503, "database not configured");
  // trust_score is bound as decimal text; for example, the default 0.5 is sent as "0.5".
  const postgres::Value params[] = {body->tenant_id, body->name, body->url, body->transport,
                                    NumberText(body->trust_score)};
  auto row = db_->Pool().QueryRow(ServerDBContext(),
                                  "INSERT INTO mcp_servers (tenant_id, name, url, transport, trust_score, status) "
                                  "VALUES ($1, $2, $3, $4, $5, 'active') RETURNING id::text",
                                  params);
  // A failed query, no row, or a NULL id are all answered 500, and nothing is audited.
  if (!row.ok() || row->empty() || !(*row)[0]) return WriteJSONError(res, 500, "failed to create server");
  const std::string id = *(*row)[0];
  // The audit is recorded only after the 201 is written, so its outcome cannot change the answer.
  WriteJSON(res, 201, base::Json{{"status", "created"}, {"id", id}});
  RecordAudit(req, body->tenant_id, "server.created", "server",
              events::JsonMap(std::map<std::string, base::Json>{{"name", body->name}, {"transport", body->transport}}),
              id);
}

// Unlike the list, a failed query here is answered 404, the same as an unknown id or another
// tenant's server.
void Server::HandleGetServer(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, "");
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  if (!db_) return WriteJSONError(res, 404, "server not found");
  ServerQuery q;
  // The path id is bound as a parameter rather than spliced into the SQL.
  q.Where("id = " + q.Bind(std::string(URLParam(req, "id"))));
  if (!tenant->empty()) q.Where("tenant_id = " + q.Bind(*tenant));
  auto rows = q.Run(*db_, std::string(kSelectServers) + q.Clause());
  if (!rows.ok()) return WriteJSONError(res, 404, "server not found");
  std::vector<base::Json> servers = CollectServerRows(*rows);
  if (servers.empty()) return WriteJSONError(res, 404, "server not found");
  WriteJSON(res, 200, servers.front());
}

void Server::HandleListServerTools(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, "");
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  std::vector<ToolItem> items;
  const ListAnswer<ToolItem> list{"tools", items};
  if (!db_) return WriteJSON(res, 200, list);
  ServerQuery q;
  q.Where("server_id = " + q.Bind(std::string(URLParam(req, "id"))));
  if (!tenant->empty()) q.Where("tenant_id = " + q.Bind(*tenant));
  // Only tools whose server_id matches the path id, and whose tenant matches when scoped, are
  // listed, sorted by name.
  auto rows = q.Run(*db_,
                    "SELECT server_id::text, name, COALESCE(description, ''), input_schema::text, is_destructive, "
                    "is_read_only FROM tools" +
                        q.Clause() + " ORDER BY name");
  if (!rows.ok()) return WriteJSONError(res, 500, "database query failed");
  for (const postgres::Row& r : rows->rows) {
    ServerRow row(r);
    // Booleans arrive in PostgreSQL's text form, so only "t" counts as true. input_schema starts
    // empty and is filled below.
    ToolItem tool{row.Text(0), row.Text(1), row.Text(2), "", row.Text(4) == "t", row.Text(5) == "t"};
    // Column 3 is parsed only when present and non-NULL, so a NULL schema keeps the empty value.
    if (r.size() > 3 && r[3]) tool.input_schema = row.Json(3);  // NULL stays null
    // A failed read in any column marks the row not ok, and such a row is dropped rather than
    // failing the whole answer.
    if (row.ok()) items.push_back(std::move(tool));
  }
  WriteJSON(res, 200, list);
}

// Returns at most the 100 newest snapshots of one server by captured_at, with no pagination
// parameters.
void Server::HandleListServerDiffs(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, "");
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  std::vector<DiffItem> items;
  const ListAnswer<DiffItem> list{"diffs", items};
  if (!db_) return WriteJSON(res, 200, list);
  ServerQuery q;
  q.Where("server_id = " + q.Bind(std::string(URLParam(req, "id"))));
  if (!tenant->empty()) q.Where("tenant_id = " + q.Bind(*tenant));
  auto rows = q.Run(*db_, "SELECT id::text, server_id::text, checksum, captured_at, payload::text FROM tool_snapshots" +
                              q.Clause() + " ORDER BY captured_at DESC LIMIT 100");
  if (!rows.ok()) return WriteJSONError(res, 500, "database query failed");
  for (const postgres::Row& r : rows->rows) {
    ServerRow row(r);
    DiffItem diff{row.Text(0), row.Text(1), row.Text(2), row.Time(3), row.Json(4)};
    // As with tools, a row with any unreadable column is skipped.
    if (row.ok()) items.push_back(std::move(diff));
  }
  WriteJSON(res, 200, list);
}

}  // namespace orvel::controlplane
