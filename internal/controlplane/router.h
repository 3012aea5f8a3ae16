// The control plane's path router: static segments, named parameters
// ("{id}", one segment), a trailing wildcard ("*", the rest of the path),
// router-wide middleware, and groups under a prefix with a chain of their
// own.
//
//   Router r;
//   r.Use(RequestID(...));                         // router-wide, before any route
//   r.Handle("GET", "/healthz", healthz);
//   Router::Group& api = r.Mount("/api/v1");
//   api.Use(auth_middleware);                      // the group's chain, before its routes
//   api.Handle("GET", "/agents/{id}", get_agent);  // URLParam(req, "id")
//   httpserver::Handler h = r.Build();
//
// Matching: at each segment a static segment wins over a parameter, and a
// parameter over the wildcard, with backtracking. A route of the requested
// method wins; a top-level route wins over a group. A request that matches
// no route of its method is answered 405 (with "Allow") when its path
// matches a route of another method, else 404 "404 page not found"; under a
// group's prefix that answer comes after the group's chain.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpserver/response.h"

namespace orvel::controlplane {

// The value of a route parameter ("id" of "/agents/{id}", "*" of a
// wildcard); empty when the route has none of that name.
std::string_view URLParam(const httpserver::Request& req, std::string_view name);

class Router {
 public:
  class Group {
   public:
    void Use(httpserver::Middleware mw) { chain_.push_back(std::move(mw)); }
    // `pattern` is relative to the group's prefix; `with` runs after the
    // group's chain, for this route only.
    void Handle(std::string_view method, std::string_view pattern, httpserver::Handler h,
                std::vector<httpserver::Middleware> with = {});

   private:
    friend class Router;
    Group(Router* router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}
    Router* router_;
    std::string prefix_;
    std::vector<httpserver::Middleware> chain_;
  };

  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  void Use(httpserver::Middleware mw) { chain_.push_back(std::move(mw)); }
  void Handle(std::string_view method, std::string_view pattern, httpserver::Handler h,
              std::vector<httpserver::Middleware> with = {});
  // The group under `prefix` ("/api/v1"): it takes the prefix itself and
  // every path below it.
  Group& Mount(std::string_view prefix);

  // The router as one handler; routes and middleware added later are not
  // seen. The handler owns what it needs and may outlive the router.
  httpserver::Handler Build() const;

 private:
  struct Route;
  void Add(Group* group, std::string_view method, std::string_view pattern, httpserver::Handler h,
           std::vector<httpserver::Middleware> with);

  std::vector<httpserver::Middleware> chain_;
  std::vector<std::unique_ptr<Group>> groups_;
  std::vector<Route> routes_;
};

}  // namespace orvel::controlplane
