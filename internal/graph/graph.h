// The call graph: which agent, in which MCP session, called which tool of
// which MCP server (or accessed which resource), kept in memory and written
// through to a Store.
//
// The engine's memory starts empty at every start and only grows. Every
// recorded call changes memory first, under the write lock; the store is
// called after the lock is released and its failure is only a warning, so a
// slow or failing database never blocks or loses a call in memory. The graph
// queries answer from the store whenever it answers and from memory when its
// read fails; the agent analysis reads memory only.
//
// A caller that stores a call together with the row it comes from (the event
// ingestion) records it in two steps instead, through CallsInTx: the call's
// nodes and edges go through the caller's own transaction, where their
// failure is the caller's, and memory learns the call once that committed.
//
//   auto store = graph::NewSQLiteStore(&db->Pool());
//   auto engine = graph::NewEngineWithStore(std::move(store), {.logger = log});
//   (void)engine->RecordCall(ctx, {.tenant_id = t, .agent_id = a, .session_id = s,
//                                  .server_id = srv, .tool_name = "read_file", .time = at});
//   auto g = engine->GetSessionGraph(ctx, s);   // g->nodes, g->edges
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/graph/signal.h"

namespace orvel::sqlite {
class Tx;
}

namespace orvel::graph {

// What a node stands for.
using NodeKind = std::string;
inline constexpr std::string_view kNodeAgent = "agent";
inline constexpr std::string_view kNodeSession = "session";
inline constexpr std::string_view kNodeServer = "server";
inline constexpr std::string_view kNodeTool = "tool";
inline constexpr std::string_view kNodeResource = "resource";

// How two nodes relate.
using EdgeKind = std::string;
inline constexpr std::string_view kEdgeConnectsTo = "connects_to";         // agent -> server
inline constexpr std::string_view kEdgeBelongsTo = "belongs_to";           // session -> server
inline constexpr std::string_view kEdgeCalls = "calls";                    // session -> tool
inline constexpr std::string_view kEdgeOutputFlowsTo = "output_flows_to";  // previous tool -> next tool
inline constexpr std::string_view kEdgeAccesses = "accesses";              // session -> resource

// The identifier of tool `tool` of server `server`: "server:tool".
std::string ToolNodeID(std::string_view server, std::string_view tool);

// A node is identified by the agent, session or server identifier, by
// ToolNodeID for a tool, and by the URI for a resource. Its label is its
// identifier, except for a tool, whose label is the bare tool name.
struct Node {
  std::string id;
  std::string tenant_id;
  NodeKind kind;
  std::string label;
  std::map<std::string, std::string> attrs;  // never filled; left out of the JSON when empty
  base::Time first_seen;
  base::Time last_seen;
  int64_t call_count = 0;  // tools only

  void WriteJson(base::JsonWriter& w) const;
  friend bool operator==(const Node&, const Node&) = default;
};

// A relation between two nodes, named by their identifiers.
struct Edge {
  std::string id;  // a version 4 UUID
  std::string tenant_id;
  std::string from_id;
  std::string to_id;
  EdgeKind kind;
  double weight = 1;
  std::string session_id;
  std::map<std::string, std::string> attrs;  // never filled; left out of the JSON when empty
  base::Time created_at;

  void WriteJson(base::JsonWriter& w) const;
  friend bool operator==(const Edge&, const Edge&) = default;
};

// The answer of a graph query. An empty edge list means that no edge was
// found: the endpoints write it as null, while the node list is then an
// empty list.
struct Graph {
  std::vector<Node> nodes;
  std::vector<Edge> edges;
};

// The answer of a graph query as the graph endpoints write it, JSON text
// {"nodes": [...], "edges": [...]}: with `tenant` empty every node and edge,
// the edge list null when it is empty; with a tenant only the nodes and
// edges of that tenant, both lists as lists. Fails only for a weight JSON
// cannot hold.
base::Result<std::string> GraphAnswerJson(const Graph& g, std::string_view tenant);

// One tool call. A zero time stands for the moment of recording.
struct CallRecord {
  std::string tenant_id;
  std::string agent_id;
  std::string session_id;
  std::string server_id;
  std::string tool_name;
  base::Time time;
};

// One access of a resource. A zero time stands for the moment of recording.
struct ResourceAccessRecord {
  std::string tenant_id;
  std::string agent_id;
  std::string session_id;
  std::string server_id;
  std::string resource_uri;
  base::Time time;
};

// A store's writes of calls through one transaction of the caller's,
// instead of a transaction of the store's own each: the rows are kept when
// the caller commits. A node already written in the transaction is not
// written again for each later call: its later calls' counts and last-seen
// times are held back and written once by Finish.
class TxCallWriter {
 public:
  virtual ~TxCallWriter() = default;
  // RecordCall's rows of `call` through `tx`. After a failure the caller
  // rolls back what this call wrote (to a savepoint before it, or the whole
  // transaction); nothing of it is held back.
  virtual base::Status Write(sqlite::Tx& tx, const CallRecord& call, std::string_view previous_tool) = 0;
  // Writes what was held back through `tx`: after the last Write, before
  // the commit. Its failure leaves the transaction to be rolled back.
  virtual base::Status Finish(sqlite::Tx& tx) = 0;
};

// Where the engine persists what it records (see sqlite_store.h).
class Store {
 public:
  virtual ~Store() = default;

