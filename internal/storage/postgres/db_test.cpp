#include "internal/storage/postgres/db.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/storage/postgres/time.h"
#include "internal/storage/postgres/tx.h"
#include "internal/testservers/servers.h"

namespace orvel::postgres {
namespace {

using base::Context;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using testservers::PostgresServer;

constexpr const char* kPassword = "Pg-Secret-9";

Context Timeout(base::Duration d) { return Context::WithTimeout(Context(), d); }

class PostgresTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = PostgresServer::Start({.password = kPassword});
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
  }
  static void TearDownTestSuite() { server_.reset(); }

  static Config WithURL(Config c = {}) {
    c.url = server_->url();
    return c;
  }
  std::unique_ptr<DB> Open(const Config& c) {
    auto db = NewDB(Timeout(seconds(20)), c);
    EXPECT_TRUE(db.ok()) << db.error().message();
    return db.ok() ? std::move(*db) : nullptr;
  }
  // Client sessions of the test user that the server sees.
  static int64_t ServerSessions(DB& db) {
    auto row = db.Pool().QueryRow(Timeout(seconds(10)),
                                  "SELECT count(*) FROM pg_stat_activity WHERE usename = $1 AND backend_type = "
                                  "'client backend'",
                                  std::vector<Value>{server_->options().user});
    return row.ok() ? std::stoll(row->at(0).value_or("-1")) : -1;
  }

  static std::unique_ptr<PostgresServer> server_;
};
std::unique_ptr<PostgresServer> PostgresTest::server_;

TEST(NewDBTest, MalformedConnectionStringsFailBeforeConnecting) {
  const char* cases[] = {
      "postgres://orvel:Pg-Secret-9@[::1/db",
      "postgres://orvel:Pg-Secret-9@h/db?bogus=Pg-Secret-9",
      "postgres://orvel:Pg%zzSecret-9@h/db",
      "postgres://orvel:Pg-Secret-9@h:port/db",
      "host=h password='Pg-Secret-9",
      "host=h password=Pg-Secret-9 Pg-Secret-9",
      "nonsense",
  };
  for (const char* url : cases) {
    Config c;
    c.url = url;
    auto start = std::chrono::steady_clock::now();
    auto db = NewDB(Context(), c);
    ASSERT_FALSE(db.ok()) << url;
    const std::string& msg = db.error().message();
    EXPECT_EQ(msg.rfind("postgres: parse config: ", 0), 0u) << msg;
    EXPECT_EQ(msg.find("Secret"), std::string::npos) << msg;
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(500)) << url;
  }
  Config c;
  c.url = "postgres://u:pw@h:port/db";
  EXPECT_EQ(NewDB(Context(), c).error().message(), "postgres: parse config: invalid port \"xxxxx\"");
  c.url = "postgres://h:port/db";
  EXPECT_EQ(NewDB(Context(), c).error().message(), "postgres: parse config: invalid port \"port\"");
  c.url = "nonsense";
  EXPECT_EQ(NewDB(Context(), c).error().message(),
            "postgres: parse config: missing \"=\" after \"nonsense\" in connection info string");
}

// Every form in which a password used to leak, whole or in part, into the
// parser's errors: no piece of it may show.
TEST(NewDBTest, ParseErrorsShowNoPieceOfThePassword) {
  struct Case {
    const char* url;
    std::vector<const char*> pieces;  // of the password, each must not show
  } cases[] = {
      {"host=h password=50%off user=u x", {"50%off", "50%", "%off"}},
      {"host=h password=Zq7 Wk9", {"Zq7", "Wk9"}},  // libpq echoes the piece after the blank
      {"postgres://h/db?password=Zq7%zzWk9", {"Zq7", "Wk9"}},
      {"postgres://h/db?password=Zq7Wk9&bogus=1", {"Zq7", "Wk9"}},
      {"postgres://u:Zq7/Wk9@h:5432/db", {"Zq7", "Wk9"}},
      {"postgres://u:Zq7?Wk9@h:5432/db", {"Zq7", "Wk9"}},
      {"postgres://u:Zq7#Wk9@h:5432/db", {"Zq7", "Wk9"}},
      {"postgres://u:Zq7%zzWk9@h/db", {"Zq7", "Wk9"}},
  };
  for (const auto& c : cases) {
    Config config;
    config.url = c.url;
    auto db = NewDB(Context(), config);
    ASSERT_FALSE(db.ok()) << c.url;
    const std::string& msg = db.error().message();  // a parse error, or a failed ping where libpq read it
    for (const char* piece : c.pieces) EXPECT_EQ(msg.find(piece), std::string::npos) << c.url << ": " << msg;
  }
}

