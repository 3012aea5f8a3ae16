// The session manager under many threads: memory and the store must agree
// once the threads are done, whatever the interleaving.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/session/manager.h"
#include "internal/session/sqlite_store.h"
#include "internal/session/test_util.h"
#include "internal/storage/sqlite/test_support.h"

namespace orvel::session {
namespace {

using mcp::Session;
using mcp::SessionState;
using testing::kAgent;
using testing::kTenant;
using testing::ReadRow;

using testing::kCtx;

// The SQLite store with a pause of random length before each save, so that
// saves of one session by several threads overtake one another.
class JitteryStore final : public Store {
 public:
  explicit JitteryStore(std::unique_ptr<SQLiteStore> inner) : inner_(std::move(inner)) {}

  base::Result<std::optional<Session>> Load(const base::Context& ctx, std::string_view id) override {
    return inner_->Load(ctx, id);
  }
  base::Result<std::optional<Session>> LoadByExternalID(const base::Context& ctx, std::string_view id) override {
    return inner_->LoadByExternalID(ctx, id);
  }
  base::Status Save(const base::Context& ctx, const Session& s) override {
    unsigned pause = 0;
    {
      std::lock_guard lock(mu_);
      pause = rng_() % 64;
    }
    for (unsigned i = 0; i < pause; ++i) std::this_thread::yield();
    return inner_->Save(ctx, s);
  }

 private:
  std::unique_ptr<SQLiteStore> inner_;
  std::mutex mu_;
  std::minstd_rand rng_;
};

class ManagerConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::OpenSeededDB(dir_);
    ASSERT_NE(db_, nullptr);
    manager_ =
        NewManagerWithStore(std::make_shared<JitteryStore>(NewSQLiteStore(db_->Pool(), clock_)), {.clock = &clock_});
  }

  Session Held(const std::string& id) {
    auto s = manager_->Get(kCtx, id);
    EXPECT_TRUE(s.ok() && s->has_value()) << id;
    return s.ok() && *s ? **s : Session();
  }

  // The row says what memory says.
  void ExpectStored(const Session& s) {
    auto row = ReadRow(db_->Pool(), s.id);
    EXPECT_EQ(row["state"], mcp::SessionStateText(s.state)) << s.id;
    EXPECT_EQ(row["quarantine_reason"], s.quarantine_reason) << s.id;
    EXPECT_EQ(row["quarantined_at"], s.quarantined_at ? s.quarantined_at->FormatRFC3339Nano() : "") << s.id;
    EXPECT_EQ(row["ended_at"], s.ended_at ? s.ended_at->FormatRFC3339Nano() : "") << s.id;
  }

  sqlite::testing::TempDir dir_;
  base::ManualClock clock_;
  std::unique_ptr<sqlite::DB> db_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(ManagerConcurrencyTest, ManyThreadsChangingSharedSessionsLeaveTheStoreAsMemory) {
  constexpr int kShared = 4;
  constexpr int kThreads = 8;
  constexpr int kOpsPerThread = 60;
  std::vector<std::string> ids;
  for (int i = 0; i < kShared; ++i) {
    Session s;
    s.tenant_id = kTenant;
    s.agent_id = kAgent;
    s.external_id = "shared-" + std::to_string(i);
    ASSERT_TRUE(manager_->Create(kCtx, s).ok());
    ids.push_back(s.id);
  }

  std::atomic<int> failures{0};
  std::vector<std::string> own_ids(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 rng(static_cast<unsigned>(t));
        Session own;
        own.tenant_id = kTenant;
        own.agent_id = kAgent;
        own.external_id = "own-" + std::to_string(t);
        if (!manager_->Create(kCtx, own).ok()) ++failures;
        own_ids[t] = own.id;
        for (int i = 0; i < kOpsPerThread; ++i) {
          clock_.Advance(std::chrono::microseconds(1));
          const std::string& id = (i % 5 == 4) ? own.id : ids[rng() % kShared];
          const std::string reason = "t" + std::to_string(t) + "-" + std::to_string(i);
          base::Status st;
          switch (rng() % 6) {
            case 0: st = manager_->Quarantine(kCtx, id, reason); break;
            case 1: st = manager_->UpdateState(kCtx, id, static_cast<SessionState>(rng() % 6), reason); break;
            case 2: st = manager_->Close(kCtx, id); break;
            case 3: st = manager_->Touch(kCtx, id); break;
            case 4: st = manager_->GetByExternalID(kCtx, "shared-" + std::to_string(rng() % kShared)).error(); break;
            default: st = manager_->Get(kCtx, id).error(); break;
          }
          if (!st.ok()) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  for (const auto* list : {&ids, &own_ids}) {
    for (const std::string& id : *list) ExpectStored(Held(id));
  }
}

TEST_F(ManagerConcurrencyTest, TheStoreEndsWithTheLastOfSimultaneousChanges) {
  Session s;
  s.tenant_id = kTenant;
  s.agent_id = kAgent;
  ASSERT_TRUE(manager_->Create(kCtx, s).ok());
  constexpr int kRounds = 20;
  constexpr int kThreads = 8;
  for (int round = 0; round < kRounds; ++round) {
    std::latch start(kThreads);
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          start.arrive_and_wait();
          const auto state = static_cast<SessionState>((round + t) % 6);
          if (t % 3 == 0) {
            EXPECT_TRUE(manager_->Quarantine(kCtx, s.id, "q" + std::to_string(t)).ok());
          } else {
            EXPECT_TRUE(manager_->UpdateState(kCtx, s.id, state, "u" + std::to_string(t)).ok());
          }
        });
      }
    }
    ExpectStored(Held(s.id));
    if (HasFailure()) break;
  }
}

