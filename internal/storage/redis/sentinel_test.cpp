/*
 * Tests the client's Sentinel failover against real servers. SetUp starts a password-protected
 * master, a replica synced to it and one monitor, and waits until each stage is visible. The tests
 * kill the master or force a failover, then check that writes, reads and a subscription reach the
 * promoted node and that an announced switch empties the idle pool. They also check that bad
 * credentials or an unknown master name give the expected errors without echoing any password.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "internal/storage/redis/client.h"
#include "internal/testservers/servers.h"

namespace orvel::redis {
namespace {

using base::Context;
using base::Status;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testservers::RedisCommand;
using testservers::RedisServer;
using testservers::SentinelServer;

constexpr const char* kNodePassword = "n0de-Secret";
constexpr const char* kSentinelPassword = "sentinel-Secret";
constexpr const char* kMaster = "orvelmaster";

// Starts from a fresh context, so each use gets its own time-out, independent of the others.
Context Deadline(base::Duration d) { return Context::WithTimeout(Context(), d); }

// Polls `check` for up to `limit`; true once it holds.
template <typename Check>
bool Eventually(Check check, base::Duration limit = seconds(30)) {
  // Checks every 50 ms and gives up once limit has passed.
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (check()) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

std::string MasterPort(const SentinelServer& sentinel) {
  auto r = RedisCommand(sentinel.addr(), {"SENTINEL", "get-master-addr-by-name", kMaster}, kSentinelPassword);
  if (!r.ok()) return "";
  return r->substr(r->find(' ') + 1);
}

// A master, its replica in sync, and one monitor that knows both.
class SentinelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto master = RedisServer::Start({.password = kNodePassword});
    ASSERT_TRUE(master.ok()) << master.error().message();
    master_ = std::move(*master);
    auto replica =
        RedisServer::Start({.password = kNodePassword, .replica_of = "127.0.0.1 " + std::to_string(master_->port())});
    ASSERT_TRUE(replica.ok()) << replica.error().message();
    replica_ = std::move(*replica);
    // The replica must be linked to the master before the monitor starts, so that it holds the
    // data and can be promoted.
    ASSERT_TRUE(Eventually([&] {
      auto info = RedisCommand(replica_->addr(), {"INFO", "replication"}, kNodePassword);
      return info.ok() && info->find("master_link_status:up") != std::string::npos;
    })) << "the replica never caught up";
    auto sentinel = SentinelServer::Start({.master_name = kMaster,
                                           .master = "127.0.0.1 " + std::to_string(master_->port()),
                                           .master_password = kNodePassword,
                                           .sentinel_password = kSentinelPassword});
    ASSERT_TRUE(sentinel.ok()) << sentinel.error().message();
    sentinel_ = std::move(*sentinel);
    // A failover can only promote a replica the monitor has already discovered.
    ASSERT_TRUE(Eventually([&] {
      auto replicas = RedisCommand(sentinel_->addr(), {"SENTINEL", "replicas", kMaster}, kSentinelPassword);
      return replicas.ok() && replicas->find(std::to_string(replica_->port())) != std::string::npos;
    })) << "the monitor never saw the replica";
  }

  ClientConfig Config() const {
    ClientConfig c;
    c.sentinel_enabled = true;
    c.master_name = kMaster;
    // The first monitor does not exist: the client moves on to the next.
    auto dead = testservers::FreePort();
    // value_or(1) keeps the dead address well-formed when no free port is found.
    c.sentinel_addrs = {"127.0.0.1:" + std::to_string(dead.value_or(1)), sentinel_->addr()};
    c.password = kNodePassword;
    c.sentinel_password = kSentinelPassword;
    c.dial_timeout = seconds(2);
    c.read_timeout = seconds(2);
    return c;
  }

  std::unique_ptr<RedisServer> master_;
  std::unique_ptr<RedisServer> replica_;
  std::unique_ptr<SentinelServer> sentinel_;
};

TEST_F(SentinelTest, ClientFollowsAFailover) {
  auto client = NewClient(Deadline(seconds(10)), Config());
  ASSERT_TRUE(client.ok()) << client.error().message();
  Context ctx = Deadline(seconds(60));
  ASSERT_TRUE((*client)->SetJSON(ctx, "orvel:k", "before", {}).ok());
  auto sub = (*client)->Subscribe(ctx, "orvel:events");
  ASSERT_TRUE(sub.ok()) << sub.error().message();

  // The master dies; the monitor promotes the replica.
  master_->Kill();
  std::string promoted = std::to_string(replica_->port());
  // Waits for both the monitor's report and the replica's own ROLE. The pool's ROLE check rejects
  // a node that still calls itself a replica.
  ASSERT_TRUE(Eventually([&] { return MasterPort(*sentinel_) == promoted; })) << "no failover happened";
  ASSERT_TRUE(Eventually([&] {
    auto role = RedisCommand(replica_->addr(), {"ROLE"}, kNodePassword);
    return role.ok() && role->rfind("master", 0) == 0;
  }));

  // The pooled connection to the dead master fails; the client asks the
  // monitor again and carries on with the new master in the same call.
  Status st = (*client)->SetJSON(ctx, "orvel:k", "after", {});
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ((*client)->GetJSON(ctx, "orvel:k")->value_or(""), "after");
  // Reading the key straight from the promoted node shows the write landed there.
  EXPECT_EQ(*RedisCommand(replica_->addr(), {"GET", "orvel:k"}, kNodePassword), "after");

  // The subscription reconnects to the new master.
  bool delivered = false;
  // Publishes again in every round, because messages sent before the subscription reconnects are
  // lost. 600 rounds of up to 100 ms last about a minute, in line with ctx.
  for (int i = 0; i < 600 && !delivered; ++i) {
    ASSERT_TRUE((*client)->Publish(ctx, "orvel:events", "hello").ok());
    auto msg = (*sub)->Receive(Deadline(milliseconds(100)));
    delivered = msg.has_value() && msg->payload == "hello";
  }
  EXPECT_TRUE(delivered);
}

TEST_F(SentinelTest, AnnouncedSwitchRetiresTheOldMastersConnections) {
  ClientConfig config = Config();
  // Idle connections to the old master must exist so the announcement has something to retire.
  config.min_idle_conns = 3;
  auto client = NewClient(Deadline(seconds(10)), config);
  ASSERT_TRUE(client.ok()) << client.error().message();
  Context ctx = Deadline(seconds(60));
  Endpoint old_master{"127.0.0.1", master_->port()};
  Endpoint promoted{"127.0.0.1", replica_->port()};
  EXPECT_EQ((*client)->Raw().master(), old_master);
  EXPECT_EQ((*client)->Raw().stats().idle, 3);

  // A forced failover leaves the old master running, and taking writes until
  // the monitor gets round to demoting it: the announcement must retire the
  // idle connections to it at once.
  ASSERT_TRUE(Eventually([&] {  // NOGOODSLAVE until the monitor has heard from the replica
    return RedisCommand(sentinel_->addr(), {"SENTINEL", "FAILOVER", kMaster}, kSentinelPassword).ok();
  }));
  ASSERT_TRUE(Eventually([&] { return (*client)->Raw().master() == promoted; }));
  // Zero idle connections shows the switch emptied the pool right away, before any Take could
  // filter the connections one by one.
  EXPECT_EQ((*client)->Raw().stats().idle, 0);
  Status st = (*client)->SetJSON(ctx, "orvel:k", "v", {});
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(*RedisCommand(replica_->addr(), {"GET", "orvel:k"}, kNodePassword), "v");
}

TEST_F(SentinelTest, WrongPasswordsFailThePing) {
  ClientConfig bad_sentinel = Config();
  bad_sentinel.sentinel_password = "not-the-Secret";
  auto a = NewClient(Deadline(seconds(10)), bad_sentinel);
  ASSERT_FALSE(a.ok());
  // The prefix shows the failure came from ResolveMaster, once both the dead monitor and the real
  // one, which rejects the password, had failed.
  EXPECT_EQ(a.error().message().rfind("redis: ping failed: redis: no sentinel named master \"orvelmaster\": ", 0), 0u)
      << a.error().message();

  ClientConfig bad_node = Config();
  bad_node.password = "not-the-Secret";
  auto b = NewClient(Deadline(seconds(10)), bad_node);
  ASSERT_FALSE(b.ok());
  // The monitor answers here, but the data node's AUTH refusal is passed up as it stands.
  EXPECT_EQ(b.error().message().rfind("redis: ping failed: WRONGPASS", 0), 0u) << b.error().message();

  ClientConfig unknown = Config();
  unknown.master_name = "nobody";
  auto c = NewClient(Deadline(seconds(10)), unknown);
  ASSERT_FALSE(c.ok());
  // The monitor answers, but not with a host and port pair, so ResolveMaster reports the unknown
  // name.
  EXPECT_NE(c.error().message().find("does not know master \"nobody\""), std::string::npos) << c.error().message();
  for (const auto& e : {a.error(), b.error(), c.error()}) {
    // Every password in this test contains "Secret", so this search catches a leak of any of them.
    EXPECT_EQ(e.message().find("Secret"), std::string::npos) << e.message();
  }
}

}  // namespace
}  // namespace orvel::redis
