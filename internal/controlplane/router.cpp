/*
 * Routes requests through a tree built once from the registered routes. Build copies each group's
 * prefix and chain into a shared Tree and adds each route's segments as static, parameter or
 * wildcard children. Each node keeps one endpoint per method, with the route's whole chain already
 * wrapped around its handler. Dispatch decodes the path segments, walks the tree with backtracking
 * and stores the matched parameters under kParams, where URLParam reads them. On a miss it answers
 * 405 or 404, behind the chain of the longest group prefix that covers the path, and the
 * router-wide chain wraps it all.
 */
#include "internal/controlplane/router.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>

namespace orvel::controlplane {
namespace {

// Parameter names paired with their decoded values, in the order the pattern gives them; URLParam
// returns the first pair of a name.
struct Params {
  std::vector<std::pair<std::string, std::string>> values;
};
constexpr httpserver::ValueKey<Params> kParams{"route_params"};

// "/a/b" -> {"a", "b"}; "/" -> {""}; "/a/" -> {"a", ""}.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  // Only one leading slash is dropped, so "" and "/" both give {""}.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    const size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    // substr with npos takes the rest, and the last piece is pushed before the break, so a
    // trailing slash leaves an empty final segment.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

void NotFound(httpserver::Request&, httpserver::Response& res) {
  httpserver::WriteTextError(res, 404, "404 page not found");
}

}  // namespace

std::string_view URLParam(const httpserver::Request& req, std::string_view name) {
  // A request with no stored Params, or no pair of that name, gets an empty view, the same as the
  // empty wildcard value of "/ui/".
  if (const Params* p = req.values.Get(kParams)) {
    for (const auto& [k, v] : p->values) {
      if (k == name) return v;
    }
  }
  return {};
}

struct Router::Route {
  // -1 for a top-level route, else an index into groups_; Build fills Tree::groups in that same
  // order.
  int group = -1;
  std::string method;
  std::string pattern;  // the full pattern
  httpserver::Handler handler;
  std::vector<httpserver::Middleware> with;
};

namespace {

struct Node {
  struct Endpoint {
    httpserver::Handler handler;  // with its chain
    std::vector<std::string> param_names;
  };
  // std::less<> lets find take the string_view segments without building a string.
  std::map<std::string, Node, std::less<>> statics;
  std::unique_ptr<Node> param;
  std::unique_ptr<Node> wildcard;
  std::map<std::string, Endpoint, std::less<>> methods;
};

struct Match {
  std::string_view method;
  std::vector<std::string_view> segs;
  std::vector<std::string> values;
  const Node::Endpoint* found = nullptr;
  std::vector<std::string> found_values;
  // The set keeps the Allow list sorted and free of duplicates.
  std::set<std::string> allowed;  // methods of the routes whose path matched
};

// Every method at a node whose path matched is recorded before the requested one is looked up, so
// a failed walk can still answer 405.
bool TryEndpoint(const Node& n, Match& m) {
  if (n.methods.empty()) return false;
  for (const auto& [method, e] : n.methods) m.allowed.insert(method);
  auto it = n.methods.find(m.method);
  if (it == n.methods.end()) return false;
  m.found = &it->second;
  // Copied because m.values is popped again as the backtracking unwinds.
  m.found_values = m.values;
  return true;
}

bool Walk(const Node& n, size_t i, Match& m) {
  if (i == m.segs.size()) return TryEndpoint(n, m);
  // A static child that fails deeper falls through to the parameter, so GET "/agents/bulk" reaches
  // "{id}" when "bulk" has only POST.
  if (auto it = n.statics.find(m.segs[i]); it != n.statics.end() && Walk(it->second, i + 1, m)) return true;
  // A parameter never takes an empty segment.
  if (n.param && !m.segs[i].empty()) {
    m.values.emplace_back(m.segs[i]);
    if (Walk(*n.param, i + 1, m)) return true;
    m.values.pop_back();
  }
  // Reached only with at least one segment left, since the end of the path returned above; "/ui/"
  // gives segments {"ui", ""} and a wildcard value of "".
  if (n.wildcard) {
    std::string rest;
    for (size_t j = i; j < m.segs.size(); ++j) {
      // The decoded segments are joined again with '/', so an escaped "/" is no longer told apart
      // from a real one here.
      if (j > i) rest += '/';
      rest += m.segs[j];
    }
    m.values.push_back(std::move(rest));
    // The wildcard node is an endpoint only: nothing below it is walked.
    if (TryEndpoint(*n.wildcard, m)) return true;
    m.values.pop_back();
  }
  return false;
}

struct Tree {
  Node root;
  struct GroupInfo {
    std::string prefix;
    std::vector<httpserver::Middleware> chain;
  };
  std::vector<GroupInfo> groups;

