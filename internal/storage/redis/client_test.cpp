/*
 * Runs the Redis client against real server processes: one password-protected server is shared by
 * the fixture tests, and separate servers cover the TLS checks. The tests cover config checks made
 * before any connection, ping failures when a client is built, JSON set and get with expiry,
 * deletes, and the database number taken from the URL. They also cover configured pool settings
 * overriding URL query settings, pool exhaustion under context deadlines, Close, and
 * publish/subscribe with reconnection. Each test writes its own keys under the same prefix, so
 * tests sharing the server do not see each other's data.
 */
#include "internal/storage/redis/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "internal/base/temp_dir.h"
#include "internal/testservers/servers.h"

namespace orvel::redis {
namespace {

using base::Context;
using base::Status;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testservers::RedisServer;

constexpr const char* kPassword = "n0de-Secret";

// Builds a context from a fresh root that expires after d, so a hung server fails a test instead
// of blocking it forever.
Context Timeout(base::Duration d) { return Context::WithTimeout(Context(), d); }

// Only the URL is set; every other field keeps its zero value, which the client treats as "use the
// default" (see ConfiguredSettingsReplaceTheURLs).
ClientConfig URLConfig(const std::string& url) {
  ClientConfig c;
  c.url = url;
  return c;
}

class RedisClientTest : public ::testing::Test {
 protected:
  // One password-protected server serves every fixture test and is stopped in TearDownTestSuite.
  static void SetUpTestSuite() {
    auto s = RedisServer::Start({.password = kPassword});
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
  }
  static void TearDownTestSuite() { server_.reset(); }

  // An empty URL means the shared server's URL, which must already carry the credentials, since a
  // bare address gets NOAUTH. On failure a non-fatal expectation is recorded and null is returned,
  // so callers check the pointer with ASSERT_TRUE before use.
  std::unique_ptr<Client> Open(ClientConfig config = {}) {
    if (config.url.empty()) config.url = server_->url();
    auto c = NewClient(Timeout(seconds(10)), config);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? std::move(*c) : nullptr;
  }

  static std::unique_ptr<RedisServer> server_;
};
std::unique_ptr<RedisServer> RedisClientTest::server_;

// Each case must fail inside NewClient with exactly this text, and a plain root context is enough
// because no dial happens. The third case shows that a URL does not exempt sentinel mode from
// needing MasterName.
TEST(NewClientTest, RefusesIncompleteSettingsBeforeAnyConnection) {
  struct Case {
    ClientConfig config;
    const char* want;
  } cases[] = {
      {{.sentinel_enabled = true}, "redis: sentinel mode requires a non-empty MasterName"},
      {{.sentinel_enabled = true, .master_name = "m"},
       "redis: sentinel mode requires at least one SentinelAddrs entry"},
      {{.url = "redis://h", .sentinel_enabled = true, .sentinel_addrs = {"127.0.0.1:1"}},
       "redis: sentinel mode requires a non-empty MasterName"},
      {{}, "redis: URL is required when sentinel mode is disabled"},
      {{.url = "memcached://:pw@h"}, "redis: parse URL: invalid URL scheme \"memcached\" (want redis or rediss)"},
      {{.url = "redis://:pw@h/db"}, "redis: parse URL: invalid database number \"db\""},
  };
  for (const auto& c : cases) {
    auto client = NewClient(Context(), c.config);
    ASSERT_FALSE(client.ok()) << c.want;
    EXPECT_EQ(client.error().message(), c.want);
  }
}

// Nothing is bound to the free port. Building a client pings, so NewClient itself fails with the
// refused connect wrapped under "ping failed".
TEST(NewClientTest, FailsThePingWhenNothingListens) {
  auto port = testservers::FreePort();
  ASSERT_TRUE(port.ok());
  std::string addr = "127.0.0.1:" + std::to_string(*port);
  auto client = NewClient(Timeout(seconds(10)), URLConfig("redis://:pw-not-shown@" + addr));
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().message(), "redis: ping failed: dial tcp " + addr + ": connect: connection refused");
}

// The message must begin with the server's WRONGPASS reply and must never contain the password
// that was tried. With no credentials at all, the server answers NOAUTH instead.
TEST_F(RedisClientTest, WrongPasswordFailsThePingWithoutShowingIt) {
  std::string url = "redis://:wrong-Secret@" + server_->addr();
  auto client = NewClient(Timeout(seconds(10)), URLConfig(url));
  ASSERT_FALSE(client.ok());
  const std::string& msg = client.error().message();
  // rfind(prefix, 0) == 0 is a starts-with check.
  EXPECT_EQ(msg.rfind("redis: ping failed: WRONGPASS", 0), 0u) << msg;
  EXPECT_EQ(msg.find("wrong-Secret"), std::string::npos) << msg;

  auto no_auth = NewClient(Timeout(seconds(10)), URLConfig("redis://" + server_->addr()));
  ASSERT_FALSE(no_auth.ok());
  EXPECT_EQ(no_auth.error().message().rfind("redis: ping failed: NOAUTH", 0), 0u) << no_auth.error().message();
}

TEST_F(RedisClientTest, SetGetWithExpiry) {
  auto client = Open();
  ASSERT_TRUE(client);
  Context ctx = Timeout(seconds(10));

  ASSERT_TRUE(client->SetJSON(ctx, "orvel:ttl", R"({"a":1})", seconds(30)).ok());
  auto got = client->GetJSON(ctx, "orvel:ttl");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->value_or("absent"), R"({"a":1})");
  // TTL is read a moment after a 30-second set, so it must lie in (28s, 30s].
  auto ttl = client->TTL(ctx, "orvel:ttl");
  ASSERT_TRUE(ttl.ok());
  EXPECT_GT(*ttl, seconds(28));
  EXPECT_LE(*ttl, seconds(30));

