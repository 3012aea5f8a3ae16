// The registered agents (rows of `agents`): the list (the server database
// when there is one, else SQLite, as in the daemon), self-registration,
// promote and block (one or in bulk; a server database only), and the
// collector that tombstones agents that stopped reporting.
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/base/ticker.h"
#include "internal/base/uuid.h"
#include "internal/controlplane/body.h"
#include "internal/controlplane/helpers.h"
#include "internal/controlplane/router.h"
#include "internal/controlplane/server.h"
#include "internal/controlplane/server_db.h"
#include "internal/controlplane/sqlite_list.h"
#include "internal/storage/postgres/time.h"

namespace orvel::controlplane {
namespace {

// One row of `agents` as the SQLite list writes it, keys in ascending order.
struct AgentItem {
  std::string id;
  std::string tenant_id;
  std::string name;
  std::string kind;
  std::string hostname;
  std::string version;
  std::string status;
  std::optional<StoredTime> last_seen_at;
  StoredTime created_at;

  // The SQLite query reads no classification, block time or first-seen time, so blocked_at is
  // always null, classification is always "shadow_agent", and first_seen_at repeats created_at.
  // The keys are written in ascending order to match the order the server-database list produces.
  void WriteJson(base::JsonWriter& w) const {
    w.BeginObject();
    w.Key("blocked_at").Null();
    w.Field("classification", "shadow_agent");
    w.Field("created_at", created_at);
    w.Field("first_seen_at", created_at);
    w.Field("hostname", hostname);
    w.Field("id", id);
    w.Field("kind", kind);
    w.Field("last_seen_at", last_seen_at);
    w.Field("name", name);
    w.Field("status", status);
    w.Field("tenant_id", tenant_id);
    w.Field("version", version);
    w.EndObject();
  }
};

// Newest last report first (ordered as instants; never-seen agents last),
// of `tenant` when it is not empty.
base::Result<std::vector<AgentItem>> ListAgentsSQLite(sqlite::Handle& db, std::string_view tenant, Pagination page) {
  // Only a non-empty tenant adds a tenant_id filter, and the page limits the rows. hostname and
  // version come back as empty text when NULL, so both fields are strings in the JSON and never
  // null.
  auto rows = QueryNewestFirst(db,
                               "SELECT id, tenant_id, name, kind, IFNULL(hostname, ''), IFNULL(version, ''), status, "
                               "last_seen_at, created_at FROM agents",
                               "last_seen_at", {{"tenant_id", tenant}}, page);
  if (!rows.ok()) return rows.error();
  std::vector<AgentItem> items;
  while (rows->Next()) {
    AgentItem item{.id = rows->Text(0),
                   .tenant_id = rows->Text(1),
                   .name = rows->Text(2),
                   .kind = rows->Text(3),
                   .hostname = rows->Text(4),
                   .version = rows->Text(5),
                   .status = rows->Text(6),
                   .created_at = ParseSQLiteTimestamp(rows->TextView(8))};
    // Empty text for column 7 leaves last_seen_at unset instead of parsing it, which keeps
    // never-seen agents distinct from seen ones.
    if (!rows->TextView(7).empty()) item.last_seen_at = ParseSQLiteTimestamp(rows->TextView(7));
    items.push_back(std::move(item));
  }
  // A failure partway through the rows discards the items read so far and returns the error, so a
  // truncated list is never answered as complete.
  if (!rows->Err().ok()) return rows->Err();
  return items;
}

// Equal texts, in a time that depends only on their length.
bool SecretEqual(std::string_view given, std::string_view secret) {
  // Only the length can show in the timing. The loop below has no early exit: it ORs the XOR of
  // every byte pair, so diff stays 0 only when all bytes match. For example, "abc" against "abd"
  // gives 'c'^'d' = 7, so the result is false.
  if (given.size() != secret.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < given.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ secret[i]);
  return diff == 0;
}

// "900 seconds": the whole seconds of `d`.
std::string FormatPGInterval(base::Duration d) {
  // duration_cast truncates toward zero, so 90.7 seconds becomes "90 seconds" and 15 minutes
  // becomes "900 seconds". Postgres then casts this text with ::interval in the sweep.
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " seconds";
}

// The classifications an agent of the server database may hold.
bool KnownClassification(std::string_view c) {
  return c == "enterprise_managed" || c == "shadow_agent" || c == "suspicious" || c == "malicious";
}

// "offline" when never seen or last seen more than 5 minutes before `now`,
// "degraded" after 90 seconds, else "online".
std::string AgentStatus(const std::optional<base::Time>& last_seen, base::Time now) {
  // Both limits are strict. An agent last seen exactly 5 minutes ago is degraded, and one seen
  // exactly 90 seconds ago is online. In the tests, 30 s gives online, 120 s gives degraded and
  // 301 s gives offline.
  if (!last_seen || now.Sub(*last_seen) > std::chrono::minutes(5)) return "offline";
  if (now.Sub(*last_seen) > std::chrono::seconds(90)) return "degraded";
  return "online";
}

// The live agents of the server database, newest first seen first, then
// newest last seen (never-seen last); unreadable rows are skipped.
base::Result<std::vector<base::Json>> ListAgentsPG(postgres::DB& db, std::string_view tenant,
                                                   std::string_view classification, Pagination page, base::Time now) {
  ServerQuery q;
  q.Where("tombstoned_at IS NULL");
  // Each value goes in through Bind, never into the SQL text, so the tenant and classification
  // strings stay parameters.
  if (!tenant.empty()) q.Where("tenant_id = " + q.Bind(std::string(tenant)));
  if (!classification.empty()) q.Where("classification = " + q.Bind(std::string(classification)));
  // The clause and page are built into named strings before the concatenation. This fixes the
  // order in which the query builder produces them, instead of leaving it to the evaluation of the
  // + chain.
  const std::string where = q.Clause();
  const std::string limit = q.Page(page);
  auto rows = q.Run(db,
                    "SELECT id::text, tenant_id::text, name, kind, COALESCE(hostname, ''), COALESCE(version, ''), "
                    "classification, last_seen_at, first_seen_at, blocked_at, created_at FROM agents" +
                        where + " ORDER BY first_seen_at DESC, last_seen_at DESC NULLS LAST" + limit);
  if (!rows.ok()) return rows.error();
  // A missing time becomes JSON null, and a present one becomes RFC 3339 text with fractional
  // seconds. blocked_at and last_seen_at use this, while first_seen_at and created_at are required
  // columns.
  auto json_time = [](const std::optional<base::Time>& t) -> base::Json {
    if (!t) return nullptr;
    return t->FormatRFC3339Nano();
  };
  std::vector<base::Json> items;
  for (const postgres::Row& r : rows->rows) {
    ServerRow row(r);
    const std::optional<base::Time> last_seen = row.OptionalTime(7);
    const std::optional<base::Time> blocked = row.OptionalTime(9);
    base::Json item{{"id", row.Text(0)},
                    {"tenant_id", row.Text(1)},
                    {"name", row.Text(2)},
                    {"kind", row.Text(3)},
                    {"hostname", row.Text(4)},
                    {"version", row.Text(5)},
                    {"status", AgentStatus(last_seen, now)},
                    {"classification", row.Text(6)},
                    {"last_seen_at", json_time(last_seen)},
                    {"first_seen_at", row.Time(8).FormatRFC3339Nano()},
                    {"blocked_at", json_time(blocked)},
                    {"created_at", row.Time(10).FormatRFC3339Nano()}};
    // Every column is read into the item before this check, so a failed read anywhere in the row
    // drops the whole row and the rest of the list is still answered.
    if (row.ok()) items.push_back(std::move(item));
  }
  return items;
}

// Promotes or blocks one agent of `tenant` (any tenant when empty); the
// number of rows changed. An identifier that is not a UUID fails the
// statement.
base::Result<int64_t> AgentAction(const base::Context& ctx, postgres::DB& db, std::string_view action,
                                  std::string_view id, std::string_view tenant, base::Time now) {
  // Any action other than "promote" runs the block statement. Both statements clear tombstoned_at,
  // so acting on a collected agent brings it back into the list. Promote also clears blocked_at,
  // while block leaves the classification unchanged.
  std::string sql = action == "promote"
                        ? "UPDATE agents SET classification = 'enterprise_managed', blocked_at = NULL, "
                          "tombstoned_at = NULL, updated_at = $2::timestamptz WHERE id = $1"
                        : "UPDATE agents SET blocked_at = $2::timestamptz, tombstoned_at = NULL, "
                          "updated_at = $2::timestamptz WHERE id = $1";
  std::vector<postgres::Value> params{std::string(id), postgres::TimeParam(now)};
  // The tenant condition and its third parameter are added together, so the placeholder count
  // always matches the parameters. Without a tenant, an agent of any tenant matches.
  if (!tenant.empty()) {
    sql += " AND tenant_id = $3";
    params.emplace_back(std::string(tenant));
  }
  // The result is the count of changed rows. Callers read 0 as not found, which also covers an
  // agent outside the caller's tenant.
  return db.Pool().Exec(ctx, sql, params);
}

}  // namespace

void Server::HandleListAgents(Request& req, Response& res) {
  // ScopedTenant decides which tenant the request may see from the tenant_id query value; a
  // refusal is answered as 403.
  auto tenant = ScopedTenant(req, req.QueryValue("tenant_id"));
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  const Pagination page = ParsePagination(req);
  // Only the server-database path accepts the classification filter. The SQLite path below ignores
  // it.
  if (db_) {
    const std::string classification(req.QueryValue("classification"));
    if (!classification.empty() && !KnownClassification(classification)) {
      return WriteJSONError(res, 400,
                            "classification must be one of: enterprise_managed, shadow_agent, suspicious, malicious");
    }
    auto items = ListAgentsPG(*db_, *tenant, classification, page, clock_->Now());
    if (!items.ok()) return WriteJSONError(res, 500, "database query failed");
    return WriteJSON(res, 200, *items);
  }
  // With neither database, the list is empty but still a success.
  if (sqlite_pool_ == nullptr) return WriteJSON(res, 200, base::Json::array());
  auto items = ListAgentsSQLite(*sqlite_pool_, *tenant, page);
  if (!items.ok()) return WriteJSONError(res, 500, "database query failed");
  WriteJSON(res, 200, *items);
}

void Server::HandleAgentRegister(Request& req, Response& res) {
  const auto& auth = cfg_.auth;
  // The checks run in a fixed order. A missing secret hides the endpoint with 404, and
  // configuration faults answer 503 before any secret is compared. The secret is checked before
  // the body is parsed, so unauthenticated callers learn nothing about body validation.
  if (auth.agent_shared_secret.empty()) {
    return WriteJSONError(res, 404, "agent registration is not enabled on this deployment");
  }
  if (auth.agent_tenant_id.empty()) {
    logger_.Error(
        "control-plane: agent_shared_secret is set but agent_tenant_id is empty — registration refused (security "
        "pre-review H-tenant-self-reg)");
    return WriteJSONError(res, 503, "agent registration is misconfigured: agent_tenant_id is required");
  }
  if (!base::Uuid::Parse(auth.agent_tenant_id).ok()) {
    logger_.Error("control-plane: agent_tenant_id is not a UUID — registration refused",
                  {{"value", auth.agent_tenant_id}});
    return WriteJSONError(res, 503, "agent registration is misconfigured: agent_tenant_id must be a UUID");
  }
  if (!SecretEqual(req.headers.Get("X-Agent-Secret"), auth.agent_shared_secret)) {
    return WriteJSONError(res, 401, "invalid or missing X-Agent-Secret");
  }
  auto body = DecodeObjectBody(req);
  std::string tenant_id, name, kind, hostname, version;
  // All five members are optional strings. A member of the wrong type fails the whole body as
  // invalid JSON, and a missing one leaves its string empty.
  if (!body.ok() || !base::ReadMember(*body, "tenant_id", tenant_id).ok() ||
      !base::ReadMember(*body, "name", name).ok() || !base::ReadMember(*body, "kind", kind).ok() ||
      !base::ReadMember(*body, "hostname", hostname).ok() || !base::ReadMember(*body, "version", version).ok()) {
    return WriteJSONError(res, 400, "invalid JSON body");
  }
  if (name.empty() || kind.empty()) return WriteJSONError(res, 400, "name and kind are required");
  // The body's tenant_id never chooses the tenant. A differing value is only logged, and the row
  // is always stamped with agent_tenant_id.
  if (!tenant_id.empty() && tenant_id != auth.agent_tenant_id) {
    logger_.Warn(
        "control-plane: agent register body tenant_id ignored — server stamps from agent_tenant_id",
        {{"body_tenant_id", tenant_id}, {"server_tenant_id", auth.agent_tenant_id}, {"name", name}, {"kind", kind}});
  }
  if (kind != "agent" && kind != "cortex" && kind != "sensor" && kind != "gateway") {
    return WriteJSONError(res, 400, "kind must be one of: gateway, agent, sensor, cortex");
  }
  if (!db_) return WriteJSONError(res, 503, "database unavailable");
  // Empty hostname or version become SQL NULL. That lets the COALESCE in the conflict branch keep
  // the stored values when a re-registration omits them.
  auto null_if_empty = [](const std::string& s) { return s.empty() ? postgres::Value() : postgres::Value(s); };
  const std::vector<postgres::Value> params{auth.agent_tenant_id, name,  kind, null_if_empty(hostname),
                                            null_if_empty(version), postgres::TimeParam(clock_->Now())};
  // The unique key (tenant_id, name, kind) makes registration an upsert. A repeat returns the same
  // id, refreshes last_seen_at, clears any tombstone and resets the agent to online and
  // enterprise_managed.
  auto row = db_->Pool().QueryRow(
      ServerDBContext(),
      "INSERT INTO agents (tenant_id, name, kind, hostname, version, status, classification, last_seen_at) "
      "VALUES ($1, $2, $3, $4, $5, 'online', 'enterprise_managed', $6::timestamptz) "
      "ON CONFLICT (tenant_id, name, kind) DO UPDATE SET "
      "hostname = COALESCE(excluded.hostname, agents.hostname), version = COALESCE(excluded.version, agents.version), "
      "status = 'online', classification = 'enterprise_managed', last_seen_at = excluded.last_seen_at, "
      "tombstoned_at = NULL, updated_at = excluded.last_seen_at "
      "RETURNING id::text",
      params);
  // A query error and a row without an id are both answered as failure, and no audit is recorded,
  // so a refused insert is never reported as a registration.
  if (!row.ok() || !row->at(0)) {
    logger_.Warn("control-plane: agent register upsert failed",
                 {{"tenant_id", auth.agent_tenant_id},
                  {"name", name},
                  {"kind", kind},
                  {"error", row.ok() ? std::string("no id returned") : row.error().message()}});
    return WriteJSONError(res, 500, "register failed");
  }
  const std::string id = *row->at(0);
  RecordAudit(req, auth.agent_tenant_id, "agent.registered", "agent",
              std::map<std::string, base::Json>{
                  {"name", name}, {"kind", kind}, {"hostname", hostname}, {"version", version}},
              id);
  WriteJSON(res, 200, base::Json{{"id", id}});
}

void Server::HandlePromoteAgent(Request& req, Response& res) {
  // An empty hint lets ScopedTenant choose the caller's own tenant. An empty result lets
  // AgentAction match any tenant.
  auto tenant = ScopedTenant(req, "");
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  const std::string id(URLParam(req, "id"));
  if (id.empty()) return WriteJSONError(res, 400, "id is required");
  if (!db_) return WriteJSONError(res, 503, "database not configured");
  auto changed = AgentAction(ServerDBContext(), *db_, "promote", id, *tenant, clock_->Now());
  if (!changed.ok()) return WriteJSONError(res, 500, "promote failed");
  // Zero rows means no agent with that id in the scope, so another tenant's agent answers 404
  // exactly like an unknown one.
  if (*changed == 0) return WriteJSONError(res, 404, "agent not found");
  RecordAudit(req, *tenant, "agent.promoted", "agent", std::nullopt, id);
  WriteJSON(res, 200, base::Json{{"classification", "enterprise_managed"}, {"id", id}, {"status", "promoted"}});
}

void Server::HandleBlockAgent(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, "");
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  const std::string id(URLParam(req, "id"));
  if (id.empty()) return WriteJSONError(res, 400, "id is required");
  if (!db_) return WriteJSONError(res, 503, "database not configured");
  std::string reason;
  // The body is optional here. A body that is unparsable, not an object, or has a non-string
  // reason leaves the reason empty instead of failing the request.
  if (auto body = base::ParseJson(req.body); body.ok() && body->is_object()) {
    if (!base::ReadMember(*body, "reason", reason).ok()) reason.clear();
  }
  auto changed = AgentAction(ServerDBContext(), *db_, "block", id, *tenant, clock_->Now());
  if (!changed.ok()) return WriteJSONError(res, 500, "block failed");
  if (*changed == 0) return WriteJSONError(res, 404, "agent not found");
  RecordAudit(req, *tenant, "agent.blocked", "agent", std::map<std::string, base::Json>{{"reason", reason}}, id);
  WriteJSON(res, 200, base::Json{{"id", id}, {"status", "blocked"}});
}