TEST(NewDBTest, RedactConnStringHidesEveryPassword) {
  EXPECT_EQ(RedactConnString("postgres://u:Pg-Secret@h:5432/db?sslmode=disable"),
            "postgres://u:xxxxx@h:5432/db?sslmode=disable");
  EXPECT_EQ(RedactConnString("host=h password='Pg Secret' user=u"), "host=h password='xxxxx' user=u");
  EXPECT_EQ(RedactConnString("postgres://h/db?password=Pg-Secret&user=u"), "postgres://h/db?password=xxxxx&user=u");
  EXPECT_EQ(RedactConnString("host=h user=u"), "host=h user=u");
}

TEST(NewDBTest, UnreachableServerFailsThePing) {
  auto port = testservers::FreePort();
  ASSERT_TRUE(port.ok());
  Config c;
  c.url = "postgres://orvel:Pg-Secret-9@127.0.0.1:" + std::to_string(*port) + "/postgres?connect_timeout=5";
  auto db = NewDB(Timeout(seconds(10)), c);
  ASSERT_FALSE(db.ok());
  const std::string& msg = db.error().message();
  EXPECT_EQ(msg.rfind("postgres: ping failed: connection to server at \"127.0.0.1\", port " + std::to_string(*port) +
                          " failed: Connection refused",
                      0),
            0u)
      << msg;
  EXPECT_EQ(msg.find("Secret"), std::string::npos) << msg;
}

TEST_F(PostgresTest, WrongPasswordFailsThePingWithoutShowingIt) {
  Config c;
  c.url = "postgres://" + server_->options().user + ":Wrong-Secret@127.0.0.1:" + std::to_string(server_->port()) +
          "/postgres";
  auto db = NewDB(Timeout(seconds(10)), c);
  ASSERT_FALSE(db.ok());
  const std::string& msg = db.error().message();
  EXPECT_NE(msg.find("password authentication failed for user \"orvel\""), std::string::npos) << msg;
  EXPECT_EQ(msg.rfind("postgres: ping failed: ", 0), 0u) << msg;
  EXPECT_EQ(msg.find("Secret"), std::string::npos) << msg;
}

TEST_F(PostgresTest, LimitsTakeTheDefaultsWhereOutOfRange) {
  struct Case {
    const char* name;
    Config in;
    PoolLimits want;
  } cases[] = {
      {"all zero", {}, {20, 0, minutes(30), minutes(5), seconds(60)}},
      {"negative",
       {.max_conns = -1,
        .min_conns = -1,
        .max_conn_lifetime = -seconds(1),
        .max_conn_idle_time = -seconds(1),
        .health_check_period = -seconds(1)},
       {20, 2, minutes(30), minutes(5), seconds(60)}},
      {"the agent's call",
       {.max_conns = 5, .min_conns = 1, .max_conn_lifetime = minutes(30), .max_conn_idle_time = minutes(5)},
       {5, 1, minutes(30), minutes(5), seconds(60)}},
      {"as given",
       {.max_conns = 3,
        .min_conns = 3,
        .max_conn_lifetime = minutes(1),
        .max_conn_idle_time = seconds(10),
        .health_check_period = seconds(5)},
       {3, 3, minutes(1), seconds(10), seconds(5)}},
  };
  for (const auto& c : cases) {
    auto db = Open(WithURL(c.in));
    ASSERT_TRUE(db) << c.name;
    const PoolLimits& got = db->Pool().limits();
    EXPECT_EQ(got.max_conns, c.want.max_conns) << c.name;
    EXPECT_EQ(got.min_conns, c.want.min_conns) << c.name;
    EXPECT_EQ(got.max_conn_lifetime, c.want.max_conn_lifetime) << c.name;
    EXPECT_EQ(got.max_conn_idle_time, c.want.max_conn_idle_time) << c.name;
    EXPECT_EQ(got.health_check_period, c.want.health_check_period) << c.name;
    EXPECT_GE(db->Stats().total_conns, c.want.min_conns) << c.name << ": the minimum is opened";
  }
  auto bad = NewDB(Context(), WithURL({.max_conns = 2, .min_conns = 3}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "postgres: create pool: min_conns 3 is above max_conns 2");
}

TEST_F(PostgresTest, MaximumBoundsTheOpenConnections) {
  auto db = Open(WithURL({.max_conns = 2}));
  ASSERT_TRUE(db);
  {
    auto a = db->Pool().Acquire(Timeout(seconds(10)));
    auto b = db->Pool().Acquire(Timeout(seconds(10)));
    ASSERT_TRUE(a.ok() && b.ok());
    auto start = std::chrono::steady_clock::now();
    auto c = db->Pool().Acquire(Timeout(milliseconds(100)));
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(c.error().Is(base::DeadlineExceeded())) << c.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(2));
    EXPECT_EQ(db->Stats().acquired_conns, 2);
  }
  EXPECT_EQ(ServerSessions(*db), 2) << "the query itself runs on one of the two";
  EXPECT_EQ(db->Stats().total_conns, 2);
  EXPECT_TRUE(db->Ping(Timeout(seconds(10))).ok());
}

