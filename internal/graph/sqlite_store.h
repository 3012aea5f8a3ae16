// The call-graph store over the daemon's SQLite database (tables graph_nodes
// and graph_edges). Unlike the engine's memory, its rows outlive restarts.
//
// A node row is one node within one tenant, identified by (tenant_id, kind,
// label) where label holds the node's identifier; its attrs hold
// {"display_label": ..., "logical_id": ...}. Every recorded relation writes a
// new edge row (weight 1.0) between node row ids; the graph queries read
// them back with the ends named by node identifiers. Each recorded call or
// access is one transaction: its nodes and edges are stored together or not
// at all (a call whose tenant or session has no row is not stored).
// NewTxCallWriter's writer puts them in the caller's transaction instead,
// where they are kept or rolled back with whatever else it holds; a node
// written there once is updated once, at Finish, for all its later calls.
//
// WriteBatch stores many calls and accesses in one transaction, each in a
// savepoint of its own (the queued store of queued_store.h writes that way).
//
// Without a handle every operation succeeds and does nothing.
#pragma once

#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/time.h"
#include "internal/graph/graph.h"
#include "internal/storage/sqlite/handle.h"

namespace orvel::graph {

// One write of a batch: a call (with the tool node called just before it
// in its session, empty when none) or a resource access.
struct StoreWrite {
  struct Call {
    CallRecord call;
    std::string previous_tool;
  };
  std::variant<Call, ResourceAccessRecord> op;
};

class SQLiteStore final : public Store {
 public:
  // `db` is shared and outlives the store; `clock` (the real clock when
  // null) gives the time of calls without one and the default window of
  // the agent graph.
  explicit SQLiteStore(sqlite::Handle* db, const base::Clock* clock = nullptr);

  base::Result<Signal> Analyze(const base::Context& ctx, std::string_view tenant, std::string_view session) override;
  base::Result<Graph> GetAgentGraph(const base::Context& ctx, std::string_view agent, base::Time since) override;
  base::Result<Graph> GetSessionGraph(const base::Context& ctx, std::string_view session) override;
  // Reads the rows into one buffer of texts, from one query that reads each
  // end node's columns once, and writes the answer once the snapshot is
  // let go.
  base::Result<std::string> SessionGraphAnswer(const base::Context& ctx, std::string_view session,
                                               std::string_view tenant) override;
  base::Status RecordCall(const base::Context& ctx, const CallRecord& call, std::string_view previous_tool) override;
  base::Status RecordResourceAccess(const base::Context& ctx, const ResourceAccessRecord& access) override;
  // Without a handle its writer writes nothing, as RecordCall.
  std::unique_ptr<TxCallWriter> NewTxCallWriter() override;
  base::Result<std::set<std::string>> SessionServers(const base::Context& ctx, std::string_view tenant,
                                                     std::string_view session) override;

  // Writes `writes` in one transaction: the outcome of each, in order. A
  // write that fails is rolled back alone; when the transaction cannot begin
  // or commit (or a savepoint fails) every write fails with that error and
  // nothing is kept.
  std::vector<base::Status> WriteBatch(const base::Context& ctx, std::span<const StoreWrite> writes);

 private:
  // The stored text of `t`, the clock's time for the zero time.
  std::string TimeOf(base::Time t) const;

  sqlite::Handle* db_;
  const base::Clock* clock_;
};

std::unique_ptr<SQLiteStore> NewSQLiteStore(sqlite::Handle* db, const base::Clock* clock = nullptr);

}  // namespace orvel::graph