void Server::HandleBulkAgentAction(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, "");
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  auto body = DecodeObjectBody(req);
  std::string action;
  std::vector<std::string> ids;
  // Unlike a single block, the bulk call requires an object body with a string action and an array
  // of string ids.
  if (!body.ok() || !base::ReadMember(*body, "action", action).ok() || !base::ReadMember(*body, "ids", ids).ok()) {
    return WriteJSONError(res, 400, "invalid request body");
  }
  if (action != "promote" && action != "block") return WriteJSONError(res, 400, "action must be 'promote' or 'block'");
  if (ids.empty()) return WriteJSONError(res, 400, "ids must be a non-empty array");
  // The cap bounds the statements one call can run, one per id.
  if (ids.size() > 100) return WriteJSONError(res, 400, "too many ids; max is 100 per call");
  if (!db_) return WriteJSONError(res, 503, "database not configured");
  base::Json results = base::Json::array();
  int64_t updated = 0;
  // Each id runs its own statement, so one failing or unknown id does not stop the others. Each
  // outcome is reported at its position. Only ids that changed a row count toward updated and get
  // an audit record marked bulk.
  for (const std::string& id : ids) {
    auto changed = AgentAction(ServerDBContext(), *db_, action, id, *tenant, clock_->Now());
    if (!changed.ok()) {
      results.push_back({{"error", changed.error().message()}, {"id", id}, {"status", "error"}});
    } else if (*changed == 0) {
      results.push_back({{"id", id}, {"status", "not_found"}});
    } else {
      ++updated;
      results.push_back({{"id", id}, {"status", "ok"}});
      RecordAudit(req, *tenant, action == "promote" ? "agent.promoted" : "agent.blocked", "agent",
                  std::map<std::string, base::Json>{{"bulk", true}}, id);
    }
  }
  WriteJSON(res, 200, base::Json{{"action", action}, {"results", results}, {"updated", updated}});
}