TEST_F(ManagerConcurrencyTest, AConcurrentFirstLookupNeverUndoesAChange) {
  ASSERT_TRUE(db_->Pool()
                  .ExecScript(kCtx,
                              "INSERT INTO sessions (id, tenant_id, agent_id, external_id, state) VALUES "
                              "('cold', '" +
                                  std::string(kTenant) + "', '" + kAgent + "', 'cold', 'ready')")
                  .ok());
  constexpr int kRounds = 20;
  constexpr int kReaders = 6;
  for (int round = 0; round < kRounds; ++round) {
    // Memory forgets the session and the row is ready again: every thread's
    // first lookup goes to the store.
    ASSERT_TRUE(manager_->Delete(kCtx, "cold").ok());
    ASSERT_TRUE(db_->Pool()
                    .ExecScript(kCtx,
                                "UPDATE sessions SET state = 'ready', quarantine_reason = NULL, "
                                "quarantined_at = NULL WHERE id = 'cold'")
                    .ok());
    {
      std::vector<std::jthread> threads;
      for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&] { EXPECT_TRUE(manager_->Get(kCtx, "cold").ok()); });
      }
      threads.emplace_back([&] { EXPECT_TRUE(manager_->Quarantine(kCtx, "cold", "round").ok()); });
    }
    Session s = Held("cold");
    ASSERT_EQ(s.state, SessionState::kQuarantined) << "round " << round;
    ExpectStored(s);
  }
}

// The session memory holds under `id`.
Session Held(Manager& m, const std::string& id) {
  auto s = m.Get(kCtx, id);
  return s.ok() && *s ? **s : Session();
}

// The SQLite store whose first save waits until the test opens the gate.
class GatedStore final : public Store {
 public:
  explicit GatedStore(std::unique_ptr<SQLiteStore> inner) : inner_(std::move(inner)) {}

  base::Result<std::optional<Session>> Load(const base::Context& ctx, std::string_view id) override {
    return inner_->Load(ctx, id);
  }
  base::Result<std::optional<Session>> LoadByExternalID(const base::Context& ctx, std::string_view id) override {
    return inner_->LoadByExternalID(ctx, id);
  }
  base::Status Save(const base::Context& ctx, const Session& s) override {
    {
      std::unique_lock lock(mu_);
      if (!entered_) {
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
      }
    }
    return inner_->Save(ctx, s);
  }

  void WaitUntilEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::unique_ptr<SQLiteStore> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

TEST(ManagerWriteOutTest, AChangeLeftToAnotherWriterOutlivesThatWritersContext) {
  sqlite::testing::TempDir dir;
  auto db = testing::OpenSeededDB(dir);
  ASSERT_NE(db, nullptr);
  base::ManualClock clock;
  auto store = std::make_shared<GatedStore>(NewSQLiteStore(db->Pool(), clock));
  auto manager = NewManagerWithStore(store, {.clock = &clock});

  Session s;
  s.id = "gated";
  s.tenant_id = kTenant;
  s.agent_id = kAgent;
  const base::Context request = base::Context::WithCancel(base::Context());
  std::jthread creator([&] { EXPECT_TRUE(manager->Create(request, s).ok()); });
  store->WaitUntilEntered();
  // The creator is writing: the quarantine leaves its write to the creator
  // and waits for it, while the creator's request ends.
  std::jthread quarantiner([&] { EXPECT_TRUE(manager->Quarantine(kCtx, "gated", "while writing").ok()); });
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       Held(*manager, "gated").state != SessionState::kQuarantined && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  request.Cancel();
  store->Open();
  creator.join();
  quarantiner.join();

  auto row = ReadRow(db->Pool(), "gated");
  EXPECT_EQ(row["state"], "quarantined");
  EXPECT_EQ(row["quarantine_reason"], "while writing");
}

// A manager on a seeded database whose writes wait up to `busy_timeout`
// at a lock, its log captured, with the session `id` created in it.
struct WriteOut {
  WriteOut(std::chrono::seconds busy_timeout, std::string id, SessionState state) {
    sqlite::Config cfg = sqlite::DefaultConfig();
    cfg.busy_timeout = busy_timeout;
    db = testing::OpenSeededDB(dir, cfg);
    if (db == nullptr) return;
    manager = NewManagerWithStore(NewSQLiteStore(db->Pool(), clock), {.logger = base::Logger(sink), .clock = &clock});
    s.id = std::move(id);
    s.tenant_id = kTenant;
    s.agent_id = kAgent;
    s.state = state;
    created = manager->Create(kCtx, s).ok();
  }

