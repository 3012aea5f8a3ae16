#include "internal/graph/sqlite_store.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/text.h"
#include "internal/base/uuid.h"
#include "internal/storage/sqlite/stored_time.h"
#include "internal/storage/sqlite/timekey.h"

namespace orvel::graph {
namespace {

using base::Error;

// Inserts the node or, when (tenant, kind, label) exists, merges its attrs,
// keeps the later last-seen time (compared as instants) and adds to its call
// count; either way returns the row id.
constexpr std::string_view kUpsertNode = R"(
INSERT INTO graph_nodes (id, tenant_id, kind, label, attrs, first_seen_at, last_seen_at, call_count)
VALUES (?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT (tenant_id, kind, label) DO UPDATE SET
  attrs = json_patch(graph_nodes.attrs, excluded.attrs),
  last_seen_at = CASE WHEN time_key(excluded.last_seen_at) > time_key(graph_nodes.last_seen_at)
                      THEN excluded.last_seen_at ELSE graph_nodes.last_seen_at END,
  call_count = graph_nodes.call_count + excluded.call_count
RETURNING id)";

constexpr std::string_view kLookupNode = "SELECT id FROM graph_nodes WHERE tenant_id = ? AND kind = ? AND label = ?";

constexpr std::string_view kInsertEdge = R"(
INSERT INTO graph_edges (id, tenant_id, from_id, to_id, kind, weight, session_id, created_at)
VALUES (?, ?, ?, ?, ?, 1.0, ?, ?))";

constexpr std::string_view kSessionServers = R"(
SELECT DISTINCT n.label FROM graph_edges e JOIN graph_nodes n ON n.id = e.to_id
WHERE e.kind = 'belongs_to' AND e.session_id = ? AND e.tenant_id = ?)";

constexpr std::string_view kCountServers = R"(
SELECT COUNT(DISTINCT n.label) FROM graph_edges e JOIN graph_nodes n ON n.id = e.to_id
WHERE e.kind = 'belongs_to' AND e.session_id = ? AND e.tenant_id = ?)";

constexpr std::string_view kCountChainDepth =
    "SELECT COUNT(*) FROM graph_edges WHERE kind = 'calls' AND session_id = ? AND tenant_id = ?";

// One row per edge with both of its nodes: the label, display label (the
// attrs' display_label, else the label), kind, first and last seen and call
// count of the source (columns 6 to 11) and of the target (12 to 17).
constexpr std::string_view kSelectGraph = R"(
SELECT e.id, e.tenant_id, e.kind, e.weight, COALESCE(e.session_id, ''), e.created_at,
  s.label, COALESCE(CASE WHEN json_valid(s.attrs) THEN json_extract(s.attrs, '$.display_label') END, s.label),
  s.kind, s.first_seen_at, COALESCE(NULLIF(s.last_seen_at, ''), s.first_seen_at), COALESCE(s.call_count, 0),
  t.label, COALESCE(CASE WHEN json_valid(t.attrs) THEN json_extract(t.attrs, '$.display_label') END, t.label),
  t.kind, t.first_seen_at, COALESCE(NULLIF(t.last_seen_at, ''), t.first_seen_at), COALESCE(t.call_count, 0)
FROM graph_edges e
JOIN graph_nodes s ON s.id = e.from_id
JOIN graph_nodes t ON t.id = e.to_id
)";

// Creation order, compared as instants; rows of one moment in insertion order.
constexpr std::string_view kGraphOrder = " ORDER BY time_key(e.created_at), e.rowid";

constexpr std::string_view kCountSessionEdges = "SELECT COUNT(*) FROM graph_edges WHERE session_id = ?";

// kSelectGraph's rows for one session's edges, the columns of each end node
// worked out once per node (its display label is read from its attrs once,
// not for every edge that names it). The session's edges are the outer loop
// (CROSS JOIN keeps that order): reached from its end nodes instead, the
// query would walk every edge of the agent's and the server's nodes, of all
// sessions, and grow with the store.
constexpr std::string_view kSessionGraphRows = R"(
WITH ends AS MATERIALIZED (
  SELECT id, label, COALESCE(CASE WHEN json_valid(attrs) THEN json_extract(attrs, '$.display_label') END, label)
           AS display,
         kind, first_seen_at, COALESCE(NULLIF(last_seen_at, ''), first_seen_at) AS last_seen,
         COALESCE(call_count, 0) AS calls
  FROM graph_nodes
  WHERE id IN (SELECT from_id FROM graph_edges WHERE session_id = ?1
               UNION SELECT to_id FROM graph_edges WHERE session_id = ?1))