  // A TTL beyond what a duration holds (set by another client) reads as
  // the longest duration.
  ASSERT_TRUE(client->Raw().Do(ctx, {"SET", "orvel:ages", "v", "EX", "10000000000"}).ok());
  auto ages = client->TTL(ctx, "orvel:ages");
  ASSERT_TRUE(ages.ok()) << ages.error().message();
  EXPECT_EQ(*ages, base::Duration::max());

  // A fraction of a second goes out in milliseconds.
  ASSERT_TRUE(client->SetJSON(ctx, "orvel:px", "v", milliseconds(1500)).ok());
  // PTTL shows the 1.5 s expiry went out at millisecond precision. Truncating to whole seconds
  // would give at most 1000, and rounding up to 2 s would exceed 1500.
  auto pttl = client->Raw().Do(ctx, {"PTTL", "orvel:px"});
  ASSERT_TRUE(pttl.ok());
  EXPECT_GT(pttl->integer, 1000);
  EXPECT_LE(pttl->integer, 1500);

  // Expiry 0 keeps the key for good; values are bytes, NULs included.
  const std::string bytes("a\0b\xff", 4);
  ASSERT_TRUE(client->SetJSON(ctx, "orvel:forever", bytes, seconds(0)).ok());
  // kTTLNoExpiry marks a key with no expiry, as opposed to kTTLMissingKey for a key that does not
  // exist.
  EXPECT_EQ(*client->TTL(ctx, "orvel:forever"), kTTLNoExpiry);
  EXPECT_EQ(client->GetJSON(ctx, "orvel:forever")->value_or(""), bytes);

