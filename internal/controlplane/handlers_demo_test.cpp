/*
 * Tests the demo routes and the development login through the REST server. The fixture builds a
 * scenario runner over the test database, with a manual clock and a fake sleeper that holds each
 * run at its first pause, so a started run stays running until it is stopped. The tests cover
 * several cases: the surface closed without a runner or with demo mode off, the setting toggling
 * it, and the start, stop and reset answers with their effect on the demo tenant's rows. They also
 * cover runner failures, a cross-origin start, and the login's checks, token and audit rows.
 */
#include <gtest/gtest.h>

#include "internal/controlplane/handlers_cases_test_util.h"
#include "internal/controlplane/handlers_test_util.h"
#include "internal/demo/test_util.h"

namespace orvel::controlplane {
namespace {

using testing::kDemoTenant;

using testing::ErrorBody;

// Each route as {method, path}; every one must answer 404 while the surface is closed.
const std::vector<std::string> kDemoRoutes[] = {
    {"GET", "/api/v1/demo/scenarios"},
    {"POST", "/api/v1/demo/scenarios/good/start"},
    {"POST", "/api/v1/demo/scenarios/good/stop"},
    {"POST", "/api/v1/demo/reset"},
};

class DemoTest : public testing::RestTest {
 protected:
  // Serves with a runner whose scripts take no real time; the first pause
  // of every run is held until the run is stopped.
  void StartWithRunner(bool demo_on) {
    sleeper_.HoldAt(0);
    // The runner writes through the test database's pool, so its rows are visible to Count and
    // Column.
    runner_ = demo::NewRunner(&db_->Pool(), {.clock = &runner_clock_, .sleeper = &sleeper_});
    Start();
    // Set after Start so they apply to the server that Start just created.
    cp_->SetDemoRunner(runner_);
    cp_->SetDemoEnabled(demo_on);
  }

  // The record holds the runner, whose runs use the sleeper: both go first.
  void TearDown() override {
    http_.reset();
    cp_.reset();
    runner_.reset();
  }

  // Returns the first row of the first column as text, or an empty string when the query gives no
  // rows; counts are compared as strings such as "0".
  template <typename... Args>
  std::string Count(std::string_view sql, const Args&... args) {
    auto column = Column(sql, args...);
    return column.empty() ? "" : column[0];
  }

  // Whatever its method, each demo route gives the same 404 error text while no runner is set or
  // demo mode is off.
  void ExpectSurfaceClosed() {
    for (const auto& route : kDemoRoutes) {
      auto res = Call(route[0], route[1]);
      EXPECT_EQ(res.status, 404) << route[1];
      EXPECT_EQ(res.body, ErrorBody("demo surface not enabled")) << route[1];
    }
  }