TEST_F(PostgresTest, LifetimeAndIdleTimeCloseConnections) {
  base::ManualClock clock;
  auto db = Open(WithURL({.max_conn_lifetime = minutes(30), .max_conn_idle_time = minutes(5), .clock = &clock}));
  ASSERT_TRUE(db);
  Context ctx = Timeout(seconds(10));
  ASSERT_TRUE(db->Ping(ctx).ok());
  ASSERT_EQ(db->Stats().total_conns, 1);

  // Idle longer than the idle time: closed instead of handed out.
  clock.Advance(minutes(6));
  ASSERT_TRUE(db->Ping(ctx).ok());
  EXPECT_EQ(db->Stats().idle_destroyed, 1);
  EXPECT_EQ(db->Stats().new_conns, 2);

  // Older than the lifetime when handed back: closed.
  {
    auto lease = db->Pool().Acquire(ctx);
    ASSERT_TRUE(lease.ok());
    clock.Advance(minutes(31));
  }
  EXPECT_EQ(db->Stats().lifetime_destroyed, 1);
  EXPECT_EQ(db->Stats().total_conns, 0);
}

TEST_F(PostgresTest, StatementsBindTheirValues) {
  auto db = Open(WithURL());
  ASSERT_TRUE(db);
  Context ctx = Timeout(seconds(10));
  ConnPool& pool = db->Pool();
  ASSERT_TRUE(
      pool.Exec(ctx, "CREATE TABLE IF NOT EXISTS audit_events (id serial PRIMARY KEY, action text, payload jsonb)")
          .ok());
  const std::string hostile = "x'); DROP TABLE audit_events; --";
  auto inserted = pool.Exec(ctx, "INSERT INTO audit_events (action, payload) VALUES ($1, $2), ($3, $4)",
                            std::vector<Value>{hostile, R"({"a":1})", "second", std::nullopt});
  ASSERT_TRUE(inserted.ok()) << inserted.error().message();
  EXPECT_EQ(*inserted, 2);

  auto row = pool.QueryRow(ctx, "SELECT action, payload->>'a' FROM audit_events WHERE action = $1",
                           std::vector<Value>{hostile});
  ASSERT_TRUE(row.ok()) << row.error().message();
  EXPECT_EQ((*row)[0], hostile);
  EXPECT_EQ((*row)[1], "1");
  auto null_row = pool.QueryRow(ctx, "SELECT payload FROM audit_events WHERE action = 'second'");
  ASSERT_TRUE(null_row.ok());
  EXPECT_FALSE((*null_row)[0].has_value());

  auto none = pool.QueryRow(ctx, "SELECT 1 FROM audit_events WHERE false");
  EXPECT_TRUE(none.error().Is(ErrNoRows()));
  auto bad = pool.Exec(ctx, "SELECT * FROM no_such_table");
  EXPECT_EQ(bad.error().message(), "ERROR: relation \"no_such_table\" does not exist (SQLSTATE 42P01)");
}

TEST_F(PostgresTest, TransactionsWriteAllOrNothing) {
  auto db = Open(WithURL({.max_conns = 1}));
  ASSERT_TRUE(db);
  Context ctx = Timeout(seconds(10));
  ConnPool& pool = db->Pool();
  ASSERT_TRUE(pool.Exec(ctx, "CREATE TABLE tx_items (id int PRIMARY KEY)").ok());
  auto count = [&] {
    auto r = pool.QueryRow(ctx, "SELECT count(*) FROM tx_items");
    return r.ok() ? (*r)[0].value_or("?") : r.error().message();
  };
  auto insert = [&](Tx& tx, int id) {
    return tx.Exec(ctx, "INSERT INTO tx_items VALUES ($1)", std::vector<Value>{std::to_string(id)});
  };

  {  // committed
    auto tx = Tx::Begin(ctx, pool);
    ASSERT_TRUE(tx.ok()) << tx.error().message();
    ASSERT_TRUE(insert(**tx, 1).ok());
    ASSERT_TRUE((*tx)->Commit(ctx).ok());
    EXPECT_FALSE((*tx)->Exec(ctx, "SELECT 1").ok()) << "ended";
  }
  EXPECT_EQ(count(), "1");
  {  // dropped uncommitted
    auto tx = Tx::Begin(ctx, pool);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(insert(**tx, 2).ok());
  }
  EXPECT_EQ(count(), "1");
  {  // a failed statement: the commit refuses and nothing of it stays
    auto tx = Tx::Begin(ctx, pool);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(insert(**tx, 3).ok());
    EXPECT_FALSE(insert(**tx, 1).ok()) << "duplicate key";
    auto st = (*tx)->Commit(ctx);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "postgres: commit: the transaction has failed and was rolled back");
  }
  EXPECT_EQ(count(), "1");

  // A connection handed back inside a transaction is not reused.
  {
    auto lease = pool.Acquire(ctx);
    ASSERT_TRUE(lease.ok());
    ASSERT_TRUE((*lease)->Exec(ctx, "BEGIN").ok());
    ASSERT_TRUE((*lease)->Exec(ctx, "INSERT INTO tx_items VALUES (4)").ok());
  }
  EXPECT_EQ(count(), "1");
  EXPECT_EQ(db->Stats().total_conns, 1);
}

