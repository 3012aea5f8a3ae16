// Test helpers: a migrated database with tenant and session rows, and a
// scripted store that records what the engine hands it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/graph/graph.h"
#include "internal/storage/sqlite/test_util.h"

namespace orvel::graph::testing {

// The context of the calls that nothing cancels.
inline const base::Context kCtx;
// The time the tests' calls start from.
inline const base::Time kT0 = base::Time::FromCivil(2026, 1, 2, 3, 4, 5);

// (from, to, kind, weight, session) of each edge, in order.
using EdgeView = std::tuple<std::string, std::string, std::string, double, std::string>;
inline std::vector<EdgeView> Edges(const Graph& g) {
  std::vector<EdgeView> out;
  for (const Edge& e : g.edges) out.emplace_back(e.from_id, e.to_id, e.kind, e.weight, e.session_id);
  return out;
}

// The id of each node, in order.
inline std::vector<std::string> NodeIDs(const Graph& g) {
  std::vector<std::string> out;
  for (const Node& n : g.nodes) out.push_back(n.id);
  return out;
}

// A fresh database with every migration applied.
class GraphDB {
 public:
  GraphDB() : db_(sqlite::testing::OpenMigratedDB(dir_)) {}

  sqlite::Handle& handle() { return db_->Pool(); }
  sqlite::DB& db() { return *db_; }

  void AddTenant(const std::string& tenant) {
    Exec("INSERT INTO tenants (id, name, slug) VALUES (?, ?, ?)", tenant, tenant, tenant);
  }
  // The session's row, with its agent's row when missing.
  void AddSession(const std::string& tenant, const std::string& agent, const std::string& session) {
    Exec("INSERT OR IGNORE INTO agents (id, tenant_id, name, kind) VALUES (?, ?, ?, 'claude')", agent, tenant, agent);
    Exec("INSERT INTO sessions (id, tenant_id, agent_id, external_id) VALUES (?, ?, ?, ?)", session, tenant, agent,
         session);
  }

  template <typename... Args>
  void Exec(std::string_view sql, const Args&... args) {
    auto r = handle().Exec(base::Context(), sql, args...);
    EXPECT_TRUE(r.ok()) << sql << ": " << r.error().message();
  }
  template <typename... Args>
  int64_t Int(std::string_view sql, const Args&... args) {
    auto row = handle().QueryRow(base::Context(), sql, args...);
    EXPECT_TRUE(row.ok()) << sql << ": " << row.error().message();
    return row.ok() ? row->Int64(0) : -1;
  }
  template <typename... Args>
  std::string Text(std::string_view sql, const Args&... args) {
    auto row = handle().QueryRow(base::Context(), sql, args...);
    EXPECT_TRUE(row.ok()) << sql << ": " << row.error().message();
    return row.ok() ? row->Text(0) : "";
  }

 private:
  sqlite::testing::TempDir dir_;
  std::unique_ptr<sqlite::DB> db_;
};

// A store that answers what the test set and remembers every write. An
// error set for an operation makes it fail with that error.
class FakeStore final : public Store {
 public:
  struct Calls {
    std::vector<CallRecord> calls;
    std::vector<std::string> previous_tools;
    std::vector<ResourceAccessRecord> accesses;
  };

  std::optional<base::Error> fail_writes;
  std::optional<base::Error> fail_reads;
  Graph session_graph;
  Graph agent_graph;
  Signal analysis;
  std::set<std::string> servers;

  base::Result<Signal> Analyze(const base::Context&, std::string_view, std::string_view) override {
    if (fail_reads) return *fail_reads;
    return analysis;
  }
  base::Result<Graph> GetAgentGraph(const base::Context&, std::string_view, base::Time) override {
    if (fail_reads) return *fail_reads;
    return agent_graph;
  }
  base::Result<Graph> GetSessionGraph(const base::Context&, std::string_view) override {
    if (fail_reads) return *fail_reads;
    return session_graph;
  }
  base::Status RecordCall(const base::Context&, const CallRecord& call, std::string_view previous_tool) override {
    std::lock_guard lock(mu_);
    written_.calls.push_back(call);
    written_.previous_tools.emplace_back(previous_tool);
    if (fail_writes) return *fail_writes;
    return base::OkStatus();
  }
  // Writes through a transaction are remembered as RecordCall's.
  std::unique_ptr<TxCallWriter> NewTxCallWriter() override {
    class Writer final : public TxCallWriter {
     public:
      explicit Writer(FakeStore& store) : store_(store) {}
      base::Status Write(sqlite::Tx&, const CallRecord& call, std::string_view previous_tool) override {
        return store_.RecordCall(base::Context(), call, previous_tool);
      }
      base::Status Finish(sqlite::Tx&) override { return base::OkStatus(); }

     private:
      FakeStore& store_;
    };
    return std::make_unique<Writer>(*this);
  }
  base::Status RecordResourceAccess(const base::Context&, const ResourceAccessRecord& access) override {
    std::lock_guard lock(mu_);
    written_.accesses.push_back(access);
    if (fail_writes) return *fail_writes;
    return base::OkStatus();
  }
  base::Result<std::set<std::string>> SessionServers(const base::Context&, std::string_view,
                                                     std::string_view) override {
    if (fail_reads) return *fail_reads;
    return servers;
  }

  Calls written() const {
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  mutable std::mutex mu_;
  Calls written_;
};

}  // namespace orvel::graph::testing
