/*
 * Runs PGStore against a fresh schema database. SetUp seeds one tenant, one agent and one MCP
 * server so foreign keys can be met, and each test saves sessions and reads the row back with SQL.
 * The tests pin the upsert rules: the first identity and start are kept, and only the capabilities
 * member of the metadata is replaced. They also pin the skipping of sessions without keys, the
 * messages for ids that are not UUIDs as opposed to database refusals, and the replacement of
 * texts the database cannot hold.
 */
#include "internal/session/pg_store.h"

#include <gtest/gtest.h>

#include "internal/storage/postgres/test_util.h"
#include "internal/storage/postgres/values.h"

namespace orvel::session {
namespace {

using postgres::Value;

// Fixed UUIDs: the first three are the parent rows SetUp inserts, and the last is the session
// every test saves.
constexpr const char* kPgTenant = "5e550000-0000-4000-8000-000000000001";
constexpr const char* kPgAgent = "5e550000-0000-4000-8000-000000000002";
constexpr const char* kPgServer = "5e550000-0000-4000-8000-000000000003";
constexpr const char* kPgSession = "5e550000-0000-4000-8000-000000000004";

class PGStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = postgres::testing::NewSchemaDB();
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = *db;
    Exec("INSERT INTO tenants (id, name, slug) VALUES ($1, 't', 't')", {kPgTenant});
    Exec("INSERT INTO agents (id, tenant_id, name, kind) VALUES ($1, $2, 'a', 'agent')", {kPgAgent, kPgTenant});
    Exec("INSERT INTO mcp_servers (id, tenant_id, name) VALUES ($1, $2, 's')", {kPgServer, kPgTenant});
  }
  // A failed query counts as a non-fatal failure and yields an empty result, so callers still get
  // rows to compare.
  postgres::QueryResult Exec(std::string_view sql, const std::vector<Value>& params = {}) {
    auto res = postgres::testing::Query(*db_, sql, params);
    EXPECT_TRUE(res.ok()) << sql << ": " << res.error().message();
    return res.ok() ? *res : postgres::QueryResult{};
  }
  // The stored row's columns as text, in the order of the statement below.
  postgres::Row Stored() {
    // Times are rendered in UTC with microseconds, so the comparisons do not depend on the
    // server's time zone; ended_at keeps its default text form.
    auto res = Exec(
        "SELECT tenant_id::text, agent_id::text, mcp_server_id::text, external_id, protocol_version, client_name, "
        "transport, state, quarantine_reason, to_char(quarantined_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US'), "
        "to_char(started_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US'), ended_at::text, metadata::text "
        "FROM sessions WHERE id = $1",
        {kPgSession});
    // Returns an empty row when the session was never written.
    return res.rows.empty() ? postgres::Row{} : res.rows[0];
  }

  // Supplies the start time of a session saved without one, which shows up below as 2026-02-03
  // 04:05:06.789000.
  base::ManualClock clock_{base::Time::FromCivil(2026, 2, 3, 4, 5, 6, 789000000)};
  std::shared_ptr<postgres::DB> db_;
};

TEST_F(PGStoreTest, InsertsThenUpdatesKeepingTheFirstIdentityAndStart) {
  PGStore store(db_->Pool(), clock_);
  mcp::Session s;
  s.id = kPgSession;
  s.tenant_id = kPgTenant;
  s.agent_id = kPgAgent;
  s.client_info = {"cli", "1.0"};
  s.state = mcp::SessionState::kReady;
  ASSERT_TRUE(store.Save(base::Context(), s).ok());
  // The first save fills the defaults: no server (NULL), an external id equal to the session id,
  // the default protocol version and transport, and metadata with empty capabilities.
  EXPECT_EQ(Stored(),
            (postgres::Row{kPgTenant, kPgAgent, Value(), kPgSession, "2025-11-25", "cli", "http", "ready", Value(),
                           Value(), "2026-02-03 04:05:06.789000", Value(), R"({"server_capabilities": {}})"}));

  // A second save: the quarantine and the server land, the row's tenant,
  // agent, external identifier and start time stay; metadata members other
  // than the capabilities are kept.
  Exec("UPDATE sessions SET metadata = '{\"note\": 1}' WHERE id = $1", {kPgSession});
  // These two changes must not reach the row, because the conflict branch never updates
  // external_id or started_at.
  s.external_id = "ext-2";
  s.server_id = kPgServer;
  s.started_at = base::Time::FromCivil(2030, 1, 1, 0, 0, 0);
  s.state = mcp::SessionState::kQuarantined;
  s.quarantine_reason = "exfiltration";
  s.quarantined_at = base::Time::FromCivil(2026, 2, 3, 5, 0, 0, 500000000);
  ASSERT_TRUE(store.Save(base::Context(), s).ok());
  EXPECT_EQ(Stored(),
            (postgres::Row{kPgTenant, kPgAgent, kPgServer, kPgSession, "2025-11-25", "cli", "http", "quarantined",
                           "exfiltration", "2026-02-03 05:00:00.500000", "2026-02-03 04:05:06.789000", Value(),
                           R"({"note": 1, "server_capabilities": {}})"}));
}