TEST_F(PostgresTest, ContextEndsALongStatement) {
  auto db = Open(WithURL());
  ASSERT_TRUE(db);
  auto start = std::chrono::steady_clock::now();
  auto r = db->Pool().Exec(Timeout(milliseconds(200)), "SELECT pg_sleep(20)");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::DeadlineExceeded())) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
  EXPECT_TRUE(db->Ping(Timeout(seconds(10))).ok()) << "the pool carries on with a fresh connection";
}

TEST_F(PostgresTest, ClosedDBRefusesWork) {
  auto db = Open(WithURL({.min_conns = 2}));
  ASSERT_TRUE(db);
  db->Close();
  EXPECT_EQ(db->Stats().total_conns, 0);
  auto st = db->Ping(Timeout(seconds(1)));
  EXPECT_TRUE(st.error().Is(ErrPoolClosed())) << st.error().message();
  EXPECT_EQ(st.error().message(), "postgres: ping: postgres: pool is closed");
}

TEST(ParseTimeTest, ReadsTheServersFormsAndRefusesTheRest) {
  const base::Time t = base::Time::FromCivil(2026, 12, 14, 19, 50, 1).Add(std::chrono::microseconds(123456));
  struct Case {
    const char* text;
    base::Time want;
  };
  for (const Case& c : std::vector<Case>{
           {"2026-12-14 19:50:01.123456+00", t},
           {"2026-12-15 01:20:01.123456+05:30", t},
           {"2026-12-14 15:56:33.123456-03:53:28", t},
           {"2026-12-14 19:50:01.123456", t},
           {"2026-12-14T19:50:01.123456Z", t},
           {"2026-12-14 19:50:01+00", base::Time::FromCivil(2026, 12, 14, 19, 50, 1)},
       }) {
    SCOPED_TRACE(c.text);
    auto got = ParseTime(c.text);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  for (const char* bad : {"", "infinity", "-infinity", "2026-12-14 19:50:01+00 BC", "2026-12-14 19:50:01+0",
                          "2026-12-14 19:50:01+00:", "2026-12-14 19:50:01+24", "2026-12-14 19:50:01+00:60",
                          "2026-12-14 19:50:01+00:00:00:00", "2026-12-14 19:50:01 +00", "14/12/2026 19:50:01"}) {
    EXPECT_FALSE(ParseTime(bad).ok()) << bad;
  }
}

TEST_F(PostgresTest, TimesReadBackWhateverTheSessionsZone) {
  auto db = Open(WithURL());
  ASSERT_NE(db, nullptr);
  auto lease = db->Pool().Acquire(Timeout(seconds(10)));
  ASSERT_TRUE(lease.ok()) << lease.error().message();
  const base::Time t = base::Time::FromCivil(2026, 3, 4, 12, 0, 0).Add(std::chrono::microseconds(250));
  for (const char* zone : {"UTC", "Asia/Kolkata", "America/St_Johns", "Africa/Monrovia"}) {
    SCOPED_TRACE(zone);
    ASSERT_TRUE((*lease)->Exec(Timeout(seconds(10)), std::string("SET TIME ZONE '") + zone + "'").ok());
    // A time of 1900 in Monrovia reads with an offset in seconds.
    for (const base::Time& at : {t, base::Time::FromCivil(1900, 6, 1, 0, 0, 0)}) {
      const std::vector<Value> p = {TimeParam(at)};
      auto r = (*lease)->Exec(Timeout(seconds(10)), "SELECT $1::timestamptz", p);
      ASSERT_TRUE(r.ok()) << r.error().message();
      auto got = ParseTime(r->rows.at(0).at(0).value_or(""));
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, at);
    }
  }
}

}  // namespace
}  // namespace orvel::postgres