SELECT e.id, e.tenant_id, e.kind, e.weight, COALESCE(e.session_id, ''), e.created_at,
  s.label, s.display, s.kind, s.first_seen_at, s.last_seen, s.calls,
  t.label, t.display, t.kind, t.first_seen_at, t.last_seen, t.calls
FROM graph_edges e
CROSS JOIN ends s ON s.id = e.from_id
CROSS JOIN ends t ON t.id = e.to_id
WHERE e.session_id = ?1
ORDER BY time_key(e.created_at), e.rowid)";

const std::string& SessionGraphSQL() {
  static const std::string sql = std::string(kSelectGraph) + "WHERE e.session_id = ?" + std::string(kGraphOrder);
  return sql;
}

// The edges created since the cutoff that start or end at the agent's node
// or belong to a session in which the agent's node has an edge.
const std::string& AgentGraphSQL() {
  static const std::string sql = std::string(kSelectGraph) +
                                 "WHERE time_key(e.created_at) >= ? AND ("
                                 "(s.kind = 'agent' AND s.label = ?) OR (t.kind = 'agent' AND t.label = ?) OR "
                                 "e.session_id IN (SELECT ae.session_id FROM graph_edges ae "
                                 "JOIN graph_nodes a ON a.id = ae.from_id WHERE a.kind = 'agent' AND a.label = ?))" +
                                 std::string(kGraphOrder);
  return sql;
}

base::Result<std::string> UpsertNode(sqlite::Tx& tx, std::string_view tenant, std::string_view kind,
                                     std::string_view id, std::string_view display_label, const std::string& at,
                                     int64_t calls) {
  base::JsonWriter w;
  w.BeginObject().Field("display_label", display_label).Field("logical_id", id).EndObject();
  auto attrs = std::move(w).Finish();
  if (!attrs.ok()) return Error::Wrap(attrs.error(), "graph sqlite store: marshal node attrs");
  auto row = tx.QueryRow(kUpsertNode, base::NewUUID(), tenant, kind, id, *attrs, at, at, calls);
  if (!row.ok()) {
    return Error::Wrap(row.error(), "graph sqlite store: upsert " + std::string(kind) + " node " + std::string(id));
  }
  return row->Text(0);
}

base::Status InsertEdge(sqlite::Tx& tx, std::string_view tenant, const std::string& from, const std::string& to,
                        std::string_view kind, std::string_view session, const std::string& at) {
  if (auto r = tx.Exec(kInsertEdge, base::NewUUID(), tenant, from, to, kind, sqlite::NullIfEmpty(session), at);
      !r.ok()) {
    return Error::Wrap(r.error(), "graph sqlite store: insert edge " + std::string(kind) + " " + from + "->" + to);
  }
  return base::OkStatus();
}

Node ReadNode(const sqlite::Rows& rows, int col, const std::string& tenant) {
  return Node{.id = rows.Text(col),
              .tenant_id = tenant,
              .kind = rows.Text(col + 2),
              .label = rows.Text(col + 1),
              .attrs = {},
              .first_seen = sqlite::ReadTime(rows.TextView(col + 3)),
              .last_seen = sqlite::ReadTime(rows.TextView(col + 4)),
              .call_count = rows.Int64(col + 5)};
}

base::Result<Graph> ReadGraph(base::Result<sqlite::Rows> rows) {
  if (!rows.ok()) return Error::Wrap(rows.error(), "graph sqlite store: query graph");
  Graph g;
  std::unordered_set<std::string> seen;
  auto add_node = [&](Node n) {
    if (seen.insert(n.id).second) g.nodes.push_back(std::move(n));
  };
  while (rows->Next()) {
    Edge e{.id = rows->Text(0),
           .tenant_id = rows->Text(1),
           .from_id = rows->Text(6),
           .to_id = rows->Text(12),
           .kind = rows->Text(2),
           .weight = rows->Double(3),
           .session_id = rows->Text(4),
           .attrs = {},
           .created_at = sqlite::ReadTime(rows->TextView(5))};
    add_node(ReadNode(*rows, 6, e.tenant_id));
    add_node(ReadNode(*rows, 12, e.tenant_id));
    g.edges.push_back(std::move(e));
  }
  if (!rows->Err().ok()) return Error::Wrap(rows->Err(), "graph sqlite store: iterate graph rows");
  return g;
}