  sqlite::testing::TempDir dir;
  std::unique_ptr<sqlite::DB> db;
  base::ManualClock clock;
  std::shared_ptr<base::CapturingSink> sink = std::make_shared<base::CapturingSink>();
  std::unique_ptr<Manager> manager;
  Session s;
  bool created = false;
};

// Beside another program's write lock, a writer is held no longer than its
// own deadline by a change another caller left to it: that change is a
// persist failure, kept in memory, and each quarantine says it was not
// stored. The manager writes the session once the lock is let go, without
// a next change.
TEST(ManagerWriteOutTest, AWriterIsHeldNoLongerThanItsDeadlineByAChangeLeftToIt) {
  WriteOut w(std::chrono::seconds(30), "held-up", SessionState::kReady);  // far past the callers' deadlines
  ASSERT_TRUE(w.created);
  auto& [dir, db, clock, sink, manager, s, created] = w;

  sqlite::testing::SQLiteShell shell(sqlite::testing::DBFile(dir), dir.File("shell.out"));
  ASSERT_TRUE(shell.HoldWriteLock()) << shell.Printed();
  std::atomic<std::chrono::steady_clock::duration> took{};
  std::jthread writer([&] {
    const auto sent = std::chrono::steady_clock::now();
    auto st = manager->Quarantine(base::Context::WithTimeout(base::Context(), std::chrono::seconds(2)), s.id, "first");
    took = std::chrono::steady_clock::now() - sent;
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(ErrNotStored())) << st.error().message();
  });
  // The writer has changed the session, so it writes it: the next change
  // is left to it.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       sink->Count("session: quarantined") == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto sent = std::chrono::steady_clock::now();
  auto second = manager->Quarantine(base::Context::WithTimeout(base::Context(), std::chrono::seconds(2)), s.id, "second");
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(15)) << "waited past its own deadline";
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(ErrNotStored())) << second.error().message();
  writer.join();
  EXPECT_LT(took.load(), std::chrono::seconds(15)) << "the change left to it waited out the busy timeout";
  EXPECT_GE(sink->Count("session: database persist failed"), 2u);
  EXPECT_EQ(ReadRow(db->Pool(), s.id)["state"], "ready");

  shell.Send("COMMIT;");
  EXPECT_EQ(shell.End(), 0) << shell.Printed();
  auto held = manager->Get(kCtx, s.id);
  ASSERT_TRUE(held.ok() && *held);
  EXPECT_EQ((*held)->quarantine_reason, "second");
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       ReadRow(db->Pool(), s.id)["state"] != "quarantined" && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto row = ReadRow(db->Pool(), s.id);
  EXPECT_EQ(row["state"], "quarantined") << "not written once the lock went";
  EXPECT_EQ(row["quarantine_reason"], "second");
}

// A stop ends the retries at once, even one waiting at another program's
// lock, and tries each change left once more within its bound: beside the
// lock, the stop returns at that bound and the change stays unwritten;
// with the lock let go, the change is written by the stop at the latest.
TEST(ManagerWriteOutTest, AStopEndsTheRetriesAndWritesWhatItCan) {
  for (const bool locked : {true, false}) {
    SCOPED_TRACE(locked ? "the lock held through the stop" : "the lock let go before the stop");
    // A retry waits at the lock until the stop.
    WriteOut w(std::chrono::seconds(60), "stopped", SessionState::kNew);
    ASSERT_TRUE(w.created);
    auto& [dir, db, clock, sink, manager, s, created] = w;
    sqlite::testing::SQLiteShell shell(sqlite::testing::DBFile(dir), dir.File("shell.out"));
    ASSERT_TRUE(shell.HoldWriteLock()) << shell.Printed();
    auto st = manager->Quarantine(base::Context::WithTimeout(base::Context(), std::chrono::milliseconds(300)), s.id,
                                  "before the stop");
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(ErrNotStored())) << st.error().message();
    if (!locked) {
      // Let go before the stop: the retry under way, or the stop, writes it.
      shell.Send("COMMIT;");
      EXPECT_EQ(shell.End(), 0) << shell.Printed();
    }
    const auto began = std::chrono::steady_clock::now();
    manager->Stop(base::Context::WithTimeout(base::Context(), std::chrono::milliseconds(500)));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10)) << "the stop waited for the lock";
    EXPECT_EQ(ReadRow(db->Pool(), s.id)["state"], locked ? "new" : "quarantined");
    if (locked) {
      shell.Send("COMMIT;");
      EXPECT_EQ(shell.End(), 0) << shell.Printed();
    }
  }
}

}  // namespace
}  // namespace orvel::session
