/*
 * Drives the engine from several threads at once: writers record calls while readers keep
 * querying, and afterwards the counts in memory and in the database rows are checked against what
 * was written. The first test runs twice, once over the store directly and once over its write
 * queue. The second test writes through transactions the caller holds, using CallsInTx, and rolls
 * back every other transaction. Readers stop only after all writers have joined and the done flag
 * is set.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/graph/graph.h"
#include "internal/graph/queued_store.h"
#include "internal/graph/sqlite_store.h"
#include "internal/graph/test_util.h"

namespace orvel::graph {
namespace {

using testing::kCtx;

// The parameter picks the store: true wraps the SQLite store in its write queue, and false uses
// the store directly.
class EngineConcurrencyTest : public ::testing::TestWithParam<bool> {};

// Writers record calls in their own sessions while readers query memory and
// the database, through the store directly or through its write queue;
// every call lands once in memory and once in the rows.
TEST_P(EngineConcurrencyTest, RecordsAndReadsFromManyThreads) {
  // Four writers of 25 calls each make 100 calls in all, the number the final checks expect both
  // in memory and in the rows.
  constexpr int kWriters = 4;
  constexpr int kCalls = 25;
  testing::GraphDB db;
  db.AddTenant("t1");
  // Each writer gets its own session, x0 to x3, all belonging to agent a under tenant t1, so each
  // writer's calls form one session's chain.
  for (int w = 0; w < kWriters; ++w) db.AddSession("t1", "a", "x" + std::to_string(w));
  std::unique_ptr<Store> store;
  if (GetParam()) {
    store = NewQueuedSQLiteStore(&db.handle(), {.capacity = 1000, .max_batch = 16, .logger = {}});
  } else {
    store = NewSQLiteStore(&db.handle());
  }
  auto engine = NewEngineWithStore(std::move(store));

  std::atomic<bool> done = false;
  // Counts failed RecordCall results from the writers as well as failed queries from the readers.
  std::atomic<int> read_errors = 0;
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < kWriters; ++w) {
      // w is captured by value because the loop variable moves on before the thread runs;
      // everything else, the engine included, is captured by reference.
      threads.emplace_back([&, w] {
        for (int i = 0; i < kCalls; ++i) {
          // Writers 0 and 2 call server s0, and writers 1 and 3 call server s1. Tools cycle from
          // t0 to t4, so tool nodes repeat and their counts add up.
          const CallRecord call{.tenant_id = "t1",
                                .agent_id = "a",
                                .session_id = "x" + std::to_string(w),
                                .server_id = "s" + std::to_string(w % 2),
                                .tool_name = "t" + std::to_string(i % 5),
                                .time = {}};
          if (!engine->RecordCall(kCtx, call).ok()) ++read_errors;
        }
      });
    }
    for (int r = 0; r < 2; ++r) {
      threads.emplace_back([&] {
        while (!done) {
          if (!engine->GetSessionGraph(kCtx, "x0").ok()) ++read_errors;
          if (!engine->GetAgentGraph(kCtx, "a", base::Time()).ok()) ++read_errors;
          if (!engine->AnalyzeAgent(kCtx, "", "a").ok()) ++read_errors;
          if (!engine->Analyze(kCtx, "t1", "x1").ok()) ++read_errors;
        }
      });
    }
    // Only the writers are joined here. The readers spin until done is set, and the jthread
    // destructors at the end of the block then join them, so setting done before the block closes
    // is what lets the test finish.
    for (int w = 0; w < kWriters; ++w) threads[static_cast<size_t>(w)].join();
    done = true;
  }
  EXPECT_EQ(read_errors, 0);
  ASSERT_TRUE(engine->GetSessionGraph(kCtx, "x0").ok());  // the queue's writes are in

  const auto agent = engine->AnalyzeAgent(kCtx, "t1", "a");
  // Four sessions reach two servers, s0 and s1. The agent's chain depth sums each session's 25
  // calls, giving 100.
  EXPECT_EQ(agent->total_sessions, kWriters);
  EXPECT_EQ(agent->total_servers, 2);
  EXPECT_EQ(agent->cross_session_chain_depth, kWriters * kCalls);
  EXPECT_EQ(db.Int("SELECT SUM(call_count) FROM graph_nodes WHERE kind = 'tool'"), kWriters * kCalls);
  // Expects three edge rows per call plus one chain link between consecutive calls of a session: 4
  // * (75 + 24) = 396.
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM graph_edges"), kWriters * (3 * kCalls + kCalls - 1));
  // Session x3 alone holds its 25 calls, chained one after another.
  EXPECT_EQ(engine->Analyze(kCtx, "t1", "x3")->chain_depth, kCalls);
}

// Names the two instances after the store they run over.
INSTANTIATE_TEST_SUITE_P(Stores, EngineConcurrencyTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Queued" : "Direct"; });

// Writers store their calls through transactions of their own (a call's
// rows in the transaction, memory after the commit) while readers query
// memory and the database; every committed call lands once in each, and a
// transaction rolled back leaves nothing in either.
TEST(CallsInTxConcurrencyTest, CallsWrittenInTransactionsFromManyThreads) {
  constexpr int kWriters = 4;
  constexpr int kTransactions = 10;
  constexpr int kPerTx = 5;
  testing::GraphDB db;
  db.AddTenant("t1");
  for (int w = 0; w < kWriters; ++w) db.AddSession("t1", "a", "x" + std::to_string(w));
  // Uses the store without its queue, since CallsInTx writes through the caller's own transaction
  // on this database.
  auto engine = NewEngineWithStore(NewSQLiteStore(&db.handle()));

  std::atomic<bool> done = false;
  std::atomic<int> errors = 0;
  std::mutex mu;
  std::string first_error;  // what failed first, for the failure message
  // Counts a failure and returns whether the result was ok. Only the thread whose increment takes
  // the counter from 0 writes the message, so the message names the earliest failure.
  auto check = [&](const char* what, const auto& result) {
    if (result.ok()) return true;
    if (errors++ == 0) {
      std::lock_guard lock(mu);
      first_error = std::string(what) + ": " + result.error().message();
    }
    return false;
  };
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        for (int t = 0; t < kTransactions; ++t) {
          // A fresh CallsInTx is made for each transaction. Leaving the loop body without Commit
          // drops it, and memory then learns none of its calls.
          CallsInTx calls(*engine);
          auto tx = db.handle().Begin(kCtx);
          // A failed begin skips the whole transaction and is counted as an error.
          if (!check("begin", tx)) continue;
          for (int i = 0; i < kPerTx; ++i) {
            const CallRecord call{.tenant_id = "t1",
                                  .agent_id = "a",
                                  .session_id = "x" + std::to_string(w),
                                  .server_id = "s" + std::to_string(w % 2),
                                  .tool_name = "t" + std::to_string(i),
                                  .time = {}};
            check("write", calls.Write(*tx, call));
          }
          if (t % 2 == 1) {  // every other transaction is given up
            // After a rollback the calls are in neither the rows nor memory, so the next
            // transaction's first call chains to the last committed tool rather than a rolled-back
            // one.
            check("rollback", tx->Rollback());
            continue;
          }
          // The database commits first and memory follows only on success, so a failed commit
          // leaves memory untouched.
          if (!check("commit", tx->Commit())) continue;
          calls.Commit();
        }
      });
    }
    for (int r = 0; r < 2; ++r) {
      threads.emplace_back([&] {
        while (!done) {
          check("session graph", engine->GetSessionGraph(kCtx, "x0"));
          check("analyze agent", engine->AnalyzeAgent(kCtx, "", "a"));
          check("analyze", engine->Analyze(kCtx, "t1", "x1"));
        }
      });
    }
    // As in the first test, done must be set after the writers join so that the readers' loops end
    // before the jthread destructors join them.
    for (int w = 0; w < kWriters; ++w) threads[static_cast<size_t>(w)].join();
    done = true;
  }
  EXPECT_EQ(errors, 0) << first_error;
  // Only even-numbered transactions commit: 4 writers * 5 transactions * 5 calls = 100.
  constexpr int kCommitted = kWriters * (kTransactions / 2) * kPerTx;
  // Memory's chain depth equals 100 only if rolled-back calls never reached it.
  EXPECT_EQ(engine->AnalyzeAgent(kCtx, "t1", "a")->cross_session_chain_depth, kCommitted);
  EXPECT_EQ(db.Int("SELECT SUM(call_count) FROM graph_nodes WHERE kind = 'tool'"), kCommitted);
  // Expects one calls edge per committed call.
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM graph_edges WHERE kind = 'calls'"), kCommitted);
  // Each session's chain links every committed call to the one before.
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM graph_edges WHERE kind = 'output_flows_to'"), kCommitted - kWriters);
}

}  // namespace
}  // namespace orvel::graph