// How WriteCall finds node rows: `upsert(kind, identifier, display label,
// call increment)` gives the row id of a node written for the call, and
// `lookup(tool identifier)` the row id of an existing tool node (empty when
// there is none, or the lookup failed).
template <typename Upsert, typename Lookup>
base::Status WriteCallNodes(sqlite::Tx& tx, const CallRecord& call, std::string_view previous_tool,
                            const std::string& at, Upsert&& upsert, Lookup&& lookup) {
  const std::string& tenant = call.tenant_id;
  const std::string tool_id = ToolNodeID(call.server_id, call.tool_name);

  auto agent = upsert(kNodeAgent, call.agent_id, call.agent_id, 0);
  if (!agent.ok()) return agent.error();
  auto session = upsert(kNodeSession, call.session_id, call.session_id, 0);
  if (!session.ok()) return session.error();
  auto server = upsert(kNodeServer, call.server_id, call.server_id, 0);
  if (!server.ok()) return server.error();
  auto tool = upsert(kNodeTool, tool_id, call.tool_name, 1);
  if (!tool.ok()) return tool.error();

  for (const auto& [from, to, kind] :
       {std::tuple{&*agent, &*server, kEdgeConnectsTo}, std::tuple{&*session, &*server, kEdgeBelongsTo},
        std::tuple{&*session, &*tool, kEdgeCalls}}) {
    if (auto st = InsertEdge(tx, tenant, *from, *to, kind, call.session_id, at); !st.ok()) return st;
  }
  if (!previous_tool.empty()) {
    // A failed lookup only leaves this edge out.
    if (const std::string prev = lookup(previous_tool); !prev.empty()) {
      if (auto st = InsertEdge(tx, tenant, prev, *tool, kEdgeOutputFlowsTo, call.session_id, at); !st.ok()) {
        return st;
      }
    }
  }
  return base::OkStatus();
}

// The row id of the tool node `tool_id` of `tenant`; empty when there is
// none or the lookup failed.
std::string LookupTool(sqlite::Tx& tx, std::string_view tenant, std::string_view tool_id) {
  auto row = tx.QueryRow(kLookupNode, tenant, kNodeTool, tool_id);
  return row.ok() ? row->Text(0) : std::string();
}

// The nodes and edges of one call, inside `tx`.
base::Status WriteCall(sqlite::Tx& tx, const CallRecord& call, std::string_view previous_tool, const std::string& at) {
  return WriteCallNodes(
      tx, call, previous_tool, at,
      [&](std::string_view kind, std::string_view id, std::string_view display, int64_t calls) {
        return UpsertNode(tx, call.tenant_id, kind, id, display, at, calls);
      },
      [&](std::string_view tool_id) { return LookupTool(tx, call.tenant_id, tool_id); });
}

// The nodes and edges of one resource access, inside `tx`.
base::Status WriteResourceAccess(sqlite::Tx& tx, const ResourceAccessRecord& access, const std::string& at) {
  const std::string& tenant = access.tenant_id;
  auto agent = UpsertNode(tx, tenant, kNodeAgent, access.agent_id, access.agent_id, at, 0);
  if (!agent.ok()) return agent.error();
  auto session = UpsertNode(tx, tenant, kNodeSession, access.session_id, access.session_id, at, 0);
  if (!session.ok()) return session.error();
  auto server = UpsertNode(tx, tenant, kNodeServer, access.server_id, access.server_id, at, 0);
  if (!server.ok()) return server.error();
  auto resource = UpsertNode(tx, tenant, kNodeResource, access.resource_uri, access.resource_uri, at, 0);
  if (!resource.ok()) return resource.error();

  if (auto st = InsertEdge(tx, tenant, *agent, *server, kEdgeConnectsTo, access.session_id, at); !st.ok()) {
    return st;
  }
  return InsertEdge(tx, tenant, *session, *resource, kEdgeAccesses, access.session_id, at);
}

// Moves a node's last-seen time to the later one (compared as instants)
// and adds to its call count, by row id.
constexpr std::string_view kTouchNode = R"(
UPDATE graph_nodes SET
  last_seen_at = CASE WHEN time_key(?1) > time_key(last_seen_at) THEN ?1 ELSE last_seen_at END,
  call_count = call_count + ?2