base::Result<int64_t> Server::SweepStaleAgents(const base::Context& ctx, base::Duration stale_after) {
  // Without a server database there is nothing to sweep, and the result is zero rows and no error.
  if (!db_) return 0;
  const std::vector<postgres::Value> params{postgres::TimeParam(clock_->Now()), FormatPGInterval(stale_after)};
  // Blocked agents, already-tombstoned agents and agents never seen are all spared. An agent is
  // collected only when its last report is older than now minus stale_after. With 15 minutes, a
  // report 16 minutes old is swept and one 14 minutes old is kept.
  auto n = db_->Pool().Exec(ctx,
                            "UPDATE agents SET tombstoned_at = $1::timestamptz, updated_at = $1::timestamptz "
                            "WHERE tombstoned_at IS NULL AND blocked_at IS NULL AND last_seen_at IS NOT NULL "
                            "AND last_seen_at < $1::timestamptz - $2::interval",
                            params);
  // The prefix lets the collector's log and callers tell sweep failures apart. The test checks the
  // message begins with "agent-gc: sweep:".
  if (!n.ok()) return base::Error::Wrap(n.error(), "agent-gc: sweep");
  if (*n > 0) {
    logger_.Info("agent-gc: tombstoned stale agents",
                 {{"count", *n}, {"stale_after", base::FormatDuration(stale_after)}});
  }
  return *n;
}

