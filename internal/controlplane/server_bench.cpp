// Requests per second and p99 latency of the daemon's HTTP path, measured
// with wrk over loopback on one server: GET /healthz, and behind the whole
// "/api/v1" chain (Host check, request identifier, access log, recovery,
// CORS, authenticator, rate limit, quota, CSRF, roles, tenant scope) the
// console's two busiest reads, "/api/v1/calls?limit=50" and
// "/api/v1/dashboard/summary", each for every tenant and for one (as the
// console asks), over a SQLite file of 100,000 calls and 10,000 detections
// (all of the last day).
//
// wrk's requests carry X-Forwarded-For from a pool of 9,000 addresses, and
// 127.0.0.1 is made a trusted proxy, so the rate limit (240 a minute per
// client) counts them without refusing: the pool stays under the 10,000 keys
// a window keeps apart (past them, new keys share one bucket and are refused).
// Needs wrk on the PATH (scripts/install-deps.sh installs it).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "internal/auth/claims.h"
#include "internal/controlplane/server.h"
#include "internal/httpserver/server.h"
#include "internal/storage/sqlite/test_support.h"

namespace orvel::controlplane {
namespace {

constexpr int kCalls = 100000;
constexpr int kDetections = 10000;
constexpr const char* kTenant = "00000000-0000-0000-0000-000000000001";

struct Figures {
  double rps = 0;
  std::string p99;
};

void Fail(const std::string& what) {
  std::fprintf(stderr, "controlplane_bench: %s\n", what.c_str());
  std::exit(1);
}

void Seed(sqlite::Handle& db) {
  const base::Context ctx;
  base::Status st = db.WithTx(ctx, [&](sqlite::Tx& tx) -> base::Status {
    for (auto [sql, arg] :
         {std::pair<const char*, const char*>{"INSERT INTO tenants (id, name, slug) VALUES (?, 'default', 'default')",
                                              kTenant},
          {"INSERT INTO agents (id, tenant_id, name, kind) VALUES ('a-1', ?, 'bench', 'agent')", kTenant},
          {"INSERT INTO sessions (id, tenant_id, agent_id, external_id) VALUES ('s-1', ?, 'a-1', 'x')", kTenant}}) {
      if (auto r = tx.Exec(sql, arg); !r.ok()) return r.error();
    }
    // Calls a second apart up to now; detections a few seconds apart within
    // the last day, a fifth of them high or critical.
    const base::Time now = base::RealClock().Now();
    for (int i = 0; i < kCalls; ++i) {
      char id[64];
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
      const std::string at = now.Add(-std::chrono::seconds(kCalls - i)).FormatRFC3339Nano();
      auto r = tx.Exec(
          "INSERT INTO calls (id, session_id, tenant_id, method, tool_name, request_payload, verdict, duration_ms, "
          "called_at) VALUES (?, 's-1', ?, 'tools/call', 'read_file', ?, ?, ?, ?)",
          std::string(id), kTenant, R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"read_file"}})",
          R"({"decision":"allow","reason":"no rule matched"})", i % 100, at);
      if (!r.ok()) return r.error();
    }
    static constexpr const char* kSeverities[] = {"info", "low", "medium", "high", "critical"};
    for (int i = 0; i < kDetections; ++i) {
      char id[64];
      std::snprintf(id, sizeof id, "00000000-0000-4000-9000-%012d", i);
      const std::string at = now.Add(-std::chrono::seconds(8 * (kDetections - i))).FormatRFC3339Nano();
      auto r = tx.Exec(
          "INSERT INTO detections (id, session_id, tenant_id, risk_score, severity, decision, evidence, created_at) "
          "VALUES (?, 's-1', ?, 0.5, ?, 'deny', '{}', ?)",
          std::string(id), kTenant, kSeverities[i % 5], at);
      if (!r.ok()) return r.error();
    }
    return base::OkStatus();
  });
  if (!st.ok()) Fail("seed: " + st.error().message());
}