  // A key that expires is gone afterwards.
  ASSERT_TRUE(client->SetJSON(ctx, "orvel:short", "v", milliseconds(20)).ok());
  std::optional<std::string> still;
  // Polls up to 200 times at 10 ms (about two seconds) for the 20 ms key to vanish, because
  // server-side expiry is not instant.
  for (int i = 0; i < 200; ++i) {
    still = *client->GetJSON(ctx, "orvel:short");
    if (!still) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_FALSE(still.has_value());
}

TEST_F(RedisClientTest, MissingKeysAndDelete) {
  auto client = Open();
  ASSERT_TRUE(client);
  Context ctx = Timeout(seconds(10));

  auto missing = client->GetJSON(ctx, "orvel:none");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  EXPECT_FALSE(*client->Exists(ctx, "orvel:none"));
  // A missing key is not an error: TTL reports kTTLMissingKey, so callers can tell it apart from a
  // persistent key.
  EXPECT_EQ(*client->TTL(ctx, "orvel:none"), kTTLMissingKey);

  // An empty duration {} means no expiry, the same as seconds(0) above.
  for (const char* k : {"orvel:d1", "orvel:d2", "orvel:d3"}) ASSERT_TRUE(client->SetJSON(ctx, k, "x", {}).ok());
  EXPECT_TRUE(*client->Exists(ctx, "orvel:d1"));
  ASSERT_TRUE(client->Del(ctx, {"orvel:d1", "orvel:d2"}).ok());
  EXPECT_FALSE(*client->Exists(ctx, "orvel:d1"));
  EXPECT_FALSE(*client->Exists(ctx, "orvel:d2"));
  EXPECT_TRUE(*client->Exists(ctx, "orvel:d3"));

  // A failed GET names the key; other commands pass the server's error on.
  ASSERT_TRUE(client->Raw().Do(ctx, {"LPUSH", "orvel:list", "a"}).ok());
  auto wrong = client->GetJSON(ctx, "orvel:list");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(),
            "redis: get \"orvel:list\": WRONGTYPE Operation against a key holding the wrong kind of value");
  // Del with no keys is still sent, and the server's own argument error comes back without a
  // prefix, unlike GET's.
  EXPECT_EQ(client->Del(ctx, std::span<const std::string_view>()).error().message(),
            "ERR wrong number of arguments for 'del' command");
}

TEST_F(RedisClientTest, DatabaseNumberFromTheURL) {
  auto db0 = Open();
  // Appending "/5" selects database 5, so a key written there must be invisible through the
  // database 0 client.
  auto db5 = Open(URLConfig(server_->url() + "/5"));
  ASSERT_TRUE(db0 && db5);
  Context ctx = Timeout(seconds(10));
  ASSERT_TRUE(db5->SetJSON(ctx, "orvel:db", "five", {}).ok());
  EXPECT_EQ(db5->GetJSON(ctx, "orvel:db")->value_or(""), "five");
  EXPECT_FALSE(db0->GetJSON(ctx, "orvel:db")->has_value());
}

TEST_F(RedisClientTest, ConfiguredSettingsReplaceTheURLs) {
  // The query string asks for different values, and every field configured below must win over it.
  std::string url = server_->url() + "/0?pool_size=7&dial_timeout=9s&read_timeout=9s&write_timeout=9s";
  ClientConfig config = URLConfig(url);
  config.pool_size = 3;
  config.dial_timeout = seconds(2);
  config.read_timeout = milliseconds(800);
  config.min_idle_conns = 2;
  auto client = Open(config);
  ASSERT_TRUE(client);
  const PoolOptions& o = client->Raw().options();
  EXPECT_EQ(o.pool_size, 3);
  EXPECT_EQ(o.dial.dial_timeout, seconds(2));
  EXPECT_EQ(o.dial.read_timeout, milliseconds(800));
  // write_timeout is left unset, so it takes the configured read timeout (800 ms), not the URL's
  // 9s.
  EXPECT_EQ(o.dial.write_timeout, milliseconds(800)) << "write follows read";
  // With min_idle_conns of 2, two connections are already open and idle right after NewClient.
  EXPECT_EQ(client->Raw().stats().idle, 2) << "the minimum of idle connections is opened";

  // Zero configured values give the client's defaults, not the URL's.
  auto defaults = Open(URLConfig(url));
  ASSERT_TRUE(defaults);
  const PoolOptions& d = defaults->Raw().options();
  // The default pool is 10 connections per hardware thread, and at least 10 when the count is
  // unknown (hardware_concurrency returns 0). For example, 8 threads give 80.
  EXPECT_EQ(d.pool_size, 10 * std::max<int64_t>(1, std::thread::hardware_concurrency()));
  EXPECT_EQ(d.dial.dial_timeout, seconds(5));
  EXPECT_EQ(d.dial.read_timeout, seconds(3));
  EXPECT_EQ(d.dial.write_timeout, seconds(3));
}