  // Runs start at this fixed instant; the listing's started_at must parse back to it.
  base::ManualClock runner_clock_{base::Time::FromCivil(2026, 6, 2, 9, 0, 0)};
  demo::testing::FakeSleeper sleeper_{&runner_clock_};
  std::shared_ptr<demo::Runner> runner_;
};

// Demo mode on without a runner closes the surface, and so does a runner with demo mode off. The
// scenario stays idle, so the refused calls never reached the runner.
TEST_F(DemoTest, ClosedWithoutRunnerOrWithDemoModeOff) {
  Start();
  cp_->SetDemoEnabled(true);
  ExpectSurfaceClosed();
  StartWithRunner(false);
  ExpectSurfaceClosed();
  EXPECT_EQ(demo::testing::StateOf(*runner_, "good"), "idle");
}

TEST_F(DemoTest, TheSettingOpensAndClosesTheSurface) {
  StartWithRunner(false);
  ExpectSurfaceClosed();
  // The settings route turns demo mode on; the demo routes read the flag again on each request.
  ASSERT_EQ(Call("POST", "/api/v1/settings/demo-mode", R"({"enabled":true})").status, 200);

  auto list = Call("GET", "/api/v1/demo/scenarios");
  ASSERT_EQ(list.status, 200);
  base::Json body = Body(list);
  EXPECT_EQ(body["demo_tenant"], kDemoTenant);
  std::vector<std::string> ids;
  for (const auto& s : body["scenarios"]) ids.push_back(s["id"].get<std::string>());
  // Scenarios come in catalog order, each with its runner status merged in.
  EXPECT_EQ(ids, (std::vector<std::string>{"good", "injected", "shadow", "faked", "approved"}));
  // An idle scenario has no elapsed time and the zero start time, which is written in UTC.
  EXPECT_EQ(body["scenarios"][0],
            (base::Json{{"id", "good"},
                        {"title", "Works perfectly"},
                        {"subtitle", "GOOD"},
                        {"body", "The agent does its job, every day. Nobody talks about it. (Most of the time.)"},
                        {"duration_ms", 45000},
                        {"lands_on", "/traffic"},
                        {"state", "idle"},
                        {"started_at", "0001-01-01T00:00:00Z"},
                        {"elapsed_ms", 0}}));

  // Switching off while a scenario runs closes the routes; the run goes on.
  ASSERT_EQ(Call("POST", "/api/v1/demo/scenarios/injected/start").status, 200);
  // Waits until the run sits at its held pause, so it is surely running when demo mode goes off.
  ASSERT_TRUE(sleeper_.WaitHeld());
  // A body without "enabled" turns demo mode off, as the closed surface after it shows.
  ASSERT_EQ(Call("POST", "/api/v1/settings/demo-mode", "{}").status, 200);
  ExpectSurfaceClosed();
  EXPECT_EQ(demo::testing::StateOf(*runner_, "injected"), "running");
  // Before reaching its pause, the run has already written session rows for the demo tenant.
  EXPECT_GT(std::stoi(Count("SELECT COUNT(*) FROM sessions WHERE tenant_id = ?", kDemoTenant)), 0);
}

TEST_F(DemoTest, AScenarioStartedStoppedAndReset) {
  StartWithRunner(true);
  auto unknown = Call("POST", "/api/v1/demo/scenarios/nope/start");
  EXPECT_EQ(unknown.status, 400);
  // The runner's error text is passed through as a 400.
  EXPECT_EQ(unknown.body, ErrorBody("demo: unknown scenario \"nope\""));

  const std::string started =
      "{\"demo_tenant\":\"11111111-1111-1111-1111-111111111111\",\"duration_ms\":60000,\"id\":\"approved\","
      "\"lands_on\":\"/approvals\",\"title\":\"Asks for permission\"}\n";
  auto start = Call("POST", "/api/v1/demo/scenarios/approved/start");
  EXPECT_EQ(start.status, 200);
  EXPECT_EQ(start.body, started);
  ASSERT_TRUE(sleeper_.WaitHeld());
  // A second start answers the same and starts nothing.
  EXPECT_EQ(Call("POST", "/api/v1/demo/scenarios/approved/start").body, started);
  EXPECT_EQ(sleeper_.count(), 1u);

  // Index 4 is approved, the fifth entry of the catalog.
  base::Json running = Body(Call("GET", "/api/v1/demo/scenarios"))["scenarios"][4];
  EXPECT_EQ(running["state"], "running");
  EXPECT_NE(running["started_at"], "0001-01-01T00:00:00Z");
  // started_at is written in the host's local zone with its offset; parsed back, it is the runner
  // clock's start instant.
  auto started_at = base::Time::Parse(running["started_at"].get<std::string>());
  ASSERT_TRUE(started_at.ok());
  EXPECT_EQ(*started_at, base::Time::FromCivil(2026, 6, 2, 9, 0, 0));

  // Stopping an idle or unknown scenario is not an error: it answers 200 with stopped false.
  EXPECT_EQ(Call("POST", "/api/v1/demo/scenarios/good/stop").body, "{\"id\":\"good\",\"stopped\":false}\n");
  EXPECT_EQ(Call("POST", "/api/v1/demo/scenarios/nope/stop").body, "{\"id\":\"nope\",\"stopped\":false}\n");
  EXPECT_EQ(Call("POST", "/api/v1/demo/scenarios/approved/stop").body, "{\"id\":\"approved\",\"stopped\":true}\n");
  ASSERT_TRUE(demo::testing::WaitForState(*runner_, "approved", "stopped"));
  // Stopping ends the run but keeps the rows it wrote; only a reset removes them.
  EXPECT_GT(std::stoi(Count("SELECT COUNT(*) FROM sessions WHERE tenant_id = ?", kDemoTenant)), 0);

  auto reset = Call("POST", "/api/v1/demo/reset");
  EXPECT_EQ(reset.status, 200);
  EXPECT_EQ(reset.body, "{\"reset\":true}\n");
  const base::Json after = Body(Call("GET", "/api/v1/demo/scenarios"));
  ASSERT_EQ(after["scenarios"].size(), 5u);
  // After a reset each scenario is idle again with the zero start time, and no demo table holds
  // rows of the demo tenant.
  for (const auto& s : after["scenarios"]) {
    EXPECT_EQ(s["state"], "idle");
    EXPECT_EQ(s["elapsed_ms"], 0);
    EXPECT_EQ(s["started_at"], "0001-01-01T00:00:00Z");
  }
  for (std::string_view table : demo::testing::DemoTables()) {
    EXPECT_EQ(Count("SELECT COUNT(*) FROM " + std::string(table) + " WHERE tenant_id = ?", kDemoTenant), "0") << table;
  }
}

TEST_F(DemoTest, FailuresOfTheRunner) {
  // A runner without a database cannot start anything.
  runner_ = demo::NewRunner(nullptr);
  Start();
  cp_->SetDemoRunner(runner_);
  cp_->SetDemoEnabled(true);
  auto start = Call("POST", "/api/v1/demo/scenarios/good/start");
  EXPECT_EQ(start.status, 400);
  EXPECT_EQ(start.body, ErrorBody("demo: runner has no SQLite pool"));

  StartWithRunner(true);
  // A step of the wipe fails (the look before it passes).
  Exec("INSERT INTO audit_events (id, tenant_id, action) VALUES ('au', ?, 'x')", kDemoTenant);
  Exec("CREATE TRIGGER keep_audit BEFORE DELETE ON audit_events BEGIN SELECT RAISE(ABORT, 'audit rows are kept'); END");
  auto reset = Call("POST", "/api/v1/demo/reset");
  EXPECT_EQ(reset.status, 500);
  // rfind from position 0 checks that the body starts with the runner's prefix; the rest is
  // SQLite's message.
  EXPECT_EQ(reset.body.rfind("{\"error\":\"demo: wipe audit_events: ", 0), 0u) << reset.body;
}

TEST_F(DemoTest, AnAllowedOriginStartsAcrossOrigins) {
  StartWithRunner(true);
  const std::string origin(kDemoOrigin);
  // An Origin header naming the allowed demo origin gets that origin echoed back, with credentials
  // allowed.
  auto res = Call("POST", "/api/v1/demo/scenarios/good/start", "", {{"Origin", origin}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Get("Access-Control-Allow-Origin"), origin);
  EXPECT_EQ(res.Get("Access-Control-Allow-Credentials"), "true");
}

TEST_F(DemoTest, DevLogin) {
  // A tenant claim makes each successful login write an audit row.
  Start({.claimed_tenant = testing::kTenant});
  // The token is the email, a dot, then the test clock's Unix seconds; the clock does not move, so
  // every success gives this same token.
  const std::string token = R"({"token":"placeholder-token.a@b.example.1772625600"})";
  // A body that is not an object, or an email or password of the wrong type, is "invalid JSON
  // body"; a missing or empty email is "email is required". The last case shows the capitalised
  // "Email" key is read as the email.
  testing::ExpectAnswers(
      [this](auto&&... a) { return Call(a...); },
      {
          {"POST", "/api/v1/auth/login", "", 400, "invalid JSON body"},
          {"POST", "/api/v1/auth/login", "email=a@b.example", 400, "invalid JSON body"},
          {"POST", "/api/v1/auth/login", R"({"email":5})", 400, "invalid JSON body"},
          {"POST", "/api/v1/auth/login", R"({"email":"a@b.example","password":false})", 400, "invalid JSON body"},
          {"POST", "/api/v1/auth/login", "{}", 400, "email is required"},
          {"POST", "/api/v1/auth/login", R"({"email":"","password":"x"})", 400, "email is required"},
          {"POST", "/api/v1/auth/login", R"({"email":"a@b.example","password":"anything"})", 200, token},
          // Two logins in one second give one token.
          {"POST", "/api/v1/auth/login", R"({"Email":"a@b.example"})", 200, token},
      });
  // With a tenant claim each login is audited; the password never is.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'auth.dev_login' AND resource_kind = 'user' "
                  "AND payload = '{\"email\":\"a@b.example\"}'"),
            "2");
  // The password never reaches an audit payload.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE payload LIKE '%anything%'"), "0");

  // The local identity has no tenant: no audit row.
  Start();
  // Without a tenant claim the login still succeeds, but no audit row is written.
  EXPECT_EQ(Call("POST", "/api/v1/auth/login", R"({"email":"c@d.example"})").status, 200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE payload LIKE '%c@d.example%'"), "0");

  Start({.production = true});
  auto prod = Call("POST", "/api/v1/auth/login", R"({"email":"a@b.example"})");
  // In production the route answers 404 before the body is read.
  EXPECT_EQ(prod.status, 404);
  EXPECT_EQ(prod.body, ErrorBody("not found"));
}

}  // namespace
}  // namespace orvel::controlplane
