#include "internal/graph/queued_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/base/log.h"
#include "internal/graph/test_util.h"

namespace orvel::graph {
namespace {

using testing::GraphDB;
using ::testing::HasSubstr;

using testing::kCtx;

CallRecord Call(std::string session, std::string tool) {
  return {.tenant_id = "t1",
          .agent_id = "a",
          .session_id = std::move(session),
          .server_id = "s",
          .tool_name = std::move(tool),
          .time = base::Time::FromCivil(2026, 1, 2, 3, 4, 5)};
}

class QueuedStoreTest : public ::testing::Test {
 protected:
  QueuedStoreTest() {
    db_.AddTenant("t1");
    db_.AddSession("t1", "a", "x");
  }
  std::unique_ptr<QueuedStore> Open(QueuedStoreOptions opts = {}) {
    opts.logger = base::Logger(log_);
    return NewQueuedSQLiteStore(&db_.handle(), opts);
  }

  GraphDB db_;
  std::shared_ptr<base::CapturingSink> log_ = std::make_shared<base::CapturingSink>();
};

// A read waits for the writes queued before it, so an engine over the queue
// answers from the database with every call it has acknowledged, the chain
// edges included.
TEST_F(QueuedStoreTest, ReadsSeeEveryWriteQueuedBeforeThem) {
  auto engine = NewEngineWithStore(Open({.capacity = 1000, .max_batch = 7, .linger = {}, .logger = {}}));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(engine->RecordCall(kCtx, Call("x", "t" + std::to_string(i % 3))).ok());
  auto g = engine->GetSessionGraph(kCtx, "x");
  ASSERT_TRUE(g.ok()) << g.error().message();
  // 3 edges per call, and an output_flows_to edge from each call to the next.
  EXPECT_EQ(g->edges.size(), 50u * 3 + 49);
  EXPECT_EQ(db_.Int("SELECT call_count FROM graph_nodes WHERE kind = 'tool' AND label = 's:t0'"), 17);
  EXPECT_EQ(log_->Count("graph: persist call failed"), 0u);
}

// The writer gathers writes for its linger time, unless a read (or Flush)
// is waiting for them: then it writes at once.
TEST_F(QueuedStoreTest, AWaitingReadCutsTheLingerShort) {
  auto store = Open({.capacity = 100, .max_batch = 100, .linger = std::chrono::minutes(10), .logger = {}});
  ASSERT_TRUE(store->RecordCall(kCtx, Call("x", "t"), "").ok());
  const base::Context soon = base::Context::WithTimeout(kCtx, std::chrono::seconds(20));
  auto servers = store->SessionServers(soon, "t1", "x");
  ASSERT_TRUE(servers.ok()) << servers.error().message();
  EXPECT_EQ(*servers, std::set<std::string>{"s"});
}

// A write the database refuses (its session has no row) is rolled back
// alone and warned about; the writes of the same batch around it stay.
TEST_F(QueuedStoreTest, ARefusedWriteLeavesTheOthersOfItsBatch) {
  auto store = Open({.capacity = 100, .max_batch = 100, .linger = {}, .logger = {}});
  ASSERT_TRUE(store->RecordCall(kCtx, Call("x", "before"), "").ok());
  ASSERT_TRUE(store->RecordCall(kCtx, Call("no-such-session", "lost"), "").ok());
  ASSERT_TRUE(store
                  ->RecordResourceAccess(kCtx, {.tenant_id = "t1",
                                                .agent_id = "a",
                                                .session_id = "x",
                                                .server_id = "s",
                                                .resource_uri = "file:///etc/hosts",
                                                .time = {}})
                  .ok());
  ASSERT_TRUE(store->Flush(kCtx).ok());
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM graph_edges WHERE session_id = 'x'"), 5);
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM graph_nodes WHERE label = 'no-such-session'"), 0);
  auto warning = log_->Find("graph: persist call failed");
  ASSERT_TRUE(warning.has_value());
  EXPECT_EQ(warning->Find("session")->Text(), "no-such-session");
  EXPECT_THAT(warning->Find("error")->Text(), HasSubstr("FOREIGN KEY constraint failed"));
}

// While the database is locked the writer cannot drain: writes past the
// queue's room are dropped and counted with one warning, reads wait only as
// long as their context allows, and closing writes what was queued.
TEST_F(QueuedStoreTest, AFullQueueDropsAndCloseWritesWhatWasQueued) {
  auto store = Open({.capacity = 2, .max_batch = 1, .logger = {}});
  auto lock = db_.handle().Begin(kCtx);  // holds the write lock
  ASSERT_TRUE(lock.ok());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(store->RecordCall(kCtx, Call("x", "t" + std::to_string(i)), "").ok());
  // At most one write is with the writer and two wait.
  EXPECT_GE(store->Dropped(), 7);
  EXPECT_EQ(log_->Count("graph: write queue full, dropping writes"), 1u);

  const base::Context short_wait = base::Context::WithTimeout(kCtx, std::chrono::milliseconds(20));
  auto read = store->GetSessionGraph(short_wait, "x");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), "graph: wait for queued writes: context deadline exceeded");

  ASSERT_TRUE(lock->Rollback().ok());
  const int64_t kept = 10 - store->Dropped();
  store->Close();
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM graph_edges WHERE kind = 'calls'"), kept);
  // After Close, writes go straight to the database.
  ASSERT_TRUE(store->RecordCall(kCtx, Call("x", "late"), "").ok());
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM graph_edges WHERE kind = 'calls'"), kept + 1);
}

}  // namespace
}  // namespace orvel::graph