TEST_F(RedisClientTest, PoolSizeBoundsTheConnectionsAndWaitsHonourTheContext) {
  ClientConfig config;
  config.pool_size = 2;
  auto client = Open(config);
  ASSERT_TRUE(client);

  // Two blocking pops hold both connections for a second.
  std::vector<std::thread> holders;
  for (int i = 0; i < 2; ++i) {
    // Each BLPOP has a 1-second server-side timeout, so each thread holds one of the two pooled
    // connections for that long.
    holders.emplace_back([&] { (void)client->Raw().Do(Timeout(seconds(10)), {"BLPOP", "orvel:never", "1"}); });
  }
  auto busy = [&] {
    auto s = client->Raw().stats();
    return s.open == 2 && s.idle == 0;
  };
  // Waits up to about a minute for both connections to be checked out. The extra 50 ms then lets
  // both commands reach the server.
  for (int i = 0; i < 30000 && !busy(); ++i) std::this_thread::sleep_for(milliseconds(2));
  std::this_thread::sleep_for(milliseconds(50));  // both pops reach the server
  auto start = std::chrono::steady_clock::now();
  // No connection is free, so Ping waits for one and must give up at its 150 ms deadline with
  // DeadlineExceeded, well before the pops end.
  Status st = client->Ping(Timeout(milliseconds(150)));
  EXPECT_TRUE(st.error().Is(base::DeadlineExceeded())) << st.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(900));
  for (auto& t : holders) t.join();
  // After the pops return, the pool still counts exactly two open connections; waiting never
  // opened a third.
  EXPECT_EQ(client->Raw().stats().open, 2);

  // A command stuck on the server ends with its context.
  start = std::chrono::steady_clock::now();
  // BLPOP with timeout 0 blocks on the server indefinitely, so only the 100 ms context can end it.
  // A later ping must still succeed.
  auto blocked = client->Raw().Do(Timeout(milliseconds(100)), {"BLPOP", "orvel:never", "0"});
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(blocked.error().Is(base::DeadlineExceeded())) << blocked.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(900));
  EXPECT_TRUE(client->Ping(Timeout(seconds(5))).ok()) << "the pool recovers";
}

TEST_F(RedisClientTest, ClosedClientRefusesCommands) {
  auto client = Open();
  ASSERT_TRUE(client);
  // After Close, commands fail with ErrClosed and no connection stays open.
  ASSERT_TRUE(client->Close().ok());
  Status st = client->Ping(Timeout(seconds(1)));
  EXPECT_TRUE(st.error().Is(ErrClosed())) << st.error().message();
  EXPECT_EQ(client->Raw().stats().open, 0);
}

TEST_F(RedisClientTest, PublishSubscribe) {
  auto client = Open();
  ASSERT_TRUE(client);
  Context ctx = Timeout(seconds(10));
  // Two subscriptions on different channels from one client; publishes go only to the first.
  auto sub = client->Subscribe(ctx, "tarnix:sensor:events:t1");
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  auto other = client->Subscribe(ctx, "tarnix:sensor:anomalies:t1");
  ASSERT_TRUE(other.ok());

  // Messages must arrive in publish order and carry the channel they were sent on.
  for (const char* m : {"one", "two", "three"}) ASSERT_TRUE(client->Publish(ctx, "tarnix:sensor:events:t1", m).ok());
  for (const char* want : {"one", "two", "three"}) {
    auto msg = (*sub)->Receive(ctx);
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ(msg->channel, "tarnix:sensor:events:t1");
    EXPECT_EQ(msg->payload, want);
  }
  EXPECT_FALSE((*other)->Receive(Timeout(milliseconds(50))).has_value()) << "only its own channel";

  // The reader reconnects and subscribes again after losing its connection.
  ASSERT_TRUE(client->Raw().Do(ctx, {"CLIENT", "KILL", "TYPE", "pubsub"}).ok());
  bool delivered = false;
  for (int i = 0; i < 1200 && !delivered; ++i) {
    ASSERT_TRUE(client->Publish(ctx, "tarnix:sensor:events:t1", "again").ok());
    delivered = (*sub)->Receive(Timeout(milliseconds(50))).has_value();
  }
  EXPECT_TRUE(delivered);

  (*sub)->Close();
  EXPECT_FALSE((*sub)->Receive(Timeout(seconds(1))).has_value()) << "a closed subscription ends";
}

