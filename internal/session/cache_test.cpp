// The manager's Redis cache, against a real Redis server.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/session/manager.h"
#include "internal/session/sqlite_store.h"
#include "internal/session/test_util.h"
#include "internal/storage/redis/client.h"
#include "internal/testservers/servers.h"

namespace orvel::session {
namespace {

using mcp::Session;
using mcp::SessionState;
using std::chrono::seconds;
using testing::kAgent;
using testing::kTenant;
using testing::ReadRow;
using testservers::RedisServer;

using testing::kCtx;

// Opens a client within a 10-second bound; on failure it records a non-fatal test failure and
// returns null, which callers must check with ASSERT_NE.
std::shared_ptr<redis::Client> Connect(const RedisServer& server) {
  redis::ClientConfig config;
  config.url = server.url();
  config.dial_timeout = seconds(2);
  auto c = redis::NewClient(base::Context::WithTimeout(base::Context(), seconds(10)), config);
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? std::shared_ptr<redis::Client>(std::move(*c)) : nullptr;
}

class CacheTest : public ::testing::Test {
 protected:
  // One Redis server serves the whole suite; SetUp's FLUSHALL keeps the tests apart, since they
  // reuse fixed keys such as the ext-1 entry.
  static void SetUpTestSuite() {
    auto s = RedisServer::Start();
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(testservers::RedisCommand(server_->addr(), {"FLUSHALL"}).ok());
    redis_ = Connect(*server_);
    ASSERT_NE(redis_, nullptr);
    // Each test gets its own seeded SQLite database in its own temporary directory.
    db_ = testing::OpenSeededDB(dir_);
    ASSERT_NE(db_, nullptr);
  }

  // A manager of its own (an empty memory) over the shared cache, with or
  // without the SQLite store.
  std::unique_ptr<Manager> NewManager(bool with_store = true) {
    // Without a store the manager has no retry thread, and Get or GetByExternalID can answer only
    // from memory or the cache.
    std::shared_ptr<Store> store;
    if (with_store) store = NewSQLiteStore(db_->Pool(), clock_);
    return NewManagerWithStore(store, {.redis = redis_, .logger = base::Logger(sink_), .clock = &clock_});
  }

  // Reads the raw value over a separate command connection, bypassing the manager; a failed
  // command yields "".
  static std::string Cached(const std::string& key) {
    auto v = testservers::RedisCommand(server_->addr(), {"GET", key});
    EXPECT_TRUE(v.ok()) << v.error().message();
    return v.ok() ? *v : "";
  }
  // A failed command yields 0, which fails the lower-bound checks that follow.
  static int64_t TTLSeconds(const std::string& key) {
    auto v = testservers::RedisCommand(server_->addr(), {"TTL", key});
    EXPECT_TRUE(v.ok()) << v.error().message();
    return v.ok() ? std::stoll(*v) : 0;
  }

  // Create takes the session by reference and fills in its id and its start and last-seen times,
  // so the returned copy equals what the manager holds.
  static Session NewSession(Manager& m) {
    Session s;
    s.external_id = "ext-1";
    s.tenant_id = kTenant;
    s.agent_id = kAgent;
    s.transport = "sse";
    s.negotiated_capabilities.logging = true;
    EXPECT_TRUE(m.Create(kCtx, s).ok());
    return s;
  }

  static std::unique_ptr<RedisServer> server_;
  sqlite::testing::TempDir dir_;
  std::unique_ptr<sqlite::DB> db_;
  std::shared_ptr<redis::Client> redis_;
  base::ManualClock clock_;
  std::shared_ptr<base::CapturingSink> sink_ = std::make_shared<base::CapturingSink>();
};
std::unique_ptr<RedisServer> CacheTest::server_;

TEST_F(CacheTest, CreateWritesTheSessionAndExternalEntriesForADay) {
  auto m = NewManager();
  Session s = NewSession(*m);
  const std::string key = "tarnix:session:" + s.id;
  // The JSON matches because Create sets the times before the cache write.
  EXPECT_EQ(Cached(key), *base::ToJson(s));
  EXPECT_EQ(Cached("tarnix:session:ext:ext-1"), s.id);
  for (const std::string& k : {key, std::string("tarnix:session:ext:ext-1")}) {
    // The 24-hour expiry is 86400 seconds; the 60-second slack covers the time between the write
    // and the TTL query, so 86399 passes.
    EXPECT_GT(TTLSeconds(k), 86400 - 60) << k;
    EXPECT_LE(TTLSeconds(k), 86400) << k;
  }
  EXPECT_FALSE(ReadRow(db_->Pool(), s.id).empty());
  // Both cache writes and the store save succeeded, so no warning was logged.
  EXPECT_EQ(sink_->records().size(), 1u);  // "session: created" only
}

TEST_F(CacheTest, ASecondManagerFindsSessionsAndChangesInTheCache) {
  // Neither manager has a store, so the reader can find the session only through the cache.
  auto writer = NewManager(/*with_store=*/false);
  Session s = NewSession(*writer);

  auto reader = NewManager(/*with_store=*/false);
  auto got = reader->Get(kCtx, s.id);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, s);
  // A fresh reader is needed because the first one now holds the session in memory and would not
  // consult the cache.
  reader = NewManager(false);
  got = reader->GetByExternalID(kCtx, "ext-1");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, s);