TEST_F(PGStoreTest, SkipsIncompleteSessionsAndReportsRefusedOnes) {
  PGStore store(db_->Pool(), clock_);
  // Each key is blanked in turn; every save reports success yet writes nothing, as the zero count
  // after the loop checks.
  for (auto blank : {&mcp::Session::id, &mcp::Session::tenant_id, &mcp::Session::agent_id}) {
    mcp::Session s{.id = kPgSession, .tenant_id = kPgTenant, .agent_id = kPgAgent};
    s.*blank = "";
    EXPECT_TRUE(store.Save(base::Context(), s).ok());
  }
  EXPECT_EQ(Exec("SELECT count(*) FROM sessions").rows.at(0).at(0), "0");

  // An identifier the uuid columns cannot hold is named, as the caller's
  // input at fault.
  struct NotUUID {
    mcp::Session session;
    std::string want;
  };
  // Each case breaks one id. The expected message prints the value quoted, and in the agent case
  // the 0xFF byte appears as an escape.
  const std::vector<NotUUID> not_uuid = {
      {{.id = "s-1", .tenant_id = kPgTenant, .agent_id = kPgAgent},
       R"(session store: save: session_id "s-1" is not a UUID)"},
      {{.id = kPgSession, .tenant_id = "default", .agent_id = kPgAgent},
       R"(session store: save: tenant_id "default" is not a UUID)"},
      {{.id = kPgSession, .tenant_id = kPgTenant, .agent_id = "desktop\xff"},
       R"(session store: save: agent_id "desktop\xff" is not a UUID)"},
      {{.id = kPgSession, .tenant_id = kPgTenant, .agent_id = kPgAgent, .server_id = "srv"},
       R"(session store: save: server_id "srv" is not a UUID)"},
  };
  for (const NotUUID& c : not_uuid) {
    auto st = store.Save(base::Context(), c.session);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_TRUE(st.error().Is(postgres::ErrNotUUID()));
  }
  EXPECT_EQ(Exec("SELECT count(*) FROM sessions").rows.at(0).at(0), "0");

  // The agent id is a well-formed UUID with no agents row (it is the server's id). The insert
  // itself therefore fails with a foreign-key violation, which must not be reported as ErrNotUUID.
  mcp::Session unknown_agent{.id = kPgSession, .tenant_id = kPgTenant, .agent_id = kPgServer};
  auto st = store.Save(base::Context(), unknown_agent);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("(SQLSTATE 23503)"), std::string::npos) << st.error().message();
  EXPECT_FALSE(st.error().Is(postgres::ErrNotUUID()));
}

// Texts holding a NUL or a byte that is not UTF-8, and capabilities holding
// U+0000, are kept rather than refused; the metadata stays an object a
// later save updates.
TEST_F(PGStoreTest, KeepsTextsTheDatabaseCouldNotHoldAsTheyCame) {
  PGStore store(db_->Pool(), clock_);
  mcp::Session s{.id = kPgSession, .tenant_id = kPgTenant, .agent_id = kPgAgent};
  ASSERT_TRUE(store.Save(base::Context(), s).ok());
  // The client name has a NUL inside it and the version has a lone 0xE9 byte; the expectation
  // shows both coming back as U+FFFD.
  s.client_info = {std::string("cli\0x", 5), "caf\xE9"};
  s.negotiated_capabilities.experimental = {{"note", std::string("a\0b", 3)}};
  auto st = store.Save(base::Context(), s);
  ASSERT_TRUE(st.ok()) << st.error().message();
  // The capabilities holding U+0000 are kept as a jsonb string that holds the JSON text, not as an
  // object.
  EXPECT_EQ(
      Exec("SELECT client_name, client_version, jsonb_typeof(metadata -> 'server_capabilities'), "
           "metadata #>> '{server_capabilities}' FROM sessions")
          .rows.at(0),
      (postgres::Row{"cli\xEF\xBF\xBDx", "caf\xEF\xBF\xBD", "string", R"({"experimental":{"note":"a\u0000b"}})"}));
  // Because the metadata itself is still an object, the next save replaces that string member with
  // a real object.
  s.negotiated_capabilities.experimental = {{"note", "plain"}};
  ASSERT_TRUE(store.Save(base::Context(), s).ok());
  EXPECT_EQ(Exec("SELECT metadata::text FROM sessions").rows.at(0).at(0),
            R"({"server_capabilities": {"experimental": {"note": "plain"}}})");
}

}  // namespace
}  // namespace orvel::session
