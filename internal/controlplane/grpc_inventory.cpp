// InventoryService and PolicyService. MCP servers, tool snapshots, tools
// and policies live in a server database only: without one each method
// checks its request and then answers FailedPrecondition "database not
// configured" (the daemon). With one, inventory reports upsert servers,
// snapshots are stored with their SHA-256 and their tools upserted, and a
// policy snapshot is built from the tenant's policies and the rules that
// apply to it; a stream sends it again whenever its checksum changes.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/ticker.h"
#include "internal/base/uuid.h"
#include "internal/controlplane/grpc_services.h"
#include "internal/controlplane/helpers.h"
#include "internal/controlplane/server_db.h"
#include "internal/policy/rules/pg_store.h"
#include "internal/storage/postgres/time.h"
#include "pkg/types/verdict.h"

namespace orvel::controlplane {
namespace {

using postgres::Value;

grpc::Status NoDatabase() { return FailedPrecondition("database not configured"); }

// Lower-case hexadecimal SHA-256 of `data`.
std::string Sha256Hex(std::string_view data) {
  // EVP_MAX_MD_SIZE fits any digest, and EVP_Digest writes the real length into size, 32 bytes for
  // SHA-256, so the loop below yields 64 characters.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // Each byte becomes two characters, high nibble first, so a byte 0xa7 gives "a7".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

// The metadata kept for a reported server: the reporting agent, the
// command (null without one), then the server's own entries.
std::string ServerMetadata(const tarnix::v1::InventoryReport& report, const tarnix::v1::DiscoveredServer& server) {
  // The keys are set in this order (agent_id, command, then the server's own map), so a metadata
  // entry named agent_id or command replaces the reported value; the test sends agent_id
  // "from-map" and reads that back.
  base::Json meta = base::Json::object();
  meta["agent_id"] = report.agent_id();
  if (server.command().empty()) {
    meta["command"] = nullptr;
  } else {
    // The command is kept as a JSON array of strings in argument order.
    meta["command"] = std::vector<std::string>(server.command().begin(), server.command().end());
  }
  for (const auto& [k, v] : server.metadata()) meta[k] = v;
  return meta.dump();
}

// The tools of a snapshot, when it is a JSON array of tool records.
std::optional<std::vector<types::Tool>> DecodeTools(std::string_view tools_json) {
  // Empty text yields nullopt, not an empty list, so the caller stores the snapshot and upserts no
  // tools.
  if (tools_json.empty()) return std::nullopt;
  auto parsed = base::ParseJson(tools_json);
  // An object such as {"tools":[]} or unparsable text also yields nullopt.
  if (!parsed.ok() || !parsed->is_array()) return std::nullopt;
  std::vector<types::Tool> tools;
  for (const base::Json& item : *parsed) {
    auto tool = types::Tool::FromJsonText(item.dump());
    // One element that is not a tool discards the whole list, so either all tools of a snapshot
    // are upserted or none.
    if (!tool.ok()) return std::nullopt;
    tools.push_back(std::move(*tool));
  }
  return tools;
}

}  // namespace

grpc::Status Server::InventoryRPC::ReportInventory(grpc::ServerContext* ctx, const tarnix::v1::InventoryReport* request,
                                                   tarnix::v1::InventoryAck* ack) {
  std::optional<auth::Claims> claims;
  // Guard is given the full method path and may fill claims; any status other than OK ends the
  // call before tenant or database checks.
  if (auto st = Guard(*ctx, "/tarnix.v1.InventoryService/ReportInventory", *request, &claims); !st.ok()) return st;
  std::string tenant;
  if (auto st = RPCTenantID(claims, request->tenant_id(), &tenant); !st.ok()) return st;
  // Whitespace-only tenants are rejected here, while the other methods test only for an empty
  // string.
  if (base::TrimSpace(tenant).empty()) return InvalidArgument("tenant_id is required");
  if (!cp_.db_) return NoDatabase();
  const auto call = Call(*ctx);
  // Servers are handled in order; the first failing upsert returns Internal, and the servers
  // before it stay written.
  for (const auto& server : request->servers()) {
    // Blank names are skipped without error, so they get no entry in server_ids.
    if (base::TrimSpace(server.name()).empty()) continue;
    // The defaulted transport is used both in the row and in the audit payload.
    const std::string transport = server.transport().empty() ? "stdio" : server.transport();
    const std::vector<Value> params{tenant,
                                    server.name(),
                                    server.url().empty() ? Value() : Value(server.url()),
                                    transport,
                                    ServerMetadata(*request, server),
                                    postgres::TimeParam(cp_.clock_->Now())};
    // The conflict on (tenant_id, name) makes a repeated report update the same row and return its
    // existing id; status is set to 'active' only on insert, and updated_at follows last_seen_at.
    auto row = cp_.db_->Pool().QueryRow(
        call,
        "INSERT INTO mcp_servers (tenant_id, name, url, transport, status, metadata, last_seen_at) "
        "VALUES ($1, $2, $3, $4, 'active', $5::jsonb, $6::timestamptz) "
        "ON CONFLICT (tenant_id, name) DO UPDATE SET url = excluded.url, transport = excluded.transport, "
        "metadata = excluded.metadata, last_seen_at = excluded.last_seen_at, updated_at = excluded.last_seen_at "
        "RETURNING id::text",
        params);
    if (!row.ok()) return Internal("upsert server " + base::Quote(server.name()) + ": " + row.error().message());
    // A NULL id cell becomes an empty id in the ack.
    const std::string id = row->at(0).value_or("");
    (*ack->mutable_server_ids())[server.name()] = id;
    // Auditing is optional and its result is ignored, so a failed audit write never fails the
    // report.
    if (cp_.event_recorder_) {
      events::AuditRecord audit;
      audit.tenant_id = tenant;
      audit.actor_id = request->agent_id();
      audit.actor_kind = "agent";
      audit.action = "inventory.reported";
      audit.resource_kind = "server";
      audit.resource_id = id;
      audit.payload = std::map<std::string, base::Json>{{"name", server.name()}, {"transport", transport}};
      (void)cp_.event_recorder_->RecordAudit(call, audit);
    }
  }
  return grpc::Status::OK;
}

grpc::Status Server::InventoryRPC::SubmitToolSnapshot(grpc::ServerContext* ctx,
                                                      const tarnix::v1::ToolSnapshotRequest* request,
                                                      tarnix::v1::ToolSnapshotAck* ack) {
  std::optional<auth::Claims> claims;
  if (auto st = Guard(*ctx, "/tarnix.v1.InventoryService/SubmitToolSnapshot", *request, &claims); !st.ok()) {
    return st;
  }
  std::string tenant;
  if (auto st = RPCTenantID(claims, request->tenant_id(), &tenant); !st.ok()) return st;
  // Unlike ReportInventory, a whitespace-only tenant passes this check.
  if (tenant.empty() || request->server_id().empty()) return InvalidArgument("tenant_id and server_id are required");
  if (!cp_.db_) return NoDatabase();
  const auto call = Call(*ctx);
  postgres::ConnPool& pool = cp_.db_->Pool();
  const std::string& tools_json = request->tools_json();
  // The checksum covers the raw bytes as sent, so the same tools with other spacing or key order
  // count as a change.
  const std::string checksum = Sha256Hex(tools_json);

  std::optional<std::string> previous;
  // The previous checksum is read before the new row is inserted, so the comparison is against the
  // snapshot before this one; the order uses captured_at, which the client may supply.
  auto prev = pool.QueryRow(call,
                            "SELECT checksum FROM tool_snapshots WHERE tenant_id = $1 AND server_id = $2 "
                            "ORDER BY captured_at DESC LIMIT 1",
                            std::vector<Value>{tenant, request->server_id()});
  // A failed read or a NULL checksum leaves previous unset, which reports "first snapshot".
  if (prev.ok() && prev->at(0)) previous = *prev->at(0);

  const std::string id = base::NewUUID();
  std::optional<base::Time> captured;
  // A captured_at of zero or below means the server clock's time is stored.
  if (request->captured_at() > 0) captured = WireTime(request->captured_at());
  const base::Time now = cp_.clock_->Now();
  // Empty input is stored as "[]", while its checksum stays that of the empty text.
  auto inserted = pool.Exec(call,
                            "INSERT INTO tool_snapshots (id, server_id, tenant_id, captured_at, checksum, payload) "
                            "VALUES ($1, $2, $3, $4::timestamptz, $5, $6::jsonb)",
                            std::vector<Value>{id, request->server_id(), tenant,
                                               postgres::TimeParam(captured.value_or(now)), checksum,
                                               tools_json.empty() ? std::string("[]") : tools_json});
  if (!inserted.ok()) return Internal("insert snapshot: " + inserted.error().message());

  // Tools are upserted after the snapshot row exists; a failing upsert returns Internal but leaves
  // that snapshot stored.
  if (auto tools = DecodeTools(tools_json)) {
    for (const types::Tool& tool : *tools) {
      // Keyed on (server_id, name), so tools missing from a later snapshot stay in the table;
      // updated_at ($8) is set only when a row is updated.
      auto res = pool.Exec(
          call,
          "INSERT INTO tools (server_id, tenant_id, name, description, input_schema, is_destructive, is_read_only) "
          "VALUES ($1, $2, $3, $4, $5::jsonb, $6, $7) "
          "ON CONFLICT (server_id, name) DO UPDATE SET description = excluded.description, "
          "input_schema = excluded.input_schema, is_destructive = excluded.is_destructive, "
          "is_read_only = excluded.is_read_only, updated_at = $8::timestamptz",
          std::vector<Value>{request->server_id(), tenant, tool.name, tool.description,
                             tool.input_schema ? Value(*tool.input_schema) : Value(),
                             tool.is_destructive ? "true" : "false", tool.is_read_only ? "true" : "false",
                             postgres::TimeParam(now)});
      if (!res.ok()) return Internal("upsert tool " + base::Quote(tool.name) + ": " + res.error().message());
    }
  }

  ack->set_snapshot_id(id);
  // has_changes is false for a first snapshot and for an unchanged checksum; it is true only when
  // a previous checksum exists and differs.
  ack->set_has_changes(previous && *previous != checksum);
  ack->set_change_summary(!previous               ? "first snapshot"
                          : *previous == checksum ? "no capability changes"
                                                  : "tool inventory changed");
  return grpc::Status::OK;
}

grpc::Status Server::InventoryRPC::GetServerTools(grpc::ServerContext* ctx,
                                                  const tarnix::v1::GetServerToolsRequest* request,
                                                  tarnix::v1::GetServerToolsResponse* response) {
  std::optional<auth::Claims> claims;
  if (auto st = Guard(*ctx, "/tarnix.v1.InventoryService/GetServerTools", *request, &claims); !st.ok()) return st;
  std::string tenant;
  if (auto st = RPCTenantID(claims, request->tenant_id(), &tenant); !st.ok()) return st;
  // The tenant may be empty here; then the filter is dropped and the latest snapshot of the server
  // for any tenant answers.
  if (request->server_id().empty()) return InvalidArgument("server_id is required");
  if (!cp_.db_) return NoDatabase();
  std::string sql = "SELECT id::text, payload::text, captured_at FROM tool_snapshots WHERE server_id = $1";
  std::vector<Value> params{request->server_id()};
  if (!tenant.empty()) {
    sql += " AND tenant_id = $2";
    params.push_back(tenant);
  }
  sql += " ORDER BY captured_at DESC LIMIT 1";
  // ServerRow reports through ok() whether all three reads above succeeded.
  auto row = cp_.db_->Pool().QueryRow(Call(*ctx), sql, params);
  std::string id, tools;
  base::Time captured_at;
  bool found = false;
  if (row.ok()) {
    ServerRow snapshot(*row);
    id = snapshot.Text(0);
    tools = snapshot.Text(1);
    captured_at = snapshot.Time(2);
    found = snapshot.ok();
  }
  if (!found) {  // none stored, or a read that failed
    response->set_tools_json("[]");
    return grpc::Status::OK;
  }
  response->set_tools_json(std::move(tools));
  response->set_snapshot_id(std::move(id));
  // snapshot_at is in Unix milliseconds; the not-found path leaves the id empty and the time at 0.
  response->set_snapshot_at(captured_at.UnixMillis());
  return grpc::Status::OK;
}

// Builds the snapshot for GetPolicy and each stream tick; the checksum covers only the policies
// and rules JSON, not tenant or version.
grpc::Status Server::PolicyRPC::BuildSnapshot(const base::Context& ctx, const std::string& tenant,
                                              tarnix::v1::PolicySnapshot* snapshot, std::string* checksum) const {
  if (!cp_.db_) return NoDatabase();
  // Ordering by priority, then creation time, fixes the array order, so identical data gives an
  // identical checksum.
  auto rows = cp_.db_->Pool().Query(ctx,
                                    "SELECT id::text, tenant_id::text, name, description, is_dry_run, is_active, "
                                    "priority, default_decision, updated_at "
                                    "FROM policies WHERE tenant_id = $1 ORDER BY priority ASC, created_at ASC",
                                    std::vector<Value>{tenant});
  if (!rows.ok()) return Internal("query policies: " + rows.error().message());
  base::JsonWriter policies;
  policies.BeginArray();
  std::optional<base::Time> latest;
  for (const postgres::Row& r : rows->rows) {
    ServerRow row(r);
    const std::string id = row.Text(0), tenant_id = row.Text(1), name = row.Text(2);
    // Booleans arrive as Postgres text "t" or "f" and are compared as such below.
    const std::string dry_run = row.Text(4), active = row.Text(5), default_decision = row.Text(7);
    const int64_t priority = row.Int(6);
    const base::Time updated = row.Time(8);
    // The check comes after every read, since ServerRow keeps any failure for ok().
    if (!row.ok()) return Internal("scan policy: a column cannot be read");
    // The version is the newest updated_at, so a single policy updated at half a second past a
    // whole second gives a version ending in 500 milliseconds.
    if (!latest || updated > *latest) latest = updated;
    // A NULL description is written as "" rather than null.
    policies.BeginObject()
        .Field("default_decision", default_decision)
        .Field("description", r[3].value_or(""))
        .Field("id", id)
        .Field("is_active", active == "t")
        .Field("mode", dry_run == "t" ? "monitor_only" : "enforce")
        .Field("name", name)
        .Field("priority", priority)
        .Field("tenant_id", tenant_id)
        .Field("updated_at", updated.FormatRFC3339Nano())
        .EndObject();
  }
  policies.EndArray();
  auto policies_json = std::move(policies).Finish();
  if (!policies_json.ok()) return Internal("marshal policies: " + policies_json.error().message());

  // Rules are loaded in full and filtered here: only those whose scope lists no tenant or lists
  // this one are written.
  auto loaded = rules::PGStore(cp_.db_->Pool()).LoadRules(ctx);
  if (!loaded.ok()) return Internal("load rules: " + loaded.error().message());
  base::JsonWriter rules_out;
  rules_out.BeginArray();
  for (const rules::Rule& rule : *loaded) {
    const auto& scoped = rule.scope.tenant_ids;
    if (scoped.empty() || std::find(scoped.begin(), scoped.end(), tenant) != scoped.end()) rules_out.Write(rule);
  }
  rules_out.EndArray();
  auto rules_json = std::move(rules_out).Finish();
  if (!rules_json.ok()) return Internal("marshal rules: " + rules_json.error().message());

  *checksum = Sha256Hex(*policies_json + *rules_json);
  snapshot->set_tenant_id(tenant);
  // With no policies the version is the current time, so it can differ between calls while the
  // checksum stays the same.
  snapshot->set_version(latest ? latest->UnixMillis() : cp_.clock_->Now().UnixMillis());
  snapshot->set_policies_json(*policies_json);
  snapshot->set_rules_json(*rules_json);
  return grpc::Status::OK;
}

grpc::Status Server::PolicyRPC::GetPolicy(grpc::ServerContext* ctx, const tarnix::v1::GetPolicyRequest* request,
                                          tarnix::v1::GetPolicyResponse* response) {
  std::optional<auth::Claims> claims;
  if (auto st = Guard(*ctx, "/tarnix.v1.PolicyService/GetPolicy", *request, &claims); !st.ok()) return st;
  std::string tenant;
  if (auto st = RPCTenantID(claims, request->tenant_id(), &tenant); !st.ok()) return st;
  if (tenant.empty()) return InvalidArgument("tenant_id is required");
  std::string checksum;
  // The checksum is discarded; the database check happens inside BuildSnapshot after the request
  // checks.
  return BuildSnapshot(Call(*ctx), tenant, response->mutable_snapshot(), &checksum);
}

grpc::Status Server::PolicyRPC::StreamPolicyUpdates(grpc::ServerContext* ctx,
                                                    const tarnix::v1::StreamPolicyUpdatesRequest* request,
                                                    grpc::ServerWriter<tarnix::v1::PolicyUpdate>* writer) {
  std::optional<auth::Claims> claims;
  if (auto st = Guard(*ctx, "/tarnix.v1.PolicyService/StreamPolicyUpdates", *request, &claims); !st.ok()) {
    return st;
  }
  std::string tenant;
  if (auto st = RPCTenantID(claims, request->tenant_id(), &tenant); !st.ok()) return st;
  if (tenant.empty()) return InvalidArgument("tenant_id is required");
  if (!cp_.db_) return NoDatabase();
  const auto call = Call(*ctx);
  // sequence grows only when an update is written, so the first update is 1 and unchanged ticks
  // leave no gaps.
  int64_t sequence = 0;
  std::string last;
  auto send = [&](bool first) -> grpc::Status {
    tarnix::v1::PolicyUpdate update;
    std::string checksum;
    if (auto st = BuildSnapshot(call, tenant, update.mutable_full_snapshot(), &checksum); !st.ok()) return st;
    // The first send always writes; later ones write only when the checksum differs from the last
    // one written.
    if (!first && checksum == last) return grpc::Status::OK;
    last = checksum;
    update.set_tenant_id(tenant);
    update.set_sequence(++sequence);
    // A false return from Write means the client side is gone.
    if (!writer->Write(update)) return {grpc::StatusCode::UNAVAILABLE, "send policy update: the stream is closed"};
    return grpc::Status::OK;
  };
  if (auto st = send(true); !st.ok()) return st;
  // A zero or negative reload interval falls back to 30 seconds.
  const base::Duration period =
      cp_.cfg_.rules.reload_interval > base::Duration::zero() ? cp_.cfg_.rules.reload_interval : std::chrono::seconds(30);
  // A client that leaves cancels the call; the wait for the next tick
  // notices it within a slice, and the server's stop at once.
  constexpr auto kSlice = std::chrono::milliseconds(50);
  auto next = std::chrono::steady_clock::now() + period;
  while (!ctx->IsCancelled()) {
    // A stopping server ends the stream with ServerStopping, which the test sees as UNAVAILABLE
    // "server stopping".
    if (serving_.Done()) return ServerStopping();
    const auto now = std::chrono::steady_clock::now();
    if (now < next) {
      (void)serving_.WaitFor(std::min<std::chrono::steady_clock::duration>(kSlice, next - now));
      continue;
    }
    next = base::NextTick(next, std::chrono::steady_clock::now(), period);
    // A failing rebuild, such as a database error, ends the stream with that status.
    if (grpc::Status st = send(false); !st.ok()) return st;
  }
  return {grpc::StatusCode::CANCELLED, "context canceled"};
}

}  // namespace orvel::controlplane