base::Status Server::RunAgentGC(const base::Context& ctx, AgentGCConfig config) {
  if (!db_) {
    logger_.Info("agent-gc: skipped (no database configured)");
    return {};
  }
  // Zero or negative settings fall back to the defaults: 15 minutes of silence and a sweep every 5
  // minutes.
  const base::Duration stale_after =
      config.stale_after > base::Duration::zero() ? config.stale_after : std::chrono::minutes(15);
  const base::Duration interval = config.interval > base::Duration::zero() ? config.interval : std::chrono::minutes(5);
  logger_.Info("agent-gc: starting",
               {{"stale_after", base::FormatDuration(stale_after)}, {"interval", base::FormatDuration(interval)}});
  // The first sweep runs at once instead of waiting a full interval. Its failure, like that of
  // each later sweep, is only logged, so the collector keeps running.
  if (auto n = SweepStaleAgents(ctx, stale_after); !n.ok()) {
    logger_.Warn("agent-gc: initial sweep failed", {{"error", n.error()}});
  }
  // RunEvery repeats the sweep at the interval on the same context. Once it returns, which happens
  // when the context is cancelled in the tests, the collector logs stopping and always reports
  // success.
  base::RunEvery(ctx, interval, [&] {
    if (auto n = SweepStaleAgents(ctx, stale_after); !n.ok()) {
      logger_.Warn("agent-gc: sweep failed", {{"error", n.error()}});
    }
  });
  logger_.Info("agent-gc: stopping");
  return {};
}

}  // namespace orvel::controlplane