Figures Wrk(const std::string& url, const std::string& script) {
  const std::string cmd = "wrk -t2 -c32 -d10s --latency -s " + script + " '" + url + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) Fail("cannot run wrk");
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (pclose(p) != 0) Fail("wrk failed (is it installed?):\n" + out);
  std::smatch m;
  Figures f;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) f.rps = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(\n\s+99%\s+(\S+))"))) f.p99 = m[1];
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses:\s+(\d+))"))) Fail("non-2xx answers:\n" + out);
  if (f.rps == 0) Fail("no figures from wrk:\n" + out);
  return f;
}

int Main() {
  sqlite::testing::TempDir dir;
  auto db = sqlite::testing::OpenMigrated(dir);
  if (!db.ok()) Fail(db.error().message());
  Seed((*db)->Pool());

  config::ControlPlaneConfig cfg;
  cfg.auth.allowed_origins = DesktopAllowedOrigins();
  ServerOptions opts;
  opts.access_log = [](std::string_view) {};  // measured, but not printed
  // wrk and the direct calls come from 127.0.0.1, taken as a proxy whose
  // "X-Forwarded-For" names the client.
  opts.trusted_proxies = *ratelimit::TrustedProxies::Parse({"127.0.0.1"});
  auto cp = New(cfg, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, opts);
  cp->SetSQLitePool(&(*db)->Pool());

  const httpserver::Handler& control_plane = cp->Handler();

  // The daemon's front door: the local identity, then the router.
  httpserver::Server server(
      [&](httpserver::Request& req, httpserver::Response& res) {
        auth::WithLocalSubject(req, "local", "", {"admin"});
        control_plane(req, res);
      },
      {});
  if (auto st = server.Listen("127.0.0.1:0"); !st.ok()) Fail(st.error().message());
  if (auto st = server.Start(); !st.ok()) Fail(st.error().message());

  const std::string script = dir.File("forwarded.lua");
  std::ofstream(script) << "local n = 0\n"
                           "request = function()\n"
                           "  n = n + 1\n"
                           "  local k = n % 9000\n"
                           "  return wrk.format(nil, nil, {[\"X-Forwarded-For\"] = \"10.\" .. math.floor(k / 250) .. "
                           "\".\" .. (k % 250) .. \".1\"})\n"
                           "end\n";
  // The handlers alone, without the network: where the time of a request goes.
  auto per_call = [](const httpserver::Handler& h, const std::string& target) {
    constexpr int kRuns = 500;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRuns; ++i) {
      auto req = httpserver::Request::Make("GET", target);
      req->headers.Set("X-Forwarded-For", "10.9." + std::to_string(i % 250) + ".1");
      auth::WithLocalSubject(*req, "local", "", {"admin"});
      httpserver::Response res;
      h(*req, res);
      if (res.status != 200) Fail("direct call answered " + std::to_string(res.status) + ": " + res.body);
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / kRuns;
  };
  struct Route {
    const char* name;
    std::string target;
    double us = 0;
    Figures wrk;
  };
  const std::string tenant = std::string("tenant_id=") + kTenant;
  std::vector<Route> routes{{"GET /healthz", "/healthz"},
                            {"GET /api/v1/calls?limit=50", "/api/v1/calls?limit=50"},
                            {"GET /api/v1/calls?limit=50&tenant_id", "/api/v1/calls?limit=50&" + tenant},
                            {"GET /api/v1/dashboard/summary", "/api/v1/dashboard/summary"},
                            {"GET /api/v1/dashboard/summary?tenant_id", "/api/v1/dashboard/summary?" + tenant}};
  for (Route& r : routes) r.us = per_call(control_plane, r.target);
  const std::string base = "http://" + server.Addr();
  for (Route& r : routes) r.wrk = Wrk(base + r.target, script);
  (void)server.Shutdown(std::chrono::seconds(5));

  std::printf("wrk -t2 -c32 -d10s over loopback; SQLite with %d calls and %d detections\n", kCalls, kDetections);
  std::printf("%-44s %12s %10s %8s %16s\n", "route", "requests/s", "p99", "ratio", "handler alone");
  for (const Route& r : routes) {
    std::printf("%-44s %12.0f %10s %8.2f %13.1f us\n", r.name, r.wrk.rps, r.wrk.p99.c_str(),
                r.wrk.rps / routes[0].wrk.rps, r.us);
  }
  return 0;
}

}  // namespace
}  // namespace orvel::controlplane

int main() { return orvel::controlplane::Main(); }
