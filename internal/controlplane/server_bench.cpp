// Requests per second and p99 latency of the daemon's HTTP path, measured
// with wrk over loopback: GET /healthz, and a list of 50 calls read from a
// SQLite table of 10,000 rows behind the whole "/api/v1" chain (Host check,
// request identifier, access log, recovery, CORS, authenticator, rate
// limit, quota, CSRF, roles, tenant scope). The list handler stands in for
// the calls list until that route is served; both run on the same server.
//
// wrk's requests carry X-Forwarded-For from a pool of 50,000 addresses, so
// the rate limit (240 a minute per client) counts them without refusing.
// Needs wrk on the PATH (scripts/install-deps.sh installs it).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>

#include "internal/auth/claims.h"
#include "internal/controlplane/helpers.h"
#include "internal/controlplane/router.h"
#include "internal/controlplane/server.h"
#include "internal/httpserver/server.h"
#include "internal/storage/sqlite/test_support.h"

namespace orvel::controlplane {
namespace {

constexpr int kRows = 10000;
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
    const base::Time start = base::Time::FromCivil(2026, 1, 2);
    for (int i = 0; i < kRows; ++i) {
      char id[64];
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
      const std::string at = start.Add(std::chrono::seconds(i)).FormatRFC3339Nano();
      auto r = tx.Exec(
          "INSERT INTO calls (id, session_id, tenant_id, method, tool_name, request_payload, verdict, duration_ms, "
          "called_at) VALUES (?, 's-1', ?, 'tools/call', 'read_file', ?, ?, ?, ?)",
          std::string(id), kTenant, R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"read_file"}})",
          R"({"decision":"allow","reason":"no rule matched"})", i % 100, at);
      if (!r.ok()) return r.error();
    }
    return base::OkStatus();
  });
  if (!st.ok()) Fail("seed: " + st.error().message());
}

// GET /api/v1/bench/calls: the newest calls of the tenant, paginated.
httpserver::Handler ListCalls(sqlite::Handle& db) {
  return [&db](httpserver::Request& req, httpserver::Response& res) {
    const Pagination page = ParsePagination(req);
    auto rows = db.Query(base::Context(),
                         "SELECT id, session_id, method, tool_name, verdict, duration_ms, called_at FROM calls "
                         "WHERE tenant_id = ? ORDER BY called_at DESC LIMIT ? OFFSET ?",
                         std::string(req.QueryValue("tenant_id")), page.limit, page.offset);
    if (!rows.ok()) return WriteJSONError(res, 500, "database query failed");
    base::Json list = base::Json::array();
    while (rows->Next()) {
      list.push_back({{"id", rows->Text(0)},
                      {"session_id", rows->Text(1)},
                      {"method", rows->Text(2)},
                      {"tool_name", rows->Text(3)},
                      {"verdict", base::ParseJson(rows->TextView(4)).value_or(nullptr)},
                      {"duration_ms", rows->Int64(5)},
                      {"called_at", ParseSQLiteTimestamp(rows->TextView(6)).Format()}});
    }
    if (!rows->Err().ok()) return WriteJSONError(res, 500, "database query failed");
    WriteJSON(res, 200, list);
  };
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
  auto cp = New(cfg, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, opts);
  cp->SetSQLitePool(&(*db)->Pool());

  Router bench;
  for (const auto& mw : cp->router_chain()) bench.Use(mw);
  Router::Group& api = bench.Mount("/api/v1");
  for (const auto& mw : cp->api_chain()) api.Use(mw);
  api.Handle("GET", "/bench/calls", ListCalls((*db)->Pool()));
  const httpserver::Handler list = LocalHostOnly(bench.Build());
  const httpserver::Handler& control_plane = cp->Handler();

  // The daemon's front door: the local identity, then the router.
  httpserver::Server server(
      [&](httpserver::Request& req, httpserver::Response& res) {
        auth::WithLocalSubject(req, "local", "", {"admin"});
        (req.path == "/api/v1/bench/calls" ? list : control_plane)(req, res);
      },
      {});
  if (auto st = server.Listen("127.0.0.1:0"); !st.ok()) Fail(st.error().message());
  if (auto st = server.Start(); !st.ok()) Fail(st.error().message());

  const std::string script = dir.File("forwarded.lua");
  std::ofstream(script) << "local n = 0\n"
                           "request = function()\n"
                           "  n = n + 1\n"
                           "  local k = n % 50000\n"
                           "  return wrk.format(nil, nil, {[\"X-Forwarded-For\"] = \"10.\" .. math.floor(k / 250) .. "
                           "\".\" .. (k % 250) .. \".1\"})\n"
                           "end\n";
  // The handlers alone, without the network: where the time of a request goes.
  auto per_call = [](const httpserver::Handler& h, const std::string& target) {
    constexpr int kCalls = 2000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      auto req = httpserver::Request::Make("GET", target);
      req->headers.Set("X-Forwarded-For", "10.9." + std::to_string(i % 250) + ".1");
      auth::WithLocalSubject(*req, "local", "", {"admin"});
      httpserver::Response res;
      h(*req, res);
      if (res.status != 200) Fail("direct call answered " + std::to_string(res.status) + ": " + res.body);
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / kCalls;
  };
  const double health_us = per_call(control_plane, "/healthz");
  const double list_us = per_call(list, "/api/v1/bench/calls?limit=50&tenant_id=" + std::string(kTenant));

  const std::string base = "http://" + server.Addr();
  const Figures health = Wrk(base + "/healthz", script);
  const Figures calls = Wrk(base + "/api/v1/bench/calls?limit=50&tenant_id=" + std::string(kTenant), script);
  (void)server.Shutdown(std::chrono::seconds(5));

  std::printf("wrk -t2 -c32 -d10s over loopback; %d calls rows in SQLite\n", kRows);
  std::printf("%-40s %14s %10s\n", "route", "requests/s", "p99");
  std::printf("%-40s %14.0f %10s\n", "GET /healthz", health.rps, health.p99.c_str());
  std::printf("%-40s %14.0f %10s\n", "GET /api/v1/... calls list (limit 50)", calls.rps, calls.p99.c_str());
  std::printf("ratio list / healthz: %.2f\n", calls.rps / health.rps);
  std::printf("handler alone, one thread: /healthz %.1f us, calls list %.1f us\n", health_us, list_us);
  return 0;
}

}  // namespace
}  // namespace orvel::controlplane

int main() { return orvel::controlplane::Main(); }
