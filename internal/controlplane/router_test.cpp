/*
 * Checks the router's matching and chain order with one router built from router-wide, group and
 * per-route middleware. Named handlers write their name and parameters into the body, and Mark
 * appends its name to X-Trace before calling on, so each case's trace lists the chain that ran. A
 * second test expects Build to throw on a repeated method and pattern.
 */
#include "internal/controlplane/router.h"

#include <gtest/gtest.h>

namespace orvel::controlplane {
namespace {

// A handler that names itself and the parameters it was given.
httpserver::Handler Named(std::string name, std::vector<std::string> params = {}) {
  return [name, params](httpserver::Request& req, httpserver::Response& res) {
    res.body = name;
    for (const auto& p : params) res.body += " " + p + "=" + std::string(URLParam(req, p));
  };
}

// Marks the answer with a step's name.
httpserver::Middleware Mark(std::string name) {
  // The header is added before next runs, so the trace order is the wrapping order, outermost
  // first.
  return [name](httpserver::Handler next) -> httpserver::Handler {
    return [name, next](httpserver::Request& req, httpserver::Response& res) {
      res.headers.Add("X-Trace", name);
      next(req, res);
    };
  };
}

TEST(RouterTest, RoutesAndTheirChains) {
  Router r;
  r.Use(Mark("router"));
  r.Handle("GET", "/healthz", Named("healthz"));
  r.Handle("GET", "/ui", Named("ui-redirect"));
  r.Handle("GET", "/ui/*", Named("ui", {"*"}));
  // Top-level routes under "/api/v1" registered before the group: POST takes them without the
  // group's chain, while other methods fall to the group's routes or misses.
  r.Handle("POST", "/api/v1/agents/register", Named("register"), {Mark("route")});
  r.Handle("POST", "/api/v1/demo/reset", Named("reset"));
  Router::Group& api = r.Mount("/api/v1");
  api.Use(Mark("group-1"));
  api.Use(Mark("group-2"));
  api.Handle("GET", "/agents/{id}", Named("get-agent", {"id"}));
  // Registered after "{id}", yet the static segment still wins for GET.
  api.Handle("GET", "/agents/endpoints", Named("endpoints"));
  api.Handle("POST", "/agents/bulk", Named("bulk"));
  api.Handle("POST", "/agents/{id}/promote", Named("promote", {"id"}));
  api.Handle("GET", "/graph/agents/{id}/analyze", Named("analyze", {"id"}));
  api.Handle("DELETE", "/tenant/data", Named("delete"), {Mark("admin-only")});
  const httpserver::Handler h = r.Build();

  struct Case {
    std::string method, target;
    int status;
    std::string body;
    std::string trace;  // the steps that ran, in order
    std::string allow = "";
  };
  // "/healthz/" misses because of its empty last segment, lowercase "get" gets 405 because methods
  // compare exactly, and "/api/v1" itself runs the group's chain before its 404.
  const Case cases[] = {
      {"GET", "/healthz", 200, "healthz", "router"},
      {"GET", "/healthz/", 404, "404 page not found\n", "router"},
      {"HEAD", "/healthz", 405, "", "router", "GET"},
      {"GET", "/ui", 200, "ui-redirect", "router"},
      {"GET", "/ui/", 200, "ui *=", "router"},
      {"GET", "/ui/assets/app.js", 200, "ui *=assets/app.js", "router"},
      {"GET", "/api/v1/agents/endpoints", 200, "endpoints", "router,group-1,group-2"},
      {"GET", "/api/v1/agents/a%2Fb", 200, "get-agent id=a/b", "router,group-1,group-2"},
      {"GET", "/api/v1/agents/bulk", 200, "get-agent id=bulk", "router,group-1,group-2"},
      {"POST", "/api/v1/agents/bulk", 200, "bulk", "router,group-1,group-2"},
      {"POST", "/api/v1/agents/x%20y/promote", 200, "promote id=x y", "router,group-1,group-2"},
      {"GET", "/api/v1/graph/agents/a-1/analyze", 200, "analyze id=a-1", "router,group-1,group-2"},
      {"DELETE", "/api/v1/tenant/data", 200, "delete", "router,group-1,group-2,admin-only"},
      // Top-level route for its method; the group's chain, then 405, for another.
      {"POST", "/api/v1/agents/register", 200, "register", "router,route"},
      {"GET", "/api/v1/agents/register", 200, "get-agent id=register", "router,group-1,group-2"},
      {"GET", "/api/v1/demo/reset", 405, "", "router,group-1,group-2", "POST"},
      {"PUT", "/api/v1/agents/endpoints", 405, "", "router,group-1,group-2", "GET"},
      {"GET", "/api/v1/nothing/here", 404, "404 page not found\n", "router,group-1,group-2"},
      {"GET", "/api/v1", 404, "404 page not found\n", "router,group-1,group-2"},
      {"GET", "/api/v1x", 404, "404 page not found\n", "router"},
      {"get", "/healthz", 405, "", "router", "GET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto req = httpserver::Request::Make(c.method, c.target);
    ASSERT_TRUE(req.ok());
    httpserver::Response res;
    // The built handler is called directly, with no server in between.
    h(*req, res);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    std::string trace;
    for (auto v : res.headers.Values("X-Trace")) trace += (trace.empty() ? "" : ",") + std::string(v);
    EXPECT_EQ(trace, c.trace);
    // Get gives "" when no Allow header was set, which matches every case but the 405s.
    EXPECT_EQ(res.headers.Get("Allow"), c.allow);
  }
}

TEST(RouterTest, ADuplicateRouteIsAProgrammingError) {
  Router r;
  r.Handle("GET", "/a", Named("a"));
  r.Handle("GET", "/a", Named("b"));
  // Handle accepts both routes; the duplicate is found only when Build inserts them into the tree.
  EXPECT_THROW(r.Build(), std::logic_error);
}

}  // namespace
}  // namespace orvel::controlplane