  clock_.Advance(seconds(3));
  ASSERT_TRUE(writer->Quarantine(kCtx, s.id, "policy").ok());
  got = NewManager(false)->Get(kCtx, s.id);
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->state, SessionState::kQuarantined);
  EXPECT_EQ((*got)->quarantined_at, clock_.Now());
  // The quarantine rewrites the session entry, which restarts its 24-hour expiry.
  EXPECT_GT(TTLSeconds("tarnix:session:" + s.id), 86400 - 60);

  // Touch does not write the cache.
  clock_.Advance(seconds(3));
  // Touch marks its change with cache=false, so the cache keeps the last-seen time set by the
  // quarantine, three seconds earlier.
  ASSERT_TRUE(writer->Touch(kCtx, s.id).ok());
  EXPECT_EQ(NewManager(false)->Get(kCtx, s.id)->value().last_seen_at, clock_.Now().Add(-seconds(3)));
}

TEST_F(CacheTest, TheCacheAnswersBeforeTheStore) {
  auto m = NewManager();
  Session s = NewSession(*m);
  ASSERT_TRUE(m->UpdateState(kCtx, s.id, SessionState::kReady, "").ok());
  // The cache now differs from the table: the table has no last-seen time.
  auto got = NewManager()->Get(kCtx, s.id);
  ASSERT_TRUE(got.ok());
  // The new manager's memory is empty, and Get consults the cache before the store, so it sees the
  // cached last-seen time and state.
  EXPECT_EQ((*got)->last_seen_at, clock_.Now());
  EXPECT_EQ((*got)->state, SessionState::kReady);
}

TEST_F(CacheTest, UnreadableEntriesAreErrors) {
  // The first value is not JSON; the second parses but Session::FromJson rejects it. Both fail as
  // "session: unmarshal".
  ASSERT_TRUE(testservers::RedisCommand(server_->addr(), {"SET", "tarnix:session:bad", "{oops"}).ok());
  ASSERT_TRUE(testservers::RedisCommand(server_->addr(), {"SET", "tarnix:session:typed", R"({"State":"ready"})"}).ok());
  auto m = NewManager();
  for (const char* id : {"bad", "typed"}) {
    auto got = m->Get(kCtx, id);
    ASSERT_FALSE(got.ok()) << id;
    EXPECT_TRUE(got.error().message().starts_with("session: unmarshal: ")) << got.error().message();
  }
  // Quarantine reports any failed lookup as not found, hiding the unmarshal error.
  EXPECT_EQ(m->Quarantine(kCtx, "bad", "r").error().message(), "session: not found: bad");
}

TEST_F(CacheTest, DeleteDropsTheSessionEntryAndKeepsTheExternalOne) {
  auto m = NewManager();
  Session s = NewSession(*m);
  ASSERT_TRUE(m->Delete(kCtx, s.id).ok());
  EXPECT_EQ(*testservers::RedisCommand(server_->addr(), {"EXISTS", "tarnix:session:" + s.id}), "0");
  EXPECT_EQ(Cached("tarnix:session:ext:ext-1"), s.id);

  // The store still has it: found through the external entry, then the row.
  auto got = m->GetByExternalID(kCtx, "ext-1");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->id, s.id);

  // Without a store the external entry leads nowhere.
  auto memory_only = NewManager(false);
  // With no store, the id from the external entry ends at a cache miss, giving an empty result.
  ASSERT_TRUE(memory_only->Delete(kCtx, s.id).ok());
  got = memory_only->GetByExternalID(kCtx, "ext-1");
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
}

TEST_F(CacheTest, AnUnreachableCacheWarnsOnCreateAndFailsLookupsThatNeedIt) {
  // A separate server can be killed without harming the shared one; redis_ is replaced before
  // NewManager so this manager uses it.
  auto own = RedisServer::Start();
  ASSERT_TRUE(own.ok()) << own.error().message();
  redis_ = Connect(**own);
  ASSERT_NE(redis_, nullptr);
  auto m = NewManager();
  (*own)->Kill();

  Session s = NewSession(*m);
  auto warned = sink_->Find("session: redis write failed, using local only");
  ASSERT_TRUE(warned.has_value());
  EXPECT_EQ(warned->level, base::LogLevel::kWarn);
  EXPECT_FALSE(warned->Find("error")->Text().empty());
  // The external-id write is still attempted after the session write fails, and each failure logs
  // one warning.
  EXPECT_EQ(sink_->Count("session: redis external_id write failed"), 1u);
  EXPECT_FALSE(ReadRow(db_->Pool(), s.id).empty());

  // Held sessions need no cache; changes ignore its failures.
  ASSERT_TRUE(m->Quarantine(kCtx, s.id, "r").ok());
  // The quarantine's cache failure is not logged because created is false, and the store save
  // succeeded.
  EXPECT_EQ(sink_->records().size(), 4u);  // created, two cache warnings, quarantined
  // The session is held in memory, so Get never reaches the dead cache.
  EXPECT_EQ(m->Get(kCtx, s.id)->value().state, SessionState::kQuarantined);

  auto got = m->Get(kCtx, "unheld");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().message().starts_with("session: redis get: ")) << got.error().message();
  auto by_ext = m->GetByExternalID(kCtx, "unheld");
  ASSERT_FALSE(by_ext.ok());
  // GetByExternalID returns the cache error without the "session:" wrapping Get adds.
  EXPECT_FALSE(by_ext.error().message().starts_with("session: ")) << by_ext.error().message();
  // Delete ignores the result of the cache delete.
  EXPECT_TRUE(m->Delete(kCtx, s.id).ok());
}

}  // namespace
}  // namespace orvel::session
