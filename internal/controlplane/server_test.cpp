/*
 * Tests the control plane's HTTP handling through a real loopback server and client.
 * ServerTest::Start builds a Server with a manual clock, a capturing log sink and an access-log
 * collector. It wraps the handler in FrontDoor so each request carries the local identity with the
 * chosen roles. Calling Start again replaces cp_ and http_, so one test can restart with another
 * config, other roles or a recorder. Rate-limit budgets only refill when a test advances clock_,
 * so counts of remaining requests are exact within a test.
 */
#include "internal/controlplane/server.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/auth/claims.h"
#include "internal/events/sqlite_recorder.h"
#include "internal/httpclient/client.h"
#include "internal/httpserver/test_util.h"
#include "internal/storage/sqlite/test_util.h"
#include "internal/transport/test_util.h"

namespace orvel::controlplane {
namespace {

using namespace std::chrono_literals;

// The daemon's front door: every request gets the local identity (with
// `roles`) before the control plane sees it.
httpserver::Handler FrontDoor(const httpserver::Handler& cp, std::vector<std::string> roles = {"admin"}) {
  // cp is captured by reference, so the handler it names must outlive the returned one; roles are
  // copied into the closure.
  return [&cp, roles](httpserver::Request& req, httpserver::Response& res) {
    auth::WithLocalSubject(req, "local", "", roles);
    cp(req, res);
  };
}

class ServerTest : public ::testing::Test {
 protected:
  void Start(config::ControlPlaneConfig cfg = Config(), std::vector<std::string> roles = {"admin"},
             httpserver::Options http = {}, std::shared_ptr<events::Recorder> recorder = nullptr) {
    ServerOptions opts;
    opts.logger = base::Logger(log_);
    opts.clock = &clock_;
    opts.env = base::MapEnv({});
    // Access-log lines are written from the server's threads, so mu_ guards access_ against the
    // test reading it.
    opts.access_log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      access_.emplace_back(line);
    };
    cp_ = New(std::move(cfg), nullptr, nullptr, nullptr, nullptr, nullptr, std::move(recorder), nullptr, opts);
    http_ = std::make_unique<httpserver::testing::TestServer>(FrontDoor(cp_->Handler(), std::move(roles)), http);
  }
  static config::ControlPlaneConfig Config() {
    config::ControlPlaneConfig cfg;
    cfg.http_listen_addr = "127.0.0.1:0";
    cfg.auth.allowed_origins = DesktopAllowedOrigins();
    return cfg;
  }

  httpclient::Response Call(const std::string& method, const std::string& path,
                            std::vector<httpclient::Header> headers = {}, std::string body = "") {
    auto res = client_.Do({method, http_->url(path), std::move(headers), std::move(body)});
    EXPECT_TRUE(res.ok()) << res.error().message();
    // On a transport error the expectation fails and an empty response is returned, so the
    // caller's own assertions fail too.
    return res.ok() ? *res : httpclient::Response{};
  }

