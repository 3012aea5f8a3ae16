/*
 * Checks each middleware on its own by wrapping a handler that only writes "reached", then reading
 * the response or the request afterwards. Req builds a request from a method, a target and
 * headers, and Apply runs one middleware around Reached on a fresh response. Most tests run tables
 * of cases under SCOPED_TRACE so that a failure names its case. The tests of deferred work take
 * res.deferred out and run it by hand, as the server would, to see what happens after the handler
 * has returned.
 */
#include "internal/controlplane/middleware.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <memory>

#include "internal/auth/claims.h"

namespace orvel::controlplane {
namespace {

// "reached" shows that a middleware called next; its 7 bytes are also the size the access-log test
// expects.
httpserver::Handler Reached() {
  return [](httpserver::Request&, httpserver::Response& res) { res.body = "reached"; };
}

// A new Response for every call, so no status or header from one case carries into the next.
httpserver::Response Apply(const httpserver::Middleware& mw, httpserver::Request& req) {
  httpserver::Response res;
  mw(Reached())(req, res);
  return res;
}

// Headers are added in order, so a test could give one name twice. The request is moved out of
// what Make returns.
httpserver::Request Req(std::string method, std::string target,
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto req = httpserver::Request::Make(method, target);
  for (auto& [k, v] : headers) req->headers.Add(k, v);
  return std::move(*req);
}

TEST(CORSTest, HeadersForEachOrigin) {
  // The padded entry and the empty one check that CORS trims entries and drops empty ones.
  const std::vector<std::string> origins{" https://demo.orvel.example ", "http://localhost:5173", ""};
  struct Case {
    std::string method, origin;
    int status;
    std::string allow_origin, vary, credentials;
    bool methods;  // the methods and headers lists are set
  };
  const Case cases[] = {
      {"GET", "http://localhost:5173", 200, "http://localhost:5173", "Origin", "true", true},
      {"GET", "https://demo.orvel.example", 200, "https://demo.orvel.example", "Origin", "true", true},
      {"GET", "http://localhost:5173/", 200, "", "", "", true},  // a trailing "/" is another origin
      {"GET", "HTTP://LOCALHOST:5173", 200, "", "", "", true},   // so is another case
      {"GET", "https://evil.example", 200, "", "", "", true},
      {"GET", "", 200, "", "", "", false},
      {"OPTIONS", "http://localhost:5173", 204, "http://localhost:5173", "Origin", "true", true},
      {"OPTIONS", "", 204, "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.origin);
    auto req = Req(c.method, "/api/v1/anything");
    if (!c.origin.empty()) req.headers.Set("Origin", c.origin);
    auto res = Apply(CORS(origins), req);
    EXPECT_EQ(res.status, c.status);
    // A 204 must come with an empty body, because OPTIONS never reaches the inner handler.
    EXPECT_EQ(res.body, c.status == 204 ? "" : "reached");
    EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin"), c.allow_origin);
    EXPECT_EQ(res.headers.Get("Vary"), c.vary);
    EXPECT_EQ(res.headers.Get("Access-Control-Allow-Credentials"), c.credentials);
    // Without an Origin, no CORS header is set at all. With any origin, allowed or not, both lists
    // are.
    EXPECT_EQ(res.headers.Get("Access-Control-Allow-Methods"), c.methods ? "GET, POST, PATCH, DELETE, OPTIONS" : "");
    EXPECT_EQ(res.headers.Get("Access-Control-Allow-Headers"),
              c.methods ? "Content-Type, Authorization, X-CSRF-Token" : "");
  }
  // "*" answers every origin with "*" and never with credentials.
  auto req = Req("GET", "/", {{"Origin", "http://localhost:5173"}});
  // Listing an origin by name beside "*" changes nothing: the wildcard wins and credentials stay
  // off.
  const std::vector<std::string> star{"http://localhost:5173", "*"};
  auto res = Apply(CORS(star), req);
  EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(res.headers.Get("Access-Control-Allow-Credentials"), "");
}

TEST(CSRFTest, DoubleSubmitCookie) {
  // A matching X-CSRF-Token must equal abc123 exactly.
  const std::string cookie = "orvel_csrf=abc123";
  struct Case {
    std::string name;
    bool authenticator_on;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string error;
    bool cookie_set;
  };
  // cookie_set says whether the answer carries Set-Cookie, which only reads without the cookie
  // get. The last case shows that the method check is case-sensitive: "get" is treated as a write
  // and, having no header, is refused at the first check.
  const Case cases[] = {
      {"GET without cookie gets one", false, "GET", {}, 200, "", true},
      {"GET with cookie", false, "GET", {{"Cookie", cookie}}, 200, "", false},
      {"GET with empty cookie gets none", false, "GET", {{"Cookie", "orvel_csrf="}}, 200, "", false},
      {"HEAD without cookie", false, "HEAD", {}, 200, "", true},
      {"POST without header", false, "POST", {{"Cookie", cookie}}, 403, "missing X-CSRF-Token header", false},
      {"POST without header but authorized",
       true,
       "POST",
       {{"Authorization", "Bearer x"}},
       403,
       "missing X-CSRF-Token header",
       false},
      {"POST header equals cookie", false, "POST", {{"Cookie", cookie}, {"X-CSRF-Token", "abc123"}}, 200, "", false},
      {"POST header differs",
       false,
       "POST",
       {{"Cookie", cookie}, {"X-CSRF-Token", "abc124"}},
       403,
       "CSRF token mismatch",
       false},
      {"POST no cookie", false, "POST", {{"X-CSRF-Token", "abc123"}}, 403, "CSRF token mismatch", false},
      {"POST empty cookie",
       false,
       "POST",
       {{"Cookie", "orvel_csrf="}, {"X-CSRF-Token", "x"}},
       403,
       "CSRF token mismatch",
       false},
      {"authorized POST skips the cookie with an authenticator",
       true,
       "POST",
       {{"X-CSRF-Token", "anything"}, {"Authorization", "Bearer x"}},
       200,
       "",
       false},
      {"authorized POST without an authenticator still needs the cookie",
       false,
       "POST",
       {{"X-CSRF-Token", "anything"}, {"Authorization", "Bearer x"}},
       403,
       "CSRF token mismatch",
       false},
      {"lower-case get is state-changing", false, "get", {}, 403, "missing X-CSRF-Token header", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = Req(c.method, "/api/v1/agents/bulk", c.headers);
    auto res = Apply(CSRF(c.authenticator_on), req);
    EXPECT_EQ(res.status, c.status);
    if (!c.error.empty()) {
      // Errors are expected as a JSON object with one "error" field, followed by a line feed.
      EXPECT_EQ(res.body, "{\"error\":\"" + c.error + "\"}\n");
    }
    EXPECT_EQ(res.headers.Has("Set-Cookie"), c.cookie_set);
  }

  // A plain GET without a cookie gets a 64-hex-digit token and, with neither TLS nor a proxy
  // header, no Secure flag.
  auto req = Req("GET", "/api/v1/calls");
  auto res = Apply(CSRF(false), req);
  EXPECT_TRUE(
      RE2::FullMatch(std::string(res.headers.Get("Set-Cookie")), "orvel_csrf=[0-9a-f]{64}; Path=/; SameSite=Lax"))
      << res.headers.Get("Set-Cookie");
  // X-Forwarded-Proto is compared without regard to case, so "HTTPS" adds Secure.
  auto proxied = Req("GET", "/api/v1/calls", {{"X-Forwarded-Proto", "HTTPS"}});
  EXPECT_NE(Apply(CSRF(false), proxied).headers.Get("Set-Cookie").find("; Path=/; Secure; SameSite=Lax"),
            std::string::npos);
}

TEST(RequestIDTest, ClientIdentifiersAreUsedOnlyWhenSafe) {
  // One middleware instance serves every call, so made identifiers share one prefix and one
  // counter.
  const httpserver::Middleware mw = RequestID();
  // Runs the middleware around a handler that records what RequestIDOf returns inside the chain.
  auto id_of = [&](std::optional<std::string> sent) {
    auto req = Req("GET", "/");
    if (sent) req.headers.Set("X-Request-Id", *sent);
    std::string seen;
    httpserver::Response res;
    mw([&](httpserver::Request& r, httpserver::Response&) { seen = RequestIDOf(r); })(req, res);
    return seen;
  };
  EXPECT_EQ(id_of("abc-1_2.3:4"), "abc-1_2.3:4");
  // 128 characters is the longest identifier that is accepted as sent.
  EXPECT_EQ(id_of(std::string(128, 'a')), std::string(128, 'a'));
  const RE2 made("[A-Za-z0-9]{10}-[0-9]{6}");
  // No header, 129 characters, a space, a quote with a line feed, and a non-ASCII letter each give
  // a made identifier: ten letters or digits, "-", then six digits.
  for (const std::optional<std::string>& bad :
       {std::optional<std::string>(), std::optional<std::string>(std::string(129, 'a')),
        std::optional<std::string>("a b"), std::optional<std::string>("x\"\n[fake] line"),
        std::optional<std::string>("é")}) {
    EXPECT_TRUE(RE2::FullMatch(id_of(bad), made)) << bad.value_or("(none)");
  }
  // Two made identifiers differ because the shared counter moved on between them.
  EXPECT_NE(id_of(std::nullopt), id_of(std::nullopt));
}

TEST(AccessLogTest, OneEscapedLinePerRequest) {
  std::vector<std::string> lines;
  const httpserver::Middleware mw = AccessLog([&](std::string_view l) { lines.emplace_back(l); });
  // Percent escapes in the path and query stay exactly as sent; only the host's raw line feed gets
  // escaped, as \n.
  auto req = Req("GET", "/x%0a%22?q=%0d");
  req.host = "127.0.0.1:3000\n";
  // RequestID wraps AccessLog, and it is a fresh instance, so the line carries a made identifier
  // numbered 000001. The temporary Response lives until the end of this statement.
  RequestID()(mw(Reached()))(req, *std::make_unique<httpserver::Response>());
  ASSERT_EQ(lines.size(), 1u);
  // The host's line feed must not split the line.
  EXPECT_EQ(lines[0].find('\n'), std::string::npos);
  EXPECT_TRUE(RE2::FullMatch(
      lines[0],
      R"(\[[A-Za-z0-9]{10}-000001\] "GET http://127\.0\.0\.1:3000\\n/x%0a%22\?q=%0d HTTP/1\.1" from 127\.0\.0\.1:1234 - 200 7B in .+)"))
      << lines[0];
}

TEST(AccessLogTest, SecretsInTheQueryAreNotWritten) {
  std::vector<std::string> lines;
  const httpserver::Middleware mw = AccessLog([&](std::string_view l) { lines.emplace_back(l); });
  // Names in mixed case, camelCase, with prefixes and in bracketed forms are all expected to be
  // masked, while limit and q stay readable.
  auto req = Req("GET",
                 "/api/v1/calls?limit=5&token=t0k3n&API_KEY=k3y&db_password=pa55&accessToken=acc3ss"
                 "&Authorization=Bearer%20b3arer&sig=s1g&X-Amz-Signature=amzs1g&jwt=jwt5&session=s3ss"
                 "&sessionid=s3ss1d&pass=p4ss&pw=pw55&otp=0tp5&token[]=br4ck&auth[token]=br4ck3t&q=x");
  mw(Reached())(req, *std::make_unique<httpserver::Response>());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find("/api/v1/calls?limit=5&token=[REDACTED]&API_KEY=[REDACTED]&db_password=[REDACTED]"
                    "&accessToken=[REDACTED]&Authorization=[REDACTED]&sig=[REDACTED]"
                    "&X-Amz-Signature=[REDACTED]&jwt=[REDACTED]&session=[REDACTED]&sessionid=[REDACTED]"
                    "&pass=[REDACTED]&pw=[REDACTED]&otp=[REDACTED]&token[]=[REDACTED]&auth[token]=[REDACTED]&q=x "),
      std::string::npos)
      << lines[0];
  // Each secret must be gone from the whole line. "s1g" and "s3ss" also cover "amzs1g" and
  // "s3ss1d".
  for (const char* secret :
       {"t0k3n", "k3y", "pa55", "acc3ss", "b3arer", "s1g", "jwt5", "s3ss", "p4ss", "pw55", "0tp5", "br4ck"}) {
    EXPECT_EQ(lines[0].find(secret), std::string::npos) << secret;
  }
}

TEST(RecoverTest, AnExceptionBecomes500) {
  // CapturingSink keeps the log records so the test can count the recovered-exception message.
  auto sink = std::make_shared<base::CapturingSink>();
  auto req = Req("GET", "/boom");
  httpserver::Response res;
  // A header set before the throw must be gone afterwards, which shows the half-written answer was
  // reset.
  res.headers.Set("X-Half", "written");
  Recover(base::Logger(sink))([](httpserver::Request&, httpserver::Response&) { throw std::runtime_error("bad"); })(
      req, res);
  EXPECT_EQ(res.status, 500);
  EXPECT_FALSE(res.headers.Has("X-Half"));
  EXPECT_EQ(sink->Count("control-plane: panic recovered"), 1u);
}

// An answer completed off the request threads: the line is written once the
// work ran, with what it answered, and an exception in the work is a 500
// like one in the handler.
TEST(AccessLogTest, ADeferredAnswerIsWrittenDownWhenComplete) {
  std::vector<std::string> lines;
  auto sink = std::make_shared<base::CapturingSink>();
  // AccessLog is listed first, so its completion hook sees what Recover left after the work threw:
  // 500 and 0 bytes.
  const httpserver::Handler chain = httpserver::Chain(
      {AccessLog([&](std::string_view l) { lines.emplace_back(l); }), Recover(base::Logger(sink))},
      [](httpserver::Request& req, httpserver::Response& res) {
        // The status is set at once, but the body only in the deferred work, so "12B" in the line
        // shows the size was taken after the work ran.
        res.status = 201;
        const bool boom = req.path == "/boom";
        res.deferred = [boom](httpserver::Response& r) {
          if (boom) throw std::runtime_error("bad");
          r.body = "twelve bytes";
        };
      });
  for (const char* path : {"/fine", "/boom"}) {
    SCOPED_TRACE(path);
    lines.clear();
    auto req = Req("GET", path);
    httpserver::Response res;
    chain(req, res);
    EXPECT_TRUE(lines.empty()) << "written before the answer is complete";
    ASSERT_TRUE(res.deferred);
    // Taking the work out first leaves res.deferred empty while the work runs.
    auto work = std::move(res.deferred);  // as the server takes it
    work(res);
    ASSERT_EQ(lines.size(), 1u);
    if (std::string_view(path) == "/fine") {
      EXPECT_EQ(res.status, 201);
      EXPECT_NE(lines[0].find(" - 201 12B in "), std::string::npos) << lines[0];
    } else {
      EXPECT_EQ(res.status, 500);
      EXPECT_NE(lines[0].find(" - 500 0B in "), std::string::npos) << lines[0];
      // The count stays at one over both paths because only "/boom" throws.
      EXPECT_EQ(sink->Count("control-plane: panic recovered"), 1u);
    }
  }
}

// A request that changes something is handled as deferred work that
// waits, on a copy of the request that outlives it, and what the handler
// defers in turn runs right after it; the methods that only read are
// handled at once (their own deferred work is theirs).
TEST(WritesOffIOThreadsTest, OnlyWhatChangesSomethingIsDeferredAsWorkThatWaits) {
  // The handler writes a body and defers more work, so the final body shows the order: the
  // handler's text, then the appended text.
  const httpserver::Handler chain = WritesOffIOThreads()([](httpserver::Request& req, httpserver::Response& res) {
    res.body = req.method + " " + req.path;
    res.deferred = [](httpserver::Response& r) { r.body += ", then its own work"; };
  });
  for (const char* method : {"GET", "HEAD", "OPTIONS", "POST", "PATCH", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    const bool changes = std::string_view(method) != "GET" && std::string_view(method) != "HEAD" &&
                         std::string_view(method) != "OPTIONS";
    // Kept on the heap so it can be destroyed before the work runs, which shows the work holds its
    // own copy.
    auto req = std::make_unique<httpserver::Request>(Req(method, "/things/1"));
    httpserver::Response res;
    chain(*req, res);
    EXPECT_EQ(res.deferred_waits, changes);
    // For a write the body stays empty until the work runs; reads are answered at once.
    EXPECT_EQ(res.body, changes ? "" : std::string(method) + " /things/1");
    if (!changes) continue;
    req.reset();  // the server drops the request before the work runs
    auto work = std::move(res.deferred);
    work(res);
    // The loop in OffIOThreads already ran the handler's own deferred work, leaving nothing for
    // the server.
    EXPECT_FALSE(res.deferred);
    EXPECT_EQ(res.body, std::string(method) + " /things/1, then its own work");
  }
}

TEST(TenantScopeTest, OnlyAMismatchWithTheClaimsTenantIsRefused) {
  struct Case {
    std::optional<std::string> claims_tenant;  // none: no claims
    std::string target;
    int status;
  };
  // An empty claims tenant and no claims both skip the check. A tenant_id that differs only in
  // case is refused. With tenant_id given twice, the expected 200 shows that only the first,
  // matching value counts.
  const Case cases[] = {
      {"A", "/x?tenant_id=A", 200},
      {"A", "/x?tenant_id=B", 403},
      {"A", "/x", 200},
      {"A", "/x?tenant_id=", 200},
      {"", "/x?tenant_id=B", 200},
      {std::nullopt, "/x?tenant_id=B", 200},
      {"00000000-0000-0000-0000-00000000000a", "/x?tenant_id=00000000-0000-0000-0000-00000000000A", 403},
      {"A", "/x?tenant_id=A&tenant_id=B", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto req = Req("GET", c.target);
    // Attaches claims with this tenant, which TenantScope reads through auth::ClaimsFromRequest.
    if (c.claims_tenant) auth::WithLocalSubject(req, "u", *c.claims_tenant, {});
    auto res = Apply(TenantScope(), req);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(res.body, "{\"error\":\"tenant scope mismatch\"}\n");
    }
  }
}

TEST(HostTest, OnlyAddressLiteralsAndLocalhost) {
  // Any IPv4 literal passes, not only loopback. The shortened "127.1", a trailing dot after
  // localhost, a port with a letter and a bracketed non-address all fail.
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1:3000", true},
      {"127.0.0.1", true},
      {"localhost:3000", true},
      {"LOCALHOST", true},
      {"[::1]:3000", true},
      {"[::1]", true},
      {"10.1.2.3:80", true},
      {"evil.example", false},
      {"evil.example:3000", false},
      {"localhost.evil.example", false},
      {"", false},
      {"127.0.0.1:x", false},
      {"[::1]x", false},
      {"[evil]:1", false},
      {"127.1", false},
      {"localhost.:3000", false},
  };
  for (const auto& [host, ok] : cases) EXPECT_EQ(IsLocalHost(host), ok) << host;
}

TEST(OriginTest, ForeignPagesAreRefusedAndTheConsolesOwnRequestsAreKnown) {
  const std::vector<std::string> allowed{"https://demo.orvel.example"};
  struct Case {
    std::string origin;
    std::string site;  // Sec-Fetch-Site
    bool tls;
    int status;
    bool own_page;
  };
  const Case cases[] = {
      {"", "", false, 200, false},      // a program, or a browser too old to say
      {"", "none", false, 200, false},  // typed in the address bar
      {"", "same-origin", false, 200, true},
      {"http://127.0.0.1:3000", "", false, 200, false},
      {"http://127.0.0.1:3000", "same-origin", false, 200, true},
      {"https://demo.orvel.example", "", false, 200, false},
      {"https://demo.orvel.example", "cross-site", false, 200, false},
      {"https://evil.example", "", false, 403, false},
      {"https://evil.example", "same-origin", false, 403, false},
      {"null", "", false, 403, false},
      {"http://127.0.0.1:3001", "", false, 403, false},
      {"https://127.0.0.1:3000", "", false, 403, false},
      {"https://127.0.0.1:3000", "", true, 200, false},
      {"https://127.0.0.1:3000", "same-origin", true, 200, true},
      {"", "cross-site", false, 403, false},   // an image or a no-cors fetch of a foreign page
      {"", "same-site", false, 403, false},    // the same from another port of this host
      {"", "Same-Origin", false, 200, false},  // written by no browser
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin + " / " + c.site + (c.tls ? " / tls" : ""));
    auto req = Req("POST", "/api/v1/settings/demo-mode");
    req.host = "127.0.0.1:3000";
    req.tls = c.tls;
    if (!c.origin.empty()) req.headers.Set("Origin", c.origin);
    if (!c.site.empty()) req.headers.Set("Sec-Fetch-Site", c.site);
    auto res = Apply(SameOrAllowedOrigin(allowed), req);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(res.body, "{\"error\":\"origin not allowed\"}\n");
    }
    // FromOwnPage is asked three times on the same request. Without a cookie or with an empty one
    // it is false whatever the headers; with a non-empty cookie it follows the case's own_page.
    EXPECT_FALSE(FromOwnPage(req)) << "no console's cookie";
    req.headers.Set("Cookie", "orvel_csrf=");
    EXPECT_FALSE(FromOwnPage(req)) << "an empty console's cookie";
    // orvel_csrf is found among several cookies, and its value x is never compared.
    req.headers.Set("Cookie", "a=1; orvel_csrf=x");
    EXPECT_EQ(FromOwnPage(req), c.own_page);
  }
}

}  // namespace
}  // namespace orvel::controlplane