WHERE id = ?3)";

// A node row written earlier in the transaction, and what its later calls
// changed, held back.
struct HeldNode {
  std::string id;
  std::string display_label;  // a node written with another one is written again
  int64_t calls = 0;
  base::Time last_seen;  // zero: nothing held
  std::string last_seen_text;
};

class SQLiteTxCallWriter final : public TxCallWriter {
 public:
  explicit SQLiteTxCallWriter(const base::Clock& clock) : clock_(clock) {}

  base::Status Write(sqlite::Tx& tx, const CallRecord& call, std::string_view previous_tool) override {
    const base::Time at = call.time.IsZero() ? clock_.Now() : call.time;
    const std::string at_text = sqlite::TimeText(at);
    // What this call adds, applied only once it is written whole.
    struct Change {
      NodeKey key;
      HeldNode node;  // a new node's row, or a known one's increments
      bool known;
    };
    std::vector<Change> changes;
    auto upsert = [&](std::string_view kind, std::string_view id, std::string_view display,
                      int64_t calls) -> base::Result<std::string> {
      NodeKey key{call.tenant_id, std::string(kind), std::string(id)};
      if (auto it = nodes_.find(key); it != nodes_.end() && it->second.display_label == display) {
        changes.push_back({std::move(key), {.calls = calls, .last_seen = at, .last_seen_text = at_text}, true});
        return it->second.id;
      }
      auto row = UpsertNode(tx, call.tenant_id, kind, id, display, at_text, calls);
      if (!row.ok()) return row.error();
      changes.push_back({std::move(key), {.id = *row, .display_label = std::string(display)}, false});
      return *row;
    };
    auto lookup = [&](std::string_view tool_id) {
      if (auto it = nodes_.find(NodeKey{call.tenant_id, std::string(kNodeTool), std::string(tool_id)});
          it != nodes_.end()) {
        return it->second.id;
      }
      return LookupTool(tx, call.tenant_id, tool_id);
    };
    if (auto st = WriteCallNodes(tx, call, previous_tool, at_text, upsert, lookup); !st.ok()) return st;
    for (Change& c : changes) {
      if (!c.known) {
        // A node written again under another display label (two tools whose
        // server and name join to one identifier) is the same row: what its
        // earlier calls hold back stays to be written.
        if (auto it = nodes_.find(c.key); it != nodes_.end()) {
          it->second.id = std::move(c.node.id);
          it->second.display_label = std::move(c.node.display_label);
        } else {
          nodes_.emplace(std::move(c.key), std::move(c.node));
        }
        continue;
      }
      HeldNode& held = nodes_.at(c.key);
      held.calls += c.node.calls;
      if (held.last_seen.IsZero() || c.node.last_seen > held.last_seen) {
        held.last_seen = c.node.last_seen;
        held.last_seen_text = std::move(c.node.last_seen_text);
      }
    }
    return base::OkStatus();
  }

  base::Status Finish(sqlite::Tx& tx) override {
    for (auto& [key, held] : nodes_) {
      if (held.last_seen.IsZero()) continue;
      if (auto r = tx.Exec(kTouchNode, held.last_seen_text, held.calls, held.id); !r.ok()) {
        return Error::Wrap(r.error(), "graph sqlite store: update node " + held.id);
      }
      held.calls = 0;
      held.last_seen = base::Time();
    }
    return base::OkStatus();
  }

 private:
  // (tenant, kind, identifier), the identity of a node row.
  using NodeKey = std::tuple<std::string, std::string, std::string>;

  const base::Clock& clock_;
  std::map<NodeKey, HeldNode> nodes_;
};

// A writer without a handle: writes nothing.
class NoTxCallWriter final : public TxCallWriter {
 public:
  base::Status Write(sqlite::Tx&, const CallRecord&, std::string_view) override { return base::OkStatus(); }
  base::Status Finish(sqlite::Tx&) override { return base::OkStatus(); }
};

}  // namespace

SQLiteStore::SQLiteStore(sqlite::Handle* db, const base::Clock* clock)
    : db_(db), clock_(clock != nullptr ? clock : &base::RealClock()) {}

std::unique_ptr<SQLiteStore> NewSQLiteStore(sqlite::Handle* db, const base::Clock* clock) {
  return std::make_unique<SQLiteStore>(db, clock);
}