  std::shared_ptr<base::CapturingSink> log_ = std::make_shared<base::CapturingSink>();
  // The rate window only moves when a test calls Advance; a 60s advance starts a fresh minute.
  base::ManualClock clock_{base::Time::FromCivil(2026, 1, 2, 3, 4, 0)};
  std::mutex mu_;
  std::vector<std::string> access_;
  // Redirects are not followed, so the 301 of /ui and its Location header can be asserted.
  httpclient::Client client_{{.follow_redirects = false}};
  std::unique_ptr<Server> cp_;
  std::unique_ptr<httpserver::testing::TestServer> http_;
};

TEST_F(ServerTest, ProbesAndTheDashboardPage) {
  Start();
  // A foreign Origin on the probe still gets 200 and a wildcard CORS header: the probe is not
  // behind the origin check.
  auto health = Call("GET", "/healthz", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"component\":\"control-plane\",\"status\":\"ok\"}\n");
  EXPECT_EQ(health.Get("Content-Type"), "application/json");
  EXPECT_EQ(health.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(health.Get("Vary"), "Origin");
  EXPECT_EQ(Call("GET", "/readyz").body, "{\"status\":\"ready\"}\n");

  auto redirect = Call("GET", "/ui");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Get("Location"), "/ui/");
  auto page = Call("GET", "/ui/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  EXPECT_EQ(Call("GET", "/ui/index.html").body, page.body);
  auto missing = Call("GET", "/ui/missing.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");

  // Every request left one access-log line carrying its identifier.
  std::lock_guard lock(mu_);
  // Six requests above: /healthz, /readyz, /ui, /ui/, /ui/index.html and /ui/missing.js. The
  // identifier's counter starts at 000001.
  ASSERT_EQ(access_.size(), 6u);
  EXPECT_TRUE(RE2::FullMatch(
      access_[0],
      R"(\[[A-Za-z0-9]{10}-000001\] "GET http://127\.0\.0\.1:\d+/healthz HTTP/1\.1" from 127\.0\.0\.1:\d+ - 200 \d+B in .+)"))
      << access_[0];
}

TEST_F(ServerTest, TheTopLevelRoutesPassNoGroupGuard) {
  Start();
  // 300 requests exceed the 240 a minute, yet none is refused or carries a rate-limit header.
  for (int i = 0; i < 300; ++i) {
    auto reset = Call("POST", "/api/v1/demo/reset");  // no CSRF header, beyond the rate
    ASSERT_EQ(reset.status, 404) << reset.body;       // demo mode is off
    ASSERT_TRUE(reset.Get("X-RateLimit-Remaining").empty());
  }
  auto bulk = Call("POST", "/api/v1/agents/bulk", {{"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(bulk.status, 403);
  EXPECT_EQ(bulk.body, "{\"error\":\"missing X-CSRF-Token header\"}\n");
  // The group's chain runs before the 405 of a top-level path.
  auto reg = Call("GET", "/api/v1/agents/register");
  EXPECT_EQ(reg.status, 405);
  // 238, not 239: the bulk POST above was counted too, since the rate limit runs before the CSRF
  // check refused it.
  EXPECT_EQ(reg.Get("X-RateLimit-Remaining"), "238");
  // The CSRF cookie is set here, so the chain ran its cookie step before the 405.
  EXPECT_FALSE(reg.Get("Set-Cookie").empty());
  // OPTIONS is answered anywhere, before any guard.
  for (std::string path : {"/api/v1/agents/bulk", "/nothing", "/api/v1/tenant/data"}) {
    // Each preflight gets 204 with the origin echoed, even for a path with no route.
    auto pre = Call("OPTIONS", path, {{"Origin", "http://localhost:5173"}});
    EXPECT_EQ(pre.status, 204) << path;
    EXPECT_EQ(pre.Get("Access-Control-Allow-Origin"), "http://localhost:5173");
    EXPECT_TRUE(pre.Get("Set-Cookie").empty());
  }
}

TEST_F(ServerTest, The241stGroupRequestOfAMinuteIsRefusedEvenWithoutARoute) {
  Start();
  // Requests with no route still spend the budget: 240 answers of 404 use it up.
  for (int i = 1; i <= 240; ++i) {
    auto res = Call("GET", "/api/v1/no/such/route");
    ASSERT_EQ(res.status, 404);
  }
  auto refused = Call("GET", "/api/v1/no/such/route");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused.Get("X-Content-Type-Options"), "nosniff");
  // Retry-After matches the 60-second window of the limiter.
  EXPECT_EQ(refused.Get("Retry-After"), "60");
  EXPECT_EQ(refused.body, "{\"error\":\"rate limit exceeded\"}\n");
  EXPECT_TRUE(refused.Get("Set-Cookie").empty());  // refused before the CSRF step
  // No quota headers for the local identity's empty tenant.
  EXPECT_TRUE(refused.Get("X-Quota-Daily-Limit").empty());

  // A later limiter replaces the record's but not the chain's.
  auto other = ratelimit::NewInMemoryLimiter({1000, 60s}, &clock_);
  // A null limiter is ignored: the record keeps its current one.
  cp_->SetLimiter(nullptr);
  EXPECT_NE(cp_->limiter(), nullptr);
  cp_->SetLimiter(other);
  EXPECT_EQ(cp_->limiter(), other);
  // Still refused, because the chain holds the first limiter; the new one has no buckets, so it
  // saw no request.
  EXPECT_EQ(Call("GET", "/api/v1/no/such/route").status, 429);
  EXPECT_EQ(other->buckets(), 0u);

  // A full window later the first limiter's bucket is empty again.
  clock_.Advance(60s);
  EXPECT_EQ(Call("GET", "/api/v1/no/such/route").status, 404);
}

// A foreign page's requests (and those for a foreign Host) are refused
// before the rate limit counts them, and the console's own requests draw on
// a budget apart from the other requests of the same (loopback) client.
TEST_F(ServerTest, ForeignPagesAreNotCountedAndTheConsoleHasABudgetOfItsOwn) {
  Start();
  const std::string own = "http://" + http_->addr();
  // What the console sends from its page: the browser's own header, the
  // CSRF cookie and its echo.
  const std::vector<httpclient::Header> console{
      {"Sec-Fetch-Site", "same-origin"}, {"Cookie", "orvel_csrf=t0k"}, {"X-CSRF-Token", "t0k"}};
  // Each set is foreign by a disallowed Origin, a cross-site or same-site fetch, or a same-origin
  // claim contradicted by a foreign Origin.
  const std::vector<std::vector<httpclient::Header>> foreign = {
      {{"Origin", "https://evil.example"}},
      {{"Origin", "null"}},
      {{"Origin", "http://127.0.0.1:1"}},
      {{"Sec-Fetch-Site", "cross-site"}},
      // A page on another port of this host: its image requests carry the
      // console's cookie too.
      {{"Sec-Fetch-Site", "same-site"}, {"Cookie", "orvel_csrf=t0k"}},
      {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "https://evil.example"}},
  };
  for (const auto& headers : foreign) {
    SCOPED_TRACE(headers[0].name + ": " + headers[0].value);
    // Six sets of 50 here and 50 foreign-Host requests below make the 350 of the message at the
    // end.
    for (int i = 0; i < 50; ++i) {
      auto res = Call("GET", "/api/v1/calls", headers);
      ASSERT_EQ(res.status, 403);
      ASSERT_EQ(res.body, "{\"error\":\"origin not allowed\"}\n");
      ASSERT_TRUE(res.Get("X-RateLimit-Remaining").empty());
      ASSERT_TRUE(res.Get("Set-Cookie").empty());
    }
  }
  for (int i = 0; i < 50; ++i) {
    auto res = Call("GET", "/api/v1/calls", {{"Host", "rebound.example:3000"}});
    ASSERT_EQ(res.status, 403);
    ASSERT_EQ(res.body, "{\"error\":\"host not allowed\"}\n");
  }
  EXPECT_EQ(Call("GET", "/api/v1/calls").Get("X-RateLimit-Remaining"), "239") << "none of the 350 was counted";

  // A program at full speed uses up its budget ...
  for (int i = 0; i < 239; ++i) ASSERT_EQ(Call("GET", "/api/v1/calls").status, 200);
  EXPECT_EQ(Call("GET", "/api/v1/calls").status, 429);
  // ... and writing the browser's header gets it no other: without the
  // console's cookie it is the program's request still.
  EXPECT_EQ(Call("GET", "/api/v1/calls", {{"Sec-Fetch-Site", "same-origin"}}).status, 429);
  // An empty cookie value counts as no cookie.
  EXPECT_EQ(Call("GET", "/api/v1/calls", {{"Sec-Fetch-Site", "same-origin"}, {"Cookie", "orvel_csrf="}}).status, 429);
  // The console's requests pass on a budget of their own, which is as
  // bounded.
  for (int i = 1; i <= 240; ++i) {
    // The console's own budget counts down from 239 to 0, apart from the spent one above.
    auto res = Call("GET", "/api/v1/calls", console);
    ASSERT_EQ(res.status, 200) << i;
    ASSERT_EQ(res.Get("X-RateLimit-Remaining"), std::to_string(240 - i));
  }
  EXPECT_EQ(Call("GET", "/api/v1/calls", console).status, 429);
  // The cookie's value is no key: a fresh one per request shares the budget.
  EXPECT_EQ(Call("GET", "/api/v1/calls", {{"Sec-Fetch-Site", "same-origin"}, {"Cookie", "orvel_csrf=other"}}).status,
            429);
  // An allowed origin's page (the development server, another port of
  // this host) passes the origin check and counts as the client's.
  EXPECT_EQ(Call("GET", "/api/v1/calls", {{"Origin", "http://localhost:5173"}, {"Sec-Fetch-Site", "same-site"}}).status,
            429);

  // The console's writes carry its own Origin.
  clock_.Advance(60s);
  // The body "{" is malformed; only the rate-limit header matters here. After the fresh minute,
  // the write draws 1 from the console's budget (239), the console's next read leaves 238, and a
  // plain request starts its own budget at 239.
  auto write = Call(
      "POST", "/api/v1/incidents",
      {{"Sec-Fetch-Site", "same-origin"}, {"Origin", own}, {"Cookie", "orvel_csrf=t0k"}, {"X-CSRF-Token", "t0k"}}, "{");
  EXPECT_EQ(write.Get("X-RateLimit-Remaining"), "239");
  EXPECT_EQ(Call("GET", "/api/v1/calls", console).Get("X-RateLimit-Remaining"), "238");
  EXPECT_EQ(Call("GET", "/api/v1/calls").Get("X-RateLimit-Remaining"), "239");
}

TEST_F(ServerTest, TenantDataDeletionNeedsTheAdminRole) {
  const std::vector<httpclient::Header> csrf{{"Cookie", "orvel_csrf=t0k"}, {"X-CSRF-Token", "t0k"}};
  // A viewer identity: the delete route's roles exclude it.
  Start(Config(), {"viewer"});
  auto viewer = Call("DELETE", "/api/v1/tenant/data", csrf);
  EXPECT_EQ(viewer.status, 403);
  EXPECT_EQ(viewer.body, "{\"error\":\"insufficient permissions\"}\n");
  EXPECT_EQ(Call("GET", "/api/v1/calls").status, 200);  // the empty allowed-roles list admits the viewer elsewhere
  Start(Config(), {"admin"});
  // The admin passes the role check, and the handler then asks for a tenant, which the local
  // identity lacks.
  EXPECT_EQ(Call("DELETE", "/api/v1/tenant/data", csrf).body, "{\"error\":\"tenant_id required\"}\n");
}

TEST_F(ServerTest, RebindingCrossSitePostsAndOversizedBodiesAreRefused) {
  httpserver::Options http;
  // A 1024-byte body limit, so the 2048-byte body at the end draws 413.
  http.max_body_bytes = 1024;
  Start(Config(), {"admin"}, http);

  auto rebound = Call("GET", "/healthz", {{"Host", "evil.example"}});
  EXPECT_EQ(rebound.status, 403);
  EXPECT_EQ(rebound.body, "{\"error\":\"host not allowed\"}\n");
  EXPECT_EQ(Call("GET", "/api/v1/calls", {{"Host", "evil.example:3000"}}).status, 403);
  // A localhost Host passes even with a port other than the server's, while evil.example with the
  // same port was refused.
  EXPECT_EQ(Call("GET", "/healthz", {{"Host", "localhost:3000"}}).status, 200);

  const std::vector<httpclient::Header> form{{"Origin", "https://evil.example"},
                                             {"Content-Type", "application/x-www-form-urlencoded"}};
  for (std::string path : {"/api/v1/settings/telemetry", "/api/v1/settings/demo-mode", "/api/v1/demo/reset",
                           "/api/v1/demo/scenarios/s1/start", "/api/v1/auth/login", "/api/v1/agents/register"}) {
    // A form post with a foreign Origin is refused on every path, including top-level ones such as
    // login and register.
    auto cross = Call("POST", path, form, "enabled=true");
    EXPECT_EQ(cross.status, 403) << path;
    EXPECT_EQ(cross.body, "{\"error\":\"origin not allowed\"}\n");
  }
  const std::string own = "http://" + http_->addr();
  // The server's own Origin passes; New was given no settings store, hence 503.
  EXPECT_EQ(Call("POST", "/api/v1/settings/telemetry", {{"Origin", own}}, "{}").status, 503);  // no settings store
  EXPECT_EQ(Call("POST", "/api/v1/demo/scenarios/s1/start", {{"Origin", std::string(kDemoOrigin)}}).status, 404);
  // This GET passes with a foreign Origin, unlike /api/v1/calls in the test above.
  EXPECT_EQ(Call("GET", "/api/v1/settings/telemetry", {{"Origin", "https://evil.example"}}).status, 200);

  // No Origin header at all; the body alone exceeds the limit.
  auto big = Call("POST", "/api/v1/settings/telemetry", {}, std::string(2048, 'x'));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "{\"error\":\"request body too large\"}\n");
}

TEST_F(ServerTest, AnEnabledAuthenticatorGuardsTheGroup) {
  config::ControlPlaneConfig cfg = Config();
  // One service secret binds the bearer token to tenant t-1, which turns the authenticator on.
  cfg.auth.service_secrets = {{"ops", "t-1", "s3cret-token"}};
  Start(cfg);
  auto none = Call("GET", "/api/v1/calls");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, "{\"error\":\"missing or invalid Authorization header\"}\n");
  // The probe stays outside the group, so it needs no token.
  EXPECT_EQ(Call("GET", "/healthz").status, 200);

  const httpclient::Header bearer{"Authorization", "Bearer s3cret-token"};
  auto ok = Call("GET", "/api/v1/calls?tenant_id=t-1", {bearer});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.Get("X-Quota-Daily-Limit"), "10000");  // the tenant of the secret is counted
  // The token's tenant is t-1, so tenant scope refuses a request for t-2.
  EXPECT_EQ(Call("GET", "/api/v1/calls?tenant_id=t-2", {bearer}).status, 403);
  // With an authenticator an authorized request skips the cookie comparison.
  EXPECT_EQ(Call("POST", "/api/v1/agents/bulk", {bearer, {"X-CSRF-Token", "x"}}).status, 400);
}

TEST_F(ServerTest, AuditRowsAreBestEffort) {
  sqlite::testing::TempDir dir;
  auto db = sqlite::testing::OpenMigratedDB(dir);
  ASSERT_TRUE(db);
  const std::string tenant = "00000000-0000-0000-0000-000000000001";
  // An existing tenant row lets the second RecordAudit store its row; the third names no such
  // tenant and fails.
  ASSERT_TRUE(
      db->Pool()
          .Exec(base::Context(), "INSERT INTO tenants (id, name, slug) VALUES (?, 'default', 'default')", tenant)
          .ok());
  Start(Config(), {"admin"}, {}, events::NewSQLiteRecorder(db->Pool()));

  auto req = httpserver::Request::Make("POST", "/api/v1/rules");
  // The stored ip_address drops the brackets and the port, as the expected "::1" shows.
  req->remote_addr = "[::1]:5000";
  auth::WithLocalSubject(*req, "local", "", {"admin"});
  cp_->RecordAudit(*req, "", "rule.created", "rule", std::nullopt, "r-1");  // no tenant: no row
  cp_->RecordAudit(*req, tenant, "rule.created", "rule",
                   events::JsonMap(std::map<std::string, base::Json>{{"name", "x"}}), "r-1");
  cp_->RecordAudit(*req, "no-such-tenant", "rule.deleted", "rule", std::nullopt, "r-1");  // fails: a warning
  auto rows = db->Pool().Query(
      base::Context(),
      "SELECT tenant_id, actor_kind, IFNULL(actor_id, '-'), action, ip_address, payload FROM audit_events");
  ASSERT_TRUE(rows.ok());
  std::vector<std::string> got;
  while (rows->Next()) {
    got.push_back(rows->Text(0) + " " + rows->Text(1) + " " + rows->Text(2) + " " + rows->Text(3) + " " +
                  rows->Text(4) + " " + rows->Text(5));
  }
  // The only row: the local subject is recorded as actor kind "user" with a NULL actor_id, shown
  // as "-".
  EXPECT_EQ(got, std::vector<std::string>{tenant + " user - rule.created ::1 {\"name\":\"x\"}"});
  auto warning = log_->Find("control-plane: audit write failed");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->Find("action")->Text(), "rule.deleted");
}

TEST_F(ServerTest, ServeHTTPPlainAndOverTLS) {
  transport::testing::PKI pki;
  config::ControlPlaneConfig cfg = Config();
  // The temporary server binds a free port and releases it when destroyed at the end of the
  // statement, so ServeHTTP can be given a known port.
  const int port = httpserver::testing::TestServer([](auto&, auto&) {}).port();  // a port that was free
  cfg.http_listen_addr = "127.0.0.1:" + std::to_string(port);
  // TLS is enabled for the REST listener, so the client below trusts the test CA.
  cfg.tls_rest = {.enabled = true, .cert_file = pki.server_cert, .key_file = pki.server_key};
  Start(cfg);
  base::Context ctx = base::Context::WithCancel(base::Context());
  base::Status served;
  // ServeHTTP blocks until ctx is cancelled, so it runs on its own thread.
  std::thread serving([&] { served = cp_->ServeHTTP(ctx); });
  httpclient::Client tls({.tls = {.ca_file = pki.ca_file}});
  base::Result<httpclient::Response> res = base::Error::New("not yet");
  // Until the server listens: a minute at most.
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       !res.ok() && std::chrono::steady_clock::now() < until;) {
    res = tls.Get("https://127.0.0.1:" + std::to_string(port) + "/healthz");
    if (!res.ok()) std::this_thread::sleep_for(20ms);
  }
  // Cancelling makes ServeHTTP shut down and return; joining first makes `served` safe to read.
  ctx.Cancel();
  serving.join();
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(served.ok()) << served.error().message();
  EXPECT_TRUE(log_->Find("control-plane: REST API listening"));
  EXPECT_TRUE(log_->Find("control-plane: shutting down REST API"));

  config::ControlPlaneConfig broken = Config();
  // TLS enabled without certificate or key files, so ServeHTTP fails on the config before
  // listening.
  broken.tls = {.enabled = true};
  Start(broken);
  EXPECT_EQ(cp_->ServeHTTP(ctx).error().message(),
            "control-plane: TLS config: transport: cert_file and key_file are required when TLS is enabled");
  // holder keeps its address bound, so the control plane's listen on it fails.
  httpserver::testing::TestServer holder([](auto&, auto&) {});
  config::ControlPlaneConfig taken = Config();
  taken.http_listen_addr = holder.addr();
  Start(taken);
  const std::string listen_error = cp_->ServeHTTP(ctx).error().message();
  // rfind at position 0 checks only the prefix; the system's error text after it varies.
  EXPECT_EQ(listen_error.rfind("control-plane: listen " + holder.addr() + ": ", 0), 0u) << listen_error;
}

}  // namespace
}  // namespace orvel::controlplane