// Closing the client closes its subscriptions' connections too: nothing
// published afterwards arrives, and their readers have ended.
TEST_F(RedisClientTest, CloseEndsTheSubscriptions) {
  auto client = Open();
  auto publisher = Open();
  ASSERT_TRUE(client && publisher);
  Context ctx = Timeout(seconds(10));
  auto sub = client->Subscribe(ctx, "orvel:closing");
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  ASSERT_TRUE(client->Close().ok());
  ASSERT_TRUE(publisher->Publish(ctx, "orvel:closing", "late").ok());
  EXPECT_FALSE((*sub)->Receive(Timeout(seconds(1))).has_value());
  auto subscribers = publisher->Raw().Do(ctx, {"PUBSUB", "NUMSUB", "orvel:closing"});
  ASSERT_TRUE(subscribers.ok());
  // PUBSUB NUMSUB replies with [channel, count]; a count of 0 shows no connection is still
  // subscribed.
  ASSERT_EQ(subscribers->elements.size(), 2u);
  EXPECT_EQ(subscribers->elements[1].integer, 0) << "the subscription's connection is closed";
}

TEST(RedisTlsTest, RedissVerifiesTheServerCertificate) {
  const base::testing::TempDir tmp;
  const std::string& dir = tmp.path();
  // Creates a self-signed certificate valid for one day whose only subject name is IP 127.0.0.1.
  // This requires the openssl command on PATH.
  std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=orvel-test -addext "
      "subjectAltName=IP:127.0.0.1 -keyout " +
      dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl could not make a test certificate";
  auto server = RedisServer::Start({.tls_cert_file = dir + "/cert.pem", .tls_key_file = dir + "/key.pem"});
  ASSERT_TRUE(server.ok()) << server.error().message();
  std::string port = std::to_string((*server)->port());

  // Not trusted yet: the handshake fails.
  auto untrusted = NewClient(Timeout(seconds(10)), URLConfig("rediss://127.0.0.1:" + port));
  ASSERT_FALSE(untrusted.ok());
  EXPECT_NE(untrusted.error().message().find("redis: ping failed: tls: handshake with 127.0.0.1:" + port),
            std::string::npos)
      << untrusted.error().message();

  // Trusted through the system's certificate file variable.
  ::setenv("SSL_CERT_FILE", (dir + "/cert.pem").c_str(), 1);
  // SSL_CERT_FILE is read when a TLS context loads the default verify paths, so both clients must
  // be built before the variable is unset.
  auto trusted = NewClient(Timeout(seconds(10)), URLConfig("rediss://127.0.0.1:" + port));
  // Host-name verification fails here because the certificate lists only the IP, not localhost.
  auto wrong_name = NewClient(Timeout(seconds(10)), URLConfig("rediss://localhost:" + port));
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(trusted.ok()) << trusted.error().message();
  Context ctx = Timeout(seconds(10));
  // A 100000-byte value spans many TLS records, which exercises partial reads and writes on both
  // sides.
  ASSERT_TRUE((*trusted)->SetJSON(ctx, "orvel:tls", std::string(100000, 'z'), {}).ok());
  EXPECT_EQ((*trusted)->GetJSON(ctx, "orvel:tls")->value_or("").size(), 100000u);
  ASSERT_FALSE(wrong_name.ok()) << "the certificate names 127.0.0.1, not localhost";

  server->reset();
}

}  // namespace
}  // namespace orvel::redis
