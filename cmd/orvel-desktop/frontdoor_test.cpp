/*
 * Tests the front door's path helpers and its handler. The routing tests wrap two stub handlers
 * that write which one was reached, and with what path, into the shared string `hit`. Each case
 * clears `hit` before calling the door, so an empty `hit` afterwards shows that no handler ran, as
 * a redirect or a refused host requires.
 */
#include "cmd/orvel-desktop/frontdoor.h"

#include <gtest/gtest.h>

namespace orvel::desktop {
namespace {

TEST(FrontDoorTest, CleanPath) {
  // Each pair is an input and its clean form. A trailing slash is kept only when the input had one
  // and the result is not "/", so "/a/b/../" gives "/a/" but "/a/b/.." gives "/a".
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},         {"/", "/"},           {"//", "/"},
      {"/a//b", "/a/b"}, {"/a/./b/", "/a/b/"}, {"/a/../b", "/b"},
      {"/../a", "/a"},   {"/a/b/..", "/a"},    {"/a/b/../", "/a/"},
      {"a/b", "/a/b"},   {"/a/.", "/a"},       {"/api/v1/calls", "/api/v1/calls"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
  // Letters, digits, "-._~" and "$&+,/:;=@" pass through as they are. Every other byte becomes '%'
  // and two uppercase hex digits, so the space becomes %20 and the two UTF-8 bytes of é become
  // %C3%A9.
  EXPECT_EQ(EscapePath("/a b/é?#%/$&+,:;=@~"), "/a%20b/%C3%A9%3F%23%25/$&+,:;=@~");
}

TEST(FrontDoorTest, RoutesRedirectsAndTheConsole) {
  std::string hit;
  auto api = [&](httpserver::Request& req, httpserver::Response&) { hit = "api " + req.path; };
  auto console = [&](httpserver::Request& req, httpserver::Response&) { hit = "console " + req.path; };
  const httpserver::Handler door = FrontDoor(api, console);
  struct Case {
    std::string method, target;
    int status;
    std::string want;  // the handler reached, or the redirect's location
    std::string href;  // the link in a redirect's body, when not `want` as is
  };
  // "/apiv1" and "/healthz/more" reach the console because the API needs the "/api/" or "/ui/"
  // prefix, or an exact health path. "/ui/../api" cleans to "/api", which then gets its slash. The
  // "%2e%2e" case ends at "/secret", so the path Make yields is already decoded before CleanPath
  // sees it.
  const Case cases[] = {
      {"GET", "/api/v1/calls?limit=5", 200, "api /api/v1/calls"},
      {"POST", "/api/v1/agents/register", 200, "api /api/v1/agents/register"},
      {"GET", "/healthz", 200, "api /healthz"},
      {"GET", "/readyz", 200, "api /readyz"},
      {"GET", "/ui/", 200, "api /ui/"},
      {"GET", "/ui/app.js", 200, "api /ui/app.js"},
      {"GET", "/", 200, "console /"},
      {"GET", "/traffic", 200, "console /traffic"},
      {"GET", "/healthz/more", 200, "console /healthz/more"},
      {"GET", "/apiv1", 200, "console /apiv1"},
      {"GET", "/api", 301, "/api/"},
      {"GET", "/api?tenant_id=x&y=1", 301, "/api/?tenant_id=x&y=1", "/api/?tenant_id=x&amp;y=1"},
      // The query goes along as sent; the body's link is escaped HTML.
      {"GET", "//x?\"><script>alert(1)</script>", 301, "/x?\"><script>alert(1)</script>",
       "/x?&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"GET", "/ui?a='b'", 301, "/ui/?a='b'", "/ui/?a=&#39;b&#39;"},
      {"GET", "/ui", 301, "/ui/"},
      {"GET", "/ui/../api", 301, "/api/"},
      {"GET", "//api/v1/calls", 301, "/api/v1/calls"},
      {"GET", "/api/v1/./calls?limit=2", 301, "/api/v1/calls?limit=2"},
      {"GET", "/api/v1/x/../calls", 301, "/api/v1/calls"},
      {"GET", "/api/%2e%2e/secret", 301, "/secret"},
      {"GET", "/a%20b/./c", 301, "/a%20b/c"},
      {"POST", "/api//v1/calls", 301, "/api/v1/calls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto req = httpserver::Request::Make(c.method, c.target);
    ASSERT_TRUE(req.ok()) << req.error().message();
    httpserver::Response res;
    hit.clear();
    door(*req, res);
    EXPECT_EQ(res.status, c.status);
    // A redirect must not reach either handler. The body's link is the Location with HTML
    // escaping, and a POST gets no body because Redirect writes one only for GET or HEAD.
    if (c.status == 301) {
      EXPECT_TRUE(hit.empty()) << hit;
      EXPECT_EQ(res.headers.Get("Location"), c.want);
      if (c.method == "GET") {
        EXPECT_EQ(res.body, "<a href=\"" + (c.href.empty() ? c.want : c.href) + "\">Moved Permanently</a>.\n\n");
      } else {
        EXPECT_EQ(res.body, "");
      }
    } else {
      EXPECT_EQ(hit, c.want);
    }
  }
}

// The console's page brings the cookie that marks the console's own API
// requests; a browser that has it gets no other.
TEST(FrontDoorTest, TheConsolesPageComesWithItsCookie) {
  auto api = [](httpserver::Request&, httpserver::Response&) {};
  auto console = [](httpserver::Request&, httpserver::Response& res) { res.body = "<html>"; };
  const httpserver::Handler door = FrontDoor(api, console);
  struct Case {
    std::string method, target, cookie;
    bool set;
  };
  // A cookie that is present suppresses a new one even when its value is empty. A POST gets none,
  // and neither does an API path such as "/healthz", since the door sets the cookie only on the
  // console's GET or HEAD.
  const Case cases[] = {
      {"GET", "/", "", true},
      {"HEAD", "/traffic", "", true},
      {"GET", "/", "orvel_csrf=abc", false},
      {"GET", "/", "orvel_csrf=", false},
      {"POST", "/", "", false},
      {"GET", "/healthz", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.cookie);
    auto req = httpserver::Request::Make(c.method, c.target);
    ASSERT_TRUE(req.ok()) << req.error().message();
    if (!c.cookie.empty()) req->headers.Set("Cookie", c.cookie);
    httpserver::Response res;
    door(*req, res);
    const std::string set = std::string(res.headers.Get("Set-Cookie"));
    // rfind with position 0 matches only at the start, so this checks that Set-Cookie begins with
    // the cookie's name.
    EXPECT_EQ(set.rfind("orvel_csrf=", 0) == 0, c.set) << set;
  }
}

TEST(FrontDoorTest, AForeignHostReachesNoRoute) {
  std::string hit;
  auto api = [&](httpserver::Request& req, httpserver::Response&) { hit = "api " + req.path; };
  auto console = [&](httpserver::Request& req, httpserver::Response&) { hit = "console " + req.path; };
  const httpserver::Handler door = FrontDoor(api, console);
  struct Case {
    std::string host;
    bool allowed;
  };
  const Case hosts[] = {
      {"127.0.0.1:3000", true},
      {"localhost:3000", true},
      {"[::1]:3000", true},
      {"LOCALHOST", true},
      {"evil.example", false},
      {"evil.example:3000", false},
      {"localhost.evil.example", false},
      {"", false},
  };
  // Every target is refused alike, whether it would reach the API, the console or a redirect,
  // because the host check runs before cleaning and routing.
  for (const char* target : {"/", "/assets/index.js", "/traffic", "//x", "/api", "/healthz", "/api/v1/calls", "/ui/"}) {
    for (const auto& c : hosts) {
      SCOPED_TRACE(std::string(target) + " Host: " + c.host);
      auto req = httpserver::Request::Make("GET", target);
      ASSERT_TRUE(req.ok());
      req->host = c.host;
      httpserver::Response res;
      hit.clear();
      door(*req, res);
      if (c.allowed) {
        // Allowed hosts are only checked against 403, since a 301 and a handler's answer are both
        // acceptable here.
        EXPECT_NE(res.status, 403);
      } else {
        EXPECT_EQ(res.status, 403);
        EXPECT_EQ(res.body, "{\"error\":\"host not allowed\"}\n");
        EXPECT_EQ(hit, "");
      }
    }
  }
}

}  // namespace
}  // namespace orvel::desktop
