// The in-memory call-graph engine.
//
// Edges live in a deque, so their addresses (and the texts the indexes view)
// never move; they are found by (from, to, kind) through a hash index, and
// listed per creating session and per end node through position lists kept
// in creation order. Nothing is ever removed. Of a session's chain of tool
// calls only what is read is kept, its length and its last tool, so a
// session's memory does not grow with its calls.
#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/base/strings.h"
#include "internal/base/uuid.h"
#include "internal/graph/graph.h"

namespace orvel::graph {
namespace {

using base::StringMap;
using base::StringSet;

// The identity of an edge; the views point into the edge itself.
struct EdgeKey {
  // The views may point into the caller's arguments for a lookup or into the stored edge for the
  // index entry; equality and hashing go by content, so either form finds the same entry.
  std::string_view from, to, kind;
  friend bool operator==(const EdgeKey&, const EdgeKey&) = default;
};
// Folds the three hashes in order, so (p, q, k) and (q, p, k) usually land in different buckets;
// the constant and shifts only spread the bits.
struct EdgeKeyHash {
  size_t operator()(const EdgeKey& k) const noexcept {
    const std::hash<std::string_view> h;
    size_t x = h(k.from);
    x ^= h(k.to) + 0x9e3779b97f4a7c15ULL + (x << 6) + (x >> 2);
    x ^= h(k.kind) + 0x9e3779b97f4a7c15ULL + (x << 6) + (x >> 2);
    return x;
  }
};

// A session's chain of tool calls as far as anything reads it: how many
// calls it holds and the tool node of the last one.
struct Chain {
  // Zero means the session has had no call yet, and then `last` is not read.
  int64_t depth = 0;
  // Tool node id as ToolNodeID builds it, the form "server:tool" in the tests.
  std::string last;
};

// Returns a pointer into the map, or nullptr when the key is absent; the pointer is only good
// while the lock that guarded the lookup is held and the map is not written.
template <typename Map>
const typename Map::mapped_type* Find(const Map& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// Holds the whole graph in memory under one lock and forwards writes to an optional store; for the
// graph reads, a store answer that succeeds wins and memory is used only when it fails.
class EngineImpl final : public Engine {
 public:
  // A null store makes every method work from memory alone; without a clock in the options the
  // real clock is used.
  EngineImpl(std::unique_ptr<Store> store, EngineOptions options)
      : store_(std::move(store)),
        log_(std::move(options.logger)),
        clock_(options.clock != nullptr ? options.clock : &base::RealClock()) {}

  base::Result<Signal> Analyze(const base::Context& ctx, std::string_view tenant,
                               std::string_view session) const override;
  base::Result<AgentSignal> AnalyzeAgent(const base::Context& ctx, std::string_view tenant,
                                         std::string_view agent) const override;
  base::Result<Graph> GetAgentGraph(const base::Context& ctx, std::string_view agent, base::Time since) const override;
  base::Result<Graph> GetSessionGraph(const base::Context& ctx, std::string_view session) const override;
  base::Result<std::string> SessionGraphAnswer(const base::Context& ctx, std::string_view session,
                                               std::string_view tenant) const override;
  base::Status RecordCall(const base::Context& ctx, const CallRecord& call) override;
  base::Status RecordResourceAccess(const base::Context& ctx, const ResourceAccessRecord& access) override;
  std::string LastTool(std::string_view session) const override;
  std::unique_ptr<TxCallWriter> NewTxCallWriter() override;
  void RecordCallInMemory(const CallRecord& call) override;

 private:
  // RecordCall's changes of memory; the tool node of the session's call
  // before this one (empty when none).
  std::string Remember(const CallRecord& call);
  // Under the write lock: the node `id`, created when absent; an existing
  // node keeps its tenant, kind and label and is only marked seen now.
  Node& EnsureNode(std::string_view id, std::string_view tenant, std::string_view kind, std::string_view label,
                   base::Time now);
  // Under the write lock: the edge from -> to of `kind`, created when absent
  // (weight 1), its weight raised by 1 when present (its session stays).
  void EnsureEdge(std::string_view from, std::string_view to, std::string_view kind, std::string_view tenant,
                  std::string_view session, base::Time now);
  // The session's graph as memory holds it.
  Graph MemorySessionGraph(std::string_view session) const;
  // Under a lock: copies of the nodes of `ids` that exist, in that order.
  void AppendNodes(const std::vector<std::string_view>& ids, std::vector<Node>& out) const;

  // Taken shared by the readers and exclusive by Remember and RecordResourceAccess; mutable so the
  // const readers can lock it.
  mutable std::shared_mutex mu_;
  StringMap<Node> nodes_;
  std::deque<Edge> edges_;                                    // creation order
  std::unordered_map<EdgeKey, size_t, EdgeKeyHash> edge_at_;  // (from, to, kind) -> position in edges_
  StringMap<std::vector<size_t>> session_edges_;              // creating session -> positions
  // Each edge is listed under both ends, so a node's list holds every edge touching it; a
  // self-loop appears once so callers never see it twice.
  StringMap<std::vector<size_t>> node_edges_;                 // end node -> positions (a loop once)
  const std::unique_ptr<Store> store_;
  // Servers an agent reached through calls or resource accesses.
  StringMap<StringSet> agent_servers_;
  // Created only by Remember, so resource accesses never start or lengthen a chain.
  StringMap<Chain> session_chain_;
  // Filled only by calls; a server reached only through a resource access is not counted for the
  // session.
  StringMap<StringSet> session_servers_;
  // Sessions in which the agent made a call or a resource access.
  StringMap<StringSet> agent_sessions_;

  const base::Logger log_;
  // Not owned; it must outlive the engine.
  const base::Clock* const clock_;
};

// call_count starts at 0 here and only Remember raises it, for tool nodes.
Node& EngineImpl::EnsureNode(std::string_view id, std::string_view tenant, std::string_view kind,
                             std::string_view label, base::Time now) {
  // A second sighting under another tenant or kind leaves the first values; the test with an agent
  // id reused as a server relies on this.
  if (auto it = nodes_.find(id); it != nodes_.end()) {
    it->second.last_seen = now;
    return it->second;
  }
  Node n{.id = std::string(id),
         .tenant_id = std::string(tenant),
         .kind = std::string(kind),
         .label = std::string(label),
         .attrs = {},
         .first_seen = now,
         .last_seen = now,
         .call_count = 0};
  return nodes_.emplace(n.id, std::move(n)).first->second;
}

// Tenant, session and created_at come from the first call that made the edge; later calls only add
// weight.
void EngineImpl::EnsureEdge(std::string_view from, std::string_view to, std::string_view kind, std::string_view tenant,
                            std::string_view session, base::Time now) {
  // The temporary key views the caller's strings, which is enough for a lookup that ends before
  // this call returns.
  if (auto it = edge_at_.find(EdgeKey{from, to, kind}); it != edge_at_.end()) {
    edges_[it->second].weight += 1;
    return;
  }
  // The size before the append is the new edge's index; since nothing is removed, the index stays
  // valid for good.
  const size_t pos = edges_.size();
  // Each new edge gets a fresh random UUID; the test checks that it is version 4.
  const Edge& e = edges_.emplace_back(Edge{.id = base::NewUUID(),
                                           .tenant_id = std::string(tenant),
                                           .from_id = std::string(from),
                                           .to_id = std::string(to),
                                           .kind = std::string(kind),
                                           .weight = 1,
                                           .session_id = std::string(session),
                                           .attrs = {},
                                           .created_at = now});
  // The key views the stored edge, not the arguments, which may die after this call returns.
  edge_at_.emplace(EdgeKey{e.from_id, e.to_id, e.kind}, pos);
  // Positions only grow, so each list stays in creation order without sorting.
  session_edges_[e.session_id].push_back(pos);
  node_edges_[e.from_id].push_back(pos);
  // A self-loop, as when a session calls one tool twice in a row, is indexed once under its node.
  if (e.to_id != e.from_id) node_edges_[e.to_id].push_back(pos);
}

// Node first_seen and last_seen and edge created_at use the recording time `now`; only the tool's
// last_seen takes the call's own time `at`.
std::string EngineImpl::Remember(const CallRecord& call) {
  const base::Time now = clock_->Now();
  // A zero call time stands for "now": a call with no time recorded at kT0 + 5 min gets last_seen
  // kT0 + 5 min.
  const base::Time at = call.time.IsZero() ? now : call.time;
  const std::string tool_id = ToolNodeID(call.server_id, call.tool_name);
  std::string previous_tool;
  int64_t depth = 0;
  {
    std::unique_lock lock(mu_);
    EnsureNode(call.agent_id, call.tenant_id, kNodeAgent, call.agent_id, now);
    EnsureNode(call.session_id, call.tenant_id, kNodeSession, call.session_id, now);
    EnsureNode(call.server_id, call.tenant_id, kNodeServer, call.server_id, now);
    // The tool's label is the bare tool name, while its id also carries the server.
    Node& tool = EnsureNode(tool_id, call.tenant_id, kNodeTool, call.tool_name, now);
    // Counts every call, including repeats of an existing tool.
    tool.call_count++;
    // Overwritten with the call's time even when that is earlier, so last_seen can fall before
    // first_seen.
    tool.last_seen = at;

    // The agent-to-server edge is shared by all of the agent's sessions; it keeps the session that
    // created it and only gains weight from the others.
    EnsureEdge(call.agent_id, call.server_id, kEdgeConnectsTo, call.tenant_id, call.session_id, now);
    EnsureEdge(call.session_id, call.server_id, kEdgeBelongsTo, call.tenant_id, call.session_id, now);
    EnsureEdge(call.session_id, tool_id, kEdgeCalls, call.tenant_id, call.session_id, now);

    agent_servers_[call.agent_id].insert(call.server_id);
    session_servers_[call.session_id].insert(call.server_id);
    agent_sessions_[call.agent_id].insert(call.session_id);

    // operator[] makes a chain with depth 0 on a session's first call.
    Chain& chain = session_chain_[call.session_id];
    // From the second call on, the previous tool is linked to this one; the same tool twice in a
    // row makes a loop such as s:t -> s:t.
    if (chain.depth > 0) {
      EnsureEdge(chain.last, tool_id, kEdgeOutputFlowsTo, call.tenant_id, call.session_id, now);
      // Moved out because `last` is overwritten on the next line.
      previous_tool = std::move(chain.last);
    }
    chain.last = tool_id;
    // Read under the lock so the log shows this call's own position in the chain.
    depth = ++chain.depth;
  }
  // Logged after the lock is released so logging never holds mu_.
  log_.Debug("graph: call recorded", {{"agent", call.agent_id},
                                      {"session", call.session_id},
                                      {"server", call.server_id},
                                      {"tool", call.tool_name},
                                      {"chain_depth", depth}});
  return previous_tool;
}

// Memory is updated first so the store gets the previous tool from the in-memory chain; a store
// failure is only logged, and the caller always sees success.
base::Status EngineImpl::RecordCall(const base::Context& ctx, const CallRecord& call) {
  const std::string previous_tool = Remember(call);
  if (store_) {
    if (auto st = store_->RecordCall(ctx, call, previous_tool); !st.ok()) {
      log_.Warn(
          "graph: persist call failed",
          {{"tenant", call.tenant_id}, {"session", call.session_id}, {"tool", call.tool_name}, {"error", st.error()}});
    }
  }
  return base::OkStatus();
}

// Empty string for an unknown session or one with no calls yet.
std::string EngineImpl::LastTool(std::string_view session) const {
  std::shared_lock lock(mu_);
  const Chain* chain = Find(session_chain_, session);
  return chain != nullptr && chain->depth > 0 ? chain->last : std::string();
}

// Without a store there is nothing to write inside a transaction, so callers get nullptr.
std::unique_ptr<TxCallWriter> EngineImpl::NewTxCallWriter() { return store_ ? store_->NewTxCallWriter() : nullptr; }

// The same memory update as RecordCall with no store write; CallsInTx::Commit uses it once the
// transaction has written the rows itself.
void EngineImpl::RecordCallInMemory(const CallRecord& call) { (void)Remember(call); }

// Adds nodes and edges like a call but does not touch the session's chain, its server set or any
// call_count.
base::Status EngineImpl::RecordResourceAccess(const base::Context& ctx, const ResourceAccessRecord& access) {
  const base::Time now = clock_->Now();
  const base::Time at = access.time.IsZero() ? now : access.time;
  {
    std::unique_lock lock(mu_);
    EnsureNode(access.agent_id, access.tenant_id, kNodeAgent, access.agent_id, now);
    EnsureNode(access.session_id, access.tenant_id, kNodeSession, access.session_id, now);
    EnsureNode(access.server_id, access.tenant_id, kNodeServer, access.server_id, now);
    Node& resource = EnsureNode(access.resource_uri, access.tenant_id, kNodeResource, access.resource_uri, now);
    // The resource's last_seen is the access time, which a zero time replaces with `now`.
    resource.last_seen = at;

    EnsureEdge(access.agent_id, access.server_id, kEdgeConnectsTo, access.tenant_id, access.session_id, now);
    EnsureEdge(access.session_id, access.resource_uri, kEdgeAccesses, access.tenant_id, access.session_id, now);

    // The server joins the agent's set only, so AnalyzeAgent counts it but Analyze on the session
    // does not.
    agent_servers_[access.agent_id].insert(access.server_id);
    agent_sessions_[access.agent_id].insert(access.session_id);
  }
  // As in RecordCall, a failed store write is logged and the access still counts as recorded.
  if (store_) {
    if (auto st = store_->RecordResourceAccess(ctx, access); !st.ok()) {
      log_.Warn("graph: persist resource access failed", {{"tenant", access.tenant_id},
                                                          {"session", access.session_id},
                                                          {"resource", access.resource_uri},
                                                          {"error", st.error()}});
    }
  }
  return base::OkStatus();
}

// Ids with no node are skipped, so asking for an unknown id adds nothing.
void EngineImpl::AppendNodes(const std::vector<std::string_view>& ids, std::vector<Node>& out) const {
  for (std::string_view id : ids) {
    if (const Node* n = Find(nodes_, id)) out.push_back(*n);
  }
}

// A successful store answer is returned even when it is empty; only an error makes memory answer.
base::Result<Graph> EngineImpl::GetSessionGraph(const base::Context& ctx, std::string_view session) const {
  if (store_) {
    auto stored = store_->GetSessionGraph(ctx, session);
    if (stored.ok()) return stored;
    log_.Warn("graph: persistent session graph failed, using in-memory state",
              {{"session", session}, {"error", stored.error()}});
  }
  return MemorySessionGraph(session);
}

base::Result<std::string> EngineImpl::SessionGraphAnswer(const base::Context& ctx, std::string_view session,
                                                         std::string_view tenant) const {
  if (store_) {
    auto stored = store_->SessionGraphAnswer(ctx, session, tenant);
    if (stored.ok()) return stored;
    log_.Warn("graph: persistent session graph failed, using in-memory state",
              {{"session", session}, {"error", stored.error()}});
  }
  // The fallback builds its answer from the same in-memory graph that GetSessionGraph would
  // return.
  return GraphAnswerJson(MemorySessionGraph(session), tenant);
}

// Lists only the edges the session created, so an edge it shares but did not create (the agent's
// edge to a server another session made first) is left out.
Graph EngineImpl::MemorySessionGraph(std::string_view session) const {
  Graph g;
  std::shared_lock lock(mu_);
  const auto* positions = Find(session_edges_, session);
  // An unknown session yields an empty graph with no nodes.
  if (positions == nullptr) return g;
  std::vector<std::string_view> ends;
  StringSet seen;
  g.edges.reserve(positions->size());
  for (size_t pos : *positions) {
    const Edge& e = edges_[pos];
    g.edges.push_back(e);
    // Ends are kept in first-appearance order: edges a->s, x->s, x->s:t give nodes a, s, x, s:t.
    for (const std::string& end : {std::cref(e.from_id), std::cref(e.to_id)}) {
      if (seen.insert(end).second) ends.push_back(end);
    }
  }
  AppendNodes(ends, g.nodes);
  return g;
}

// In memory the result comes in two passes: the agent's own edges, then the other edges whose ends
// are both among the nodes the first pass reached.
base::Result<Graph> EngineImpl::GetAgentGraph(const base::Context& ctx, std::string_view agent,
                                              base::Time since) const {
  if (store_) {
    auto stored = store_->GetAgentGraph(ctx, agent, since);
    if (stored.ok()) return stored;
    log_.Warn("graph: persistent agent graph failed, using in-memory state",
              {{"agent", agent}, {"error", stored.error()}});
  }
  Graph g;
  std::shared_lock lock(mu_);
  // The agent and the ends of its own edges.
  std::vector<std::string_view> ids{agent};
  // The agent is seeded into the set even without a node; AppendNodes then drops it, so an unknown
  // agent gives an empty graph.
  StringSet in_set{std::string(agent)};
  std::unordered_set<size_t> taken;
  if (const auto* own = Find(node_edges_, agent)) {
    for (size_t pos : *own) {
      const Edge& e = edges_[pos];
      // Only edges created strictly after `since` count; the default zero time keeps every edge.
      if (e.created_at <= since) continue;
      g.edges.push_back(e);
      // Marks own edges so the second pass does not list them again.
      taken.insert(pos);
      for (const std::string& end : {std::cref(e.from_id), std::cref(e.to_id)}) {
        if (in_set.insert(end).second) ids.push_back(end);
      }
    }
  }
  // Then every other edge among those nodes, in creation order. Each such
  // edge is listed under its source node, which is in the set.
  std::vector<size_t> among;
  // `ids` is not grown in this loop, so iterating it is stable.
  for (std::string_view id : ids) {
    const auto* positions = Find(node_edges_, id);
    if (positions == nullptr) continue;
    for (size_t pos : *positions) {
      const Edge& e = edges_[pos];
      // Requiring the edge's source to be `id` means each edge is seen once, under its source,
      // even though it is listed under both ends.
      if (e.from_id != id || e.created_at <= since || taken.contains(pos) || !in_set.contains(e.to_id)) continue;
      among.push_back(pos);
    }
  }
  // Positions are creation order, so sorting merges the lists from the different sources back into
  // that order.
  std::sort(among.begin(), among.end());
  for (size_t pos : among) g.edges.push_back(edges_[pos]);
  AppendNodes(ids, g.nodes);
  return g;
}

// The server count is the union of memory and store, and the depth is the larger of the two, since
// both may count the same calls.
base::Result<Signal> EngineImpl::Analyze(const base::Context& ctx, std::string_view tenant,
                                         std::string_view session) const {
  std::set<std::string> servers;
  int64_t depth = 0;
  {
    std::shared_lock lock(mu_);
    if (const auto* local = Find(session_servers_, session)) servers.insert(local->begin(), local->end());
    // The lock is released before the store is asked, so store work does not block writers.
    if (const Chain* chain = Find(session_chain_, session)) depth = chain->depth;
  }
  if (store_) {
    if (auto stored = store_->SessionServers(ctx, tenant, session); stored.ok()) {
      // merge moves the store's servers into the local set; duplicates stay behind in the store's
      // set and are not counted twice.
      servers.merge(*stored);
    } else {
      log_.Warn("graph: store SessionServers failed, using local view only",
                {{"tenant", tenant}, {"session", session}, {"error", stored.error()}});
    }
    if (auto stored = store_->Analyze(ctx, tenant, session); stored.ok()) {
      depth = std::max(depth, stored->chain_depth);
    } else {
      log_.Warn("graph: store Analyze failed, using local view only",
                {{"tenant", tenant}, {"session", session}, {"error", stored.error()}});
    }
  }
  // A store that fails on both reads still leaves a score from memory alone.
  return ScoreSession(static_cast<int64_t>(servers.size()), depth);
}

// Works from memory only and ignores the context; with a tenant given, an agent node of another
// tenant yields a zero signal, while an unknown agent simply finds nothing.
base::Result<AgentSignal> EngineImpl::AnalyzeAgent(const base::Context&, std::string_view tenant,
                                                   std::string_view agent) const {
  int64_t sessions = 0, servers = 0, lateral = 0, depth = 0;
  {
    std::shared_lock lock(mu_);
    if (!tenant.empty()) {
      if (const Node* n = Find(nodes_, agent); n != nullptr && n->tenant_id != tenant) return AgentSignal{};
    }
    // Includes servers reached only through resource accesses.
    if (const auto* s = Find(agent_servers_, agent)) servers = static_cast<int64_t>(s->size());
    if (const auto* own = Find(agent_sessions_, agent)) {
      sessions = static_cast<int64_t>(own->size());
      // Depth sums the chains of all the agent's sessions: 100 000 calls in one session and 1 in
      // another give 100 001.
      for (const std::string& session : *own) {
        if (const Chain* chain = Find(session_chain_, session)) depth += chain->depth;
        // A session counts as lateral once its calls reached more than one server.
        if (const auto* s = Find(session_servers_, session); s != nullptr && s->size() > 1) ++lateral;
      }
    }
  }
  AgentSignal signal = ScoreAgent(sessions, servers, lateral, depth);
  log_.Debug("graph: agent cross-session analysis", {{"agent", agent},
                                                     {"sessions", sessions},
                                                     {"servers", servers},
                                                     {"chain_depth", depth},
                                                     {"risk", signal.risk_score}});
  return signal;
}

}  // namespace

std::unique_ptr<Engine> NewEngineWithStore(std::unique_ptr<Store> store, EngineOptions options) {
  return std::make_unique<EngineImpl>(std::move(store), std::move(options));
}

// The previous tool comes first from calls already written in this transaction, so a run of calls
// in one session chains correctly before memory sees any of them; only otherwise is memory asked.
base::Status CallsInTx::Write(sqlite::Tx& tx, const CallRecord& call) {
  auto here = last_tool_.find(call.session_id);
  const std::string previous = here != last_tool_.end() ? here->second : engine_.LastTool(call.session_id);
  // The writer is made once per transaction on the first call; without a store it stays null and
  // only the memory side is kept.
  if (!writer_) writer_ = engine_.NewTxCallWriter();
  if (writer_) {
    // On a write error the call is not kept, so Commit will not add it to memory.
    if (auto st = writer_->Write(tx, call, previous); !st.ok()) return st;
  }
  Keep(call);
  return base::OkStatus();
}

// With no writer, as when no call was written or there is no store, there is nothing to finish.
base::Status CallsInTx::Finish(sqlite::Tx& tx) { return writer_ ? writer_->Finish(tx) : base::OkStatus(); }

// The tool becomes the session's latest for the next Write in this transaction; the record is
// copied for Commit.
void CallsInTx::Keep(const CallRecord& call) {
  last_tool_.insert_or_assign(call.session_id, ToolNodeID(call.server_id, call.tool_name));
  kept_.push_back(call);
}

// Memory changes only here, replaying the calls in the order they were written; clearing
// afterwards lets the object take the next transaction.
void CallsInTx::Commit() {
  for (const CallRecord& call : kept_) engine_.RecordCallInMemory(call);
  kept_.clear();
  last_tool_.clear();
  writer_.reset();
}

}  // namespace orvel::graph