std::string SQLiteStore::TimeOf(base::Time t) const { return sqlite::TimeText(t.IsZero() ? clock_->Now() : t); }

base::Status SQLiteStore::RecordCall(const base::Context& ctx, const CallRecord& call, std::string_view previous_tool) {
  if (db_ == nullptr) return base::OkStatus();
  const std::string at = TimeOf(call.time);
  auto tx = db_->Begin(ctx);
  if (!tx.ok()) return Error::Wrap(tx.error(), "graph sqlite store: begin call tx");
  if (auto st = WriteCall(*tx, call, previous_tool, at); !st.ok()) return st;
  return tx->Commit();
}

std::unique_ptr<TxCallWriter> SQLiteStore::NewTxCallWriter() {
  if (db_ == nullptr) return std::make_unique<NoTxCallWriter>();
  return std::make_unique<SQLiteTxCallWriter>(*clock_);
}

base::Status SQLiteStore::RecordResourceAccess(const base::Context& ctx, const ResourceAccessRecord& access) {
  if (db_ == nullptr) return base::OkStatus();
  const std::string at = TimeOf(access.time);
  auto tx = db_->Begin(ctx);
  if (!tx.ok()) return Error::Wrap(tx.error(), "graph sqlite store: begin resource tx");
  if (auto st = WriteResourceAccess(*tx, access, at); !st.ok()) return st;
  return tx->Commit();
}

std::vector<base::Status> SQLiteStore::WriteBatch(const base::Context& ctx, std::span<const StoreWrite> writes) {
  std::vector<base::Status> out(writes.size());
  if (db_ == nullptr || writes.empty()) return out;
  auto fail_all = [&](const Error& err) {
    std::fill(out.begin(), out.end(), base::Status(err));
    return out;
  };
  auto tx = db_->Begin(ctx);
  if (!tx.ok()) return fail_all(Error::Wrap(tx.error(), "graph sqlite store: begin batch tx"));
  for (size_t i = 0; i < writes.size(); ++i) {
    if (auto r = tx->Exec("SAVEPOINT graph_write"); !r.ok()) {
      return fail_all(Error::Wrap(r.error(), "graph sqlite store: savepoint"));
    }
    const StoreWrite& w = writes[i];
    if (const auto* call = std::get_if<StoreWrite::Call>(&w.op)) {
      out[i] = WriteCall(*tx, call->call, call->previous_tool, TimeOf(call->call.time));
    } else {
      const auto& access = std::get<ResourceAccessRecord>(w.op);
      out[i] = WriteResourceAccess(*tx, access, TimeOf(access.time));
    }
    if (!out[i].ok()) {
      // The failed write alone goes; a savepoint that cannot be undone
      // leaves the transaction in doubt, and nothing of it is kept.
      if (auto r = tx->Exec("ROLLBACK TO graph_write"); !r.ok()) {
        return fail_all(Error::Wrap(r.error(), "graph sqlite store: roll back write"));
      }
    }
    if (auto r = tx->Exec("RELEASE graph_write"); !r.ok()) {
      return fail_all(Error::Wrap(r.error(), "graph sqlite store: release savepoint"));
    }
  }
  if (auto st = tx->Commit(); !st.ok()) return fail_all(Error::Wrap(st.error(), "graph sqlite store: commit batch"));
  return out;
}

base::Result<std::set<std::string>> SQLiteStore::SessionServers(const base::Context& ctx, std::string_view tenant,
                                                                std::string_view session) {
  std::set<std::string> servers;
  if (db_ == nullptr) return servers;
  auto rows = db_->Query(ctx, kSessionServers, session, tenant);
  if (!rows.ok()) return Error::Wrap(rows.error(), "graph sqlite store: list session servers");
  while (rows->Next()) servers.insert(rows->Text(0));
  if (!rows->Err().ok()) return Error::Wrap(rows->Err(), "graph sqlite store: iterate session servers");
  return servers;
}

base::Result<Signal> SQLiteStore::Analyze(const base::Context& ctx, std::string_view tenant, std::string_view session) {
  if (db_ == nullptr) return Signal{};
  auto servers = db_->QueryRow(ctx, kCountServers, session, tenant);
  if (!servers.ok()) return Error::Wrap(servers.error(), "graph sqlite store: count servers");
  auto depth = db_->QueryRow(ctx, kCountChainDepth, session, tenant);
  if (!depth.ok()) return Error::Wrap(depth.error(), "graph sqlite store: count chain depth");
  return ScoreSession(servers->Int64(0), depth->Int64(0));
}