  void Dispatch(httpserver::Request& req, httpserver::Response& res) const {
    Match m;
    m.method = req.method;
    // Match on the segments as sent, each decoded: an escaped "/" stays
    // inside its segment.
    std::vector<std::string> decoded;
    for (std::string_view raw : SplitPath(req.raw_path)) {
      if (raw.find('%') == std::string_view::npos) {
        decoded.emplace_back(raw);
      } else {
        // A segment that fails to decode is matched as sent.
        decoded.push_back(httpserver::PercentDecode(raw, false).value_or(std::string(raw)));
      }
    }
    // The views point into `decoded`, which lives until Dispatch returns.
    m.segs.assign(decoded.begin(), decoded.end());
    if (Walk(root, 0, m)) {
      Params params;
      for (size_t k = 0; k < m.found_values.size() && k < m.found->param_names.size(); ++k) {
        params.values.emplace_back(m.found->param_names[k], std::move(m.found_values[k]));
      }
      req.values.Set(kParams, std::move(params));
      return m.found->handler(req, res);
    }
    // Neither miss answer reaches a route's chain.
    httpserver::Handler answer = NotFound;
    if (!m.allowed.empty()) {
      std::string allow;
      // {"GET", "POST"} gives "GET, POST".
      for (const auto& method : m.allowed) allow += (allow.empty() ? "" : ", ") + method;
      answer = [allow](httpserver::Request&, httpserver::Response& r) {
        r.status = 405;
        r.headers.Set("Allow", allow);
      };
    }
    // Under a group's prefix the group's chain runs first.
    const GroupInfo* group = nullptr;
    for (const auto& g : groups) {
      const std::string_view p = req.path;
      // "/api/v1x" is not under "/api/v1", because the next character must be '/'.
      const bool under = p == g.prefix || (p.size() > g.prefix.size() && p.substr(0, g.prefix.size()) == g.prefix &&
                                           p[g.prefix.size()] == '/');
      if (under && (group == nullptr || g.prefix.size() > group->prefix.size())) group = &g;
    }
    // Only the miss answer is wrapped here, because a matched endpoint already carries its group's
    // chain from Build.
    if (group != nullptr) answer = httpserver::Chain(group->chain, std::move(answer));
    answer(req, res);
  }
};

}  // namespace

Router::Router() = default;
Router::~Router() = default;

void Router::Handle(std::string_view method, std::string_view pattern, httpserver::Handler h,
                    std::vector<httpserver::Middleware> with) {
  Add(nullptr, method, pattern, std::move(h), std::move(with));
}

void Router::Group::Handle(std::string_view method, std::string_view pattern, httpserver::Handler h,
                           std::vector<httpserver::Middleware> with) {
  router_->Add(this, method, prefix_ + std::string(pattern), std::move(h), std::move(with));
}

Router::Group& Router::Mount(std::string_view prefix) {
  // Held by unique_ptr so the returned reference and the pointer Add compares stay valid as more
  // groups are mounted.
  groups_.push_back(std::unique_ptr<Group>(new Group(this, std::string(prefix))));
  return *groups_.back();
}

void Router::Add(Group* group, std::string_view method, std::string_view pattern, httpserver::Handler h,
                 std::vector<httpserver::Middleware> with) {
  int index = -1;
  // A null group matches no entry and leaves -1.
  for (size_t i = 0; i < groups_.size(); ++i) {
    if (groups_[i].get() == group) index = static_cast<int>(i);
  }
  routes_.push_back({index, std::string(method), std::string(pattern), std::move(h), std::move(with)});
}

httpserver::Handler Router::Build() const {
  auto tree = std::make_shared<Tree>();
  // Chains are copied now, so later Use calls are not seen.
  for (const auto& g : groups_) tree->groups.push_back({g->prefix_, g->chain_});
  for (const auto& r : routes_) {
    Node* n = &tree->root;
    std::vector<std::string> names;
    const auto segs = SplitPath(r.pattern);
    for (size_t i = 0; i < segs.size(); ++i) {
      const std::string_view s = segs[i];
      // "*" is a wildcard only as the last segment; anywhere else it is a static segment.
      if (s == "*" && i + 1 == segs.size()) {
        if (!n->wildcard) n->wildcard = std::make_unique<Node>();
        n = n->wildcard.get();
        names.emplace_back("*");
      } else if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
        if (!n->param) n->param = std::make_unique<Node>();
        n = n->param.get();
        // Names are kept per route, while all parameters at one node share one child, so "/a/{x}"
        // and "/a/{y}" reach the same node and collide below.
        names.emplace_back(s.substr(1, s.size() - 2));
      } else {
        n = &n->statics[std::string(s)];
      }
    }
    if (n->methods.count(r.method) != 0)
      throw std::logic_error("router: duplicate route " + r.method + " " + r.pattern);
    std::vector<httpserver::Middleware> chain;
    // The group's chain runs first, then the route's own `with`.
    if (r.group >= 0) chain = tree->groups[static_cast<size_t>(r.group)].chain;
    chain.insert(chain.end(), r.with.begin(), r.with.end());
    n->methods[r.method] = {httpserver::Chain(chain, r.handler), std::move(names)};
  }
  httpserver::Handler dispatch = [tree](httpserver::Request& req, httpserver::Response& res) {
    tree->Dispatch(req, res);
  };
  // The router-wide chain runs before any group chain, 404 and 405 answers included.
  return httpserver::Chain(chain_, std::move(dispatch));
}

}  // namespace orvel::controlplane
