// The probes with a server database: its ping decides their status.
#include <gtest/gtest.h>

#include "internal/controlplane/pg_rest_test_util.h"

namespace orvel::controlplane::testing {
namespace {

TEST_F(PGRestTest, ProbesAnswerFromTheDatabasePing) {
  Start();
  auto health = Call("GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"component\":\"control-plane\",\"database\":\"healthy\",\"status\":\"ok\"}\n");
  EXPECT_EQ(health.Get("Access-Control-Allow-Origin"), "*");
  auto ready = Call("GET", "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "{\"status\":\"ready\"}\n");

  // The database refuses new connections and drops the open ones, from a
  // connection of another database.
  const std::string name = pg_db_.Text("SELECT current_database()");
  auto url = postgres::testing::ServerURL("postgres");
  ASSERT_TRUE(url.ok());
  auto admin = postgres::NewDB(base::Context(), {.url = *url, .min_conns = 0});
  ASSERT_TRUE(admin.ok()) << admin.error().message();
  ASSERT_TRUE((*admin)->Pool().Exec(base::Context(), "ALTER DATABASE " + name + " ALLOW_CONNECTIONS false").ok());
  ASSERT_TRUE((*admin)
                  ->Pool()
                  .Exec(base::Context(), "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1",
                        std::vector<postgres::Value>{name})
                  .ok());

  health = Call("GET", "/healthz");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "{\"component\":\"control-plane\",\"database\":\"unhealthy\",\"status\":\"ok\"}\n");
  ready = Call("GET", "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "{\"reason\":\"database unreachable\",\"status\":\"not ready\"}\n");
}

}  // namespace
}  // namespace orvel::controlplane::testing