base::Result<Graph> SQLiteStore::GetSessionGraph(const base::Context& ctx, std::string_view session) {
  if (db_ == nullptr) return Graph{};
  return ReadGraph(db_->Query(ctx, SessionGraphSQL(), session));
}

base::Result<std::string> SQLiteStore::SessionGraphAnswer(const base::Context& ctx, std::string_view session,
                                                          std::string_view tenant) {
  if (db_ == nullptr) return GraphAnswerJson(Graph{}, tenant);
  // Room for the texts up front (an edge takes some 300 bytes of JSON),
  // from a count that only guides it.
  size_t count = 0;
  if (auto row = db_->QueryRow(ctx, kCountSessionEdges, session); row.ok()) {
    count = static_cast<size_t>(std::clamp<int64_t>(row->Int64(0), 0, 1 << 20));
  }
  // The rows are read first and the snapshot let go before the text is
  // written, so the reader holds the write-ahead log no longer than SQLite
  // needs: the edges' texts go into one buffer, their ends (a few nodes)
  // are kept as nodes.
  struct EdgeRow {
    std::array<std::pair<size_t, size_t>, 7> texts;  // id, tenant, from, to, kind, session, created_at
    double weight = 0;
  };
  constexpr std::array<int, 7> kTextColumns{0, 1, 6, 12, 2, 4, 5};
  std::string buffer;
  buffer.reserve(count * 200);
  std::vector<EdgeRow> kept;
  kept.reserve(count);
  Graph ends;
  {
    auto rows = db_->Query(ctx, kSessionGraphRows, session);
    if (!rows.ok()) return Error::Wrap(rows.error(), "graph sqlite store: query graph");
    base::StringSet seen;
    while (rows->Next()) {
      const std::string_view edge_tenant = rows->TextView(1);
      for (const int col : {6, 12}) {
        if (seen.find(rows->TextView(col)) != seen.end()) continue;
        seen.emplace(rows->TextView(col));
        ends.nodes.push_back(ReadNode(*rows, col, std::string(edge_tenant)));
      }
      if (!tenant.empty() && edge_tenant != tenant) continue;
      EdgeRow& row = kept.emplace_back();
      for (size_t i = 0; i < kTextColumns.size(); ++i) {
        const std::string_view text = rows->TextView(kTextColumns[i]);
        row.texts[i] = {buffer.size(), text.size()};
        buffer.append(text);
      }
      row.weight = rows->Double(3);
    }
    if (!rows->Err().ok()) return Error::Wrap(rows->Err(), "graph sqlite store: iterate graph rows");
  }
  if (tenant.empty() && kept.empty()) return GraphAnswerJson(ends, tenant);  // the edges are null

  base::JsonWriter w;
  w.Reserve(count * 320 + 64 * 1024);
  w.BeginObject().Key("nodes").BeginArray();
  for (const Node& n : ends.nodes) {
    if (tenant.empty() || n.tenant_id == tenant) n.WriteJson(w);
  }
  w.EndArray().Key("edges").BeginArray();
  // One record whose texts keep their room writes every edge.
  Edge e;
  for (const EdgeRow& row : kept) {
    auto text = [&](size_t i) { return std::string_view(buffer).substr(row.texts[i].first, row.texts[i].second); };
    e.id.assign(text(0));
    e.tenant_id.assign(text(1));
    e.from_id.assign(text(2));
    e.to_id.assign(text(3));
    e.kind.assign(text(4));
    e.session_id.assign(text(5));
    e.created_at = sqlite::ReadTime(text(6));
    e.weight = row.weight;
    e.WriteJson(w);
  }
  w.EndArray().EndObject();
  return std::move(w).Finish();
}

base::Result<Graph> SQLiteStore::GetAgentGraph(const base::Context& ctx, std::string_view agent, base::Time since) {
  if (db_ == nullptr) return Graph{};
  if (since.IsZero()) since = clock_->Now().Add(-std::chrono::hours(24));
  const std::string cutoff = sqlite::TimeKey(since);
  return ReadGraph(db_->Query(ctx, AgentGraphSQL(), cutoff, agent, agent, agent));
}

}  // namespace orvel::graph