  // The session's signal from what the store holds.
  virtual base::Result<Signal> Analyze(const base::Context& ctx, std::string_view tenant, std::string_view session) = 0;
  // The edges around `agent` created at or after `since` (zero: the last 24 hours).
  virtual base::Result<Graph> GetAgentGraph(const base::Context& ctx, std::string_view agent, base::Time since) = 0;
  virtual base::Result<Graph> GetSessionGraph(const base::Context& ctx, std::string_view session) = 0;
  // GetSessionGraph's answer as GraphAnswerJson writes it. This one builds
  // the graph first; a store that can write the text from its rows, without
  // a graph of records, does so.
  virtual base::Result<std::string> SessionGraphAnswer(const base::Context& ctx, std::string_view session,
                                                       std::string_view tenant);
  // `previous_tool` is the tool node called just before in the same session
  // (empty when none).
  virtual base::Status RecordCall(const base::Context& ctx, const CallRecord& call, std::string_view previous_tool) = 0;
  virtual base::Status RecordResourceAccess(const base::Context& ctx, const ResourceAccessRecord& access) = 0;
  // A writer of calls through a transaction the caller holds on the store's
  // own database (see TxCallWriter); one per transaction.
  virtual std::unique_ptr<class TxCallWriter> NewTxCallWriter() = 0;
  // The servers the session called, as far as the store knows.
  virtual base::Result<std::set<std::string>> SessionServers(const base::Context& ctx, std::string_view tenant,
                                                             std::string_view session) = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;

  // Lateral movement and chain depth of one session, from memory and the
  // store together. Never fails as built.
  virtual base::Result<Signal> Analyze(const base::Context& ctx, std::string_view tenant,
                                       std::string_view session) const = 0;
  // One agent across all its sessions, from memory only. A non-empty tenant
  // other than the agent's gives the empty signal. Never fails as built.
  virtual base::Result<AgentSignal> AnalyzeAgent(const base::Context& ctx, std::string_view tenant,
                                                 std::string_view agent) const = 0;
  // The edges touching `agent` (and those among their ends) created after
  // `since`.
  virtual base::Result<Graph> GetAgentGraph(const base::Context& ctx, std::string_view agent,
                                            base::Time since) const = 0;
  // The edges created in `session`, in creation order, and their ends.
  virtual base::Result<Graph> GetSessionGraph(const base::Context& ctx, std::string_view session) const = 0;
  // GetSessionGraph's answer as GraphAnswerJson writes it for `tenant`,
  // written by the store from its rows (memory's when the store fails): a
  // large session costs its text, not a graph of records besides.
  virtual base::Result<std::string> SessionGraphAnswer(const base::Context& ctx, std::string_view session,
                                                       std::string_view tenant) const = 0;
  // Always succeeds: a failed store write is logged and memory keeps the call.
  virtual base::Status RecordCall(const base::Context& ctx, const CallRecord& call) = 0;
  virtual base::Status RecordResourceAccess(const base::Context& ctx, const ResourceAccessRecord& access) = 0;

  // The two steps of a call whose rows the caller writes (use CallsInTx).
  // The tool node of the last call memory holds for `session`; empty when
  // none.
  virtual std::string LastTool(std::string_view session) const = 0;
  // The store's writer through one transaction of the caller's; null
  // without a store (nothing is written).
  virtual std::unique_ptr<TxCallWriter> NewTxCallWriter() = 0;
  // Memory only: RecordCall of a call whose rows were written through a
  // TxCallWriter.
  virtual void RecordCallInMemory(const CallRecord& call) = 0;
};

// The calls of one transaction of the caller's. Write puts a call's nodes and
// edges in the transaction (the tool called before it is that of the
// session's previous call here, else the last one memory holds); Finish,
// after the last Write, writes what the store held back; once the
// transaction committed, Commit gives memory every call written or kept, in
// order. Dropped without Commit (the transaction failed), memory learns
// none of them. For one transaction on one thread.
//
//   graph::CallsInTx calls(*engine);
//   ... in the transaction, after each call's row:
//   if (auto st = calls.Write(tx, call); !st.ok()) ... roll the row back too
//   ... after the last:
//   if (auto st = calls.Finish(tx); !st.ok()) ... roll the transaction back
//   ... after the commit:
//   calls.Commit();
class CallsInTx {
 public:
  explicit CallsInTx(Engine& engine) : engine_(engine) {}

  // The store's error; a call that failed is not kept (its rows are to be
  // rolled back with the row it came from).
  base::Status Write(sqlite::Tx& tx, const CallRecord& call);
  // A call memory learns with the others although nothing of it was
  // written (its event was stored without a row).
  void Keep(const CallRecord& call);
  // The store's writes held back, through `tx` (TxCallWriter::Finish).
  base::Status Finish(sqlite::Tx& tx);
  // Memory learns every call written or kept, in order; then none is held.
  void Commit();

 private:
  Engine& engine_;
  std::unique_ptr<TxCallWriter> writer_;  // made at the first Write
  std::vector<CallRecord> kept_;
  std::map<std::string, std::string, std::less<>> last_tool_;  // session -> tool node of its last call here
};

struct EngineOptions {
  base::Logger logger;
  const base::Clock* clock = nullptr;  // the real clock when null
};

// An empty engine writing through to `store` (none when null).
std::unique_ptr<Engine> NewEngineWithStore(std::unique_ptr<Store> store, EngineOptions options = {});

// The session rule: more than one server is lateral movement, scored
// 0.4 + (servers - 2) * 0.1; a chain deeper than 5 adds (depth - 5) * 0.2 / 10;
// the sum is capped at 1.
Signal ScoreSession(int64_t unique_servers, int64_t chain_depth);

// The agent rule over its sessions: `lateral_sessions` of them reached more
// than one server; `chain_depth` is the calls summed over them.
AgentSignal ScoreAgent(int64_t total_sessions, int64_t total_servers, int64_t lateral_sessions, int64_t chain_depth);

}  // namespace orvel::graph
