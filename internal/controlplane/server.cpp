/*
 * Builds the control plane's HTTP side and serves it. The constructor stores the engines and
 * stores, then makes an in-memory rate limiter, a quota manager and the REST authenticator on the
 * record's clock, and only then calls BuildRouter. BuildRouter assembles two middleware chains and
 * the route table. Every request passes the Host check, then the router-wide chain; top-level
 * routes add only an origin check and off-thread handling for their POSTs, while everything under
 * "/api/v1" runs the full authenticated chain. WriteContext and AfterWriteContext bound SQLite
 * writes, and ServeHTTP runs the built handler until its context ends.
 */
#include "internal/controlplane/server.h"

#include "internal/controlplane/helpers.h"
#include "internal/controlplane/router.h"
#include "internal/controlplane/ui.h"
#include "internal/transport/server_tls.h"

namespace orvel::controlplane {
namespace {

// The REST chain's rate: 240 requests per client (or tenant) per minute.
constexpr ratelimit::Config kRateLimit{240, std::chrono::seconds(60)};

}  // namespace

std::vector<std::string> DesktopAllowedOrigins() {
  return {std::string(kDemoOrigin), "http://localhost:5173", "http://127.0.0.1:5173", "http://localhost:4173",
          "http://127.0.0.1:4173"};
}

// Members are initialised in declaration order. A null clock falls back to the real clock, an
// empty env lookup to the process environment, and an empty ui_files span to the compiled-in
// files.
Server::Server(config::ControlPlaneConfig cfg, std::shared_ptr<policy::Engine> policy_engine,
               std::shared_ptr<rules::Engine> rules_engine, std::shared_ptr<session::Manager> session_manager,
               std::shared_ptr<approvals::Workflow> approval_wf, std::shared_ptr<graph::Engine> graph_engine,
               std::shared_ptr<events::Recorder> event_recorder, std::shared_ptr<postgres::DB> db,
               ServerOptions options)
    : cfg_(std::move(cfg)),
      policy_engine_(std::move(policy_engine)),
      rules_engine_(std::move(rules_engine)),
      session_manager_(std::move(session_manager)),
      approval_wf_(std::move(approval_wf)),
      graph_engine_(std::move(graph_engine)),
      event_recorder_(std::move(event_recorder)),
      db_(std::move(db)),
      logger_(options.logger),
      clock_(options.clock != nullptr ? options.clock : &base::RealClock()),
      env_(options.env ? options.env : base::ProcessEnv()),
      options_(options),
      ui_files_(options.ui_files.empty() ? UIFiles() : options.ui_files) {
  // The limiter allows 240 requests per 60 s window. It runs on clock_, so a test clock controls
  // when windows roll over.
  limiter_ = ratelimit::NewInMemoryLimiter(kRateLimit, clock_);
  // The quota manager shares clock_ with the limiter, so quota days and rate windows follow one
  // time source.
  quota_mgr_ = quota::NewManager(quota::NewInMemoryStore(), {}, "free", clock_);
  // The authenticator receives the auth config and the JWKS fetch options from ServerOptions. The
  // "/api/v1" chain captures a raw pointer to it, which stays valid only as long as this record
  // owns it.
  rest_auth_ = std::make_unique<auth::Authenticator>(
      cfg_.auth, auth::AuthenticatorOptions{.clock = clock_, .logger = logger_, .http = options.jwks_http});
  // BuildRouter must run last. The "/api/v1" chain reads limiter_, quota_mgr_ and rest_auth_, and
  // it calls rest_auth_->IsEnabled(); any earlier call would hand the chain null pointers.
  BuildRouter();
}

Server::~Server() = default;

// The handler captures a raw this, so it must not run after the record is destroyed.
httpserver::Handler Server::Bind(void (Server::*fn)(Request&, Response&)) {
  return [this, fn](Request& req, Response& res) { (this->*fn)(req, res); };
}

void Server::BuildRouter() {
  // The access log uses the sink from the options when one is given, otherwise standard output.
  router_chain_ = {RequestID(), AccessLog(options_.access_log ? options_.access_log : StdoutAccessLog()),
                   Recover(logger_), CORS(cfg_.auth.allowed_origins)};
  // A foreign page's request is refused before anything counts it; the
  // console's own requests draw on a budget apart from the other requests
  // of the same client.
  api_chain_ = {SameOrAllowedOrigin(cfg_.auth.allowed_origins),
                [auth = rest_auth_.get()](httpserver::Handler next) { return auth->Wrap(std::move(next)); },
                ratelimit::Middleware(ratelimit::TenantKey(TenantFromClaims, options_.trusted_proxies, FromOwnPage),
                                      limiter_, clock_),
                quota::Middleware(TenantAndPlanFromClaims, quota_mgr_, logger_),
                CSRF(rest_auth_->IsEnabled()),
                auth::RequireRoles(cfg_.auth.allowed_roles),
                TenantScope(),
                WritesOffIOThreads()};
  Router r;
  // Router-wide middleware is registered before any route, so it wraps every route, including the
  // probes and the "/ui" pages.
  for (const auto& mw : router_chain_) r.Use(mw);

  // Top-level routes: no authenticator, rate limit, quota, CSRF, role or
  // tenant check. Their state-changing POSTs refuse foreign origins, and are
  // handled off the threads that read requests.
  const std::vector<httpserver::Middleware> change{SameOrAllowedOrigin(cfg_.auth.allowed_origins), OffIOThreads};
  // The probes are plain GETs with no per-route middleware. Being GETs, they are handled on the
  // threads that read requests.
  r.Handle("GET", "/healthz", Bind(&Server::HandleHealthz));
  r.Handle("GET", "/readyz", Bind(&Server::HandleReadyz));
  r.Handle("GET", "/api/v1/demo/scenarios", Bind(&Server::HandleDemoListScenarios));
  // Each POST here adds the same pair, origin check then OffIOThreads. These routes are outside
  // the group, so no authenticator or rate limit applies.
  r.Handle("POST", "/api/v1/demo/scenarios/{id}/start", Bind(&Server::HandleDemoStart), change);
  r.Handle("POST", "/api/v1/demo/scenarios/{id}/stop", Bind(&Server::HandleDemoStop), change);
  r.Handle("POST", "/api/v1/demo/reset", Bind(&Server::HandleDemoReset), change);
  r.Handle("GET", "/api/v1/settings/demo-mode", Bind(&Server::HandleSettingsDemoModeGet));
  r.Handle("POST", "/api/v1/settings/demo-mode", Bind(&Server::HandleSettingsDemoModeSet), change);
  r.Handle("GET", "/api/v1/settings/telemetry", Bind(&Server::HandleSettingsTelemetryGet));
  r.Handle("POST", "/api/v1/settings/telemetry", Bind(&Server::HandleSettingsTelemetrySet), change);
  // Answers the path without a trailing slash with a 301 to "/ui/". The short HTML body links to
  // the same target.
  r.Handle("GET", "/ui", [](Request&, Response& res) {
    res.status = 301;
    res.headers.Set("Location", "/ui/");
    res.headers.Set("Content-Type", "text/html; charset=utf-8");
    res.body = "<a href=\"/ui/\">Moved Permanently</a>.\n\n";
  });
  // The wildcard takes every path under "/ui/", and HandleUI serves it from ui_files_.
  r.Handle("GET", "/ui/*", Bind(&Server::HandleUI));
  // Login and agent registration are top-level routes, so they reach their handlers without a
  // token, rate limit, quota or role check. Only the origin check and off-thread handling apply.
  r.Handle("POST", "/api/v1/auth/login", Bind(&Server::HandleDevLogin), change);
  r.Handle("POST", "/api/v1/agents/register", Bind(&Server::HandleAgentRegister), change);

  // The "/api/v1" group: its chain runs for every request under the prefix
  // that no top-level route takes, also when no route of its own matches.
  // In order: origin check, authenticator, rate limit, quota, CSRF, roles,
  // tenant scope; then what changes something is handled off the threads
  // that read requests.
  Router::Group& api = r.Mount("/api/v1");
  // The group's middleware is registered before its routes, so every route below runs behind the
  // whole chain in this order.
  for (const auto& mw : api_chain_) api.Use(mw);

  // Group paths are relative to the mount, so this route is GET "/api/v1/servers". The POST, PATCH
  // and DELETE routes need no extra middleware, because WritesOffIOThreads in the chain already
  // moves them off the I/O threads.
  api.Handle("GET", "/servers", Bind(&Server::HandleListServers));
  api.Handle("POST", "/servers", Bind(&Server::HandleCreateServer));
  api.Handle("GET", "/servers/{id}", Bind(&Server::HandleGetServer));
  api.Handle("GET", "/servers/{id}/tools", Bind(&Server::HandleListServerTools));
  api.Handle("GET", "/servers/{id}/diffs", Bind(&Server::HandleListServerDiffs));
  api.Handle("GET", "/agents", Bind(&Server::HandleListAgents));
  api.Handle("GET", "/agents/endpoints", Bind(&Server::HandleListAgentEndpoints));
  api.Handle("GET", "/policies", Bind(&Server::HandleListPolicies));
  api.Handle("POST", "/policies", Bind(&Server::HandleCreatePolicy));
  api.Handle("PATCH", "/policies/{id}", Bind(&Server::HandleUpdatePolicy));
  api.Handle("DELETE", "/policies/{id}", Bind(&Server::HandleDeletePolicy));
  api.Handle("GET", "/rules", Bind(&Server::HandleListRules));
  api.Handle("POST", "/rules", Bind(&Server::HandleCreateRule));
  api.Handle("PATCH", "/rules/{id}", Bind(&Server::HandleUpdateRule));
  api.Handle("DELETE", "/rules/{id}", Bind(&Server::HandleDeleteRule));
  api.Handle("POST", "/agents/{id}/promote", Bind(&Server::HandlePromoteAgent));
  api.Handle("POST", "/agents/{id}/block", Bind(&Server::HandleBlockAgent));
  api.Handle("POST", "/agents/bulk", Bind(&Server::HandleBulkAgentAction));
  api.Handle("GET", "/sessions", Bind(&Server::HandleListSessions));
  api.Handle("GET", "/sessions/{id}", Bind(&Server::HandleGetSession));
  api.Handle("POST", "/sessions/{id}/quarantine", Bind(&Server::HandleQuarantineSession));
  api.Handle("GET", "/events", Bind(&Server::HandleListEvents));
  api.Handle("GET", "/calls", Bind(&Server::HandleListCalls));
  api.Handle("GET", "/detections", Bind(&Server::HandleListDetections));
  api.Handle("GET", "/incidents", Bind(&Server::HandleListIncidents));
  api.Handle("POST", "/incidents", Bind(&Server::HandleCreateIncident));
  api.Handle("PATCH", "/incidents/{id}", Bind(&Server::HandleUpdateIncident));
  api.Handle("GET", "/incidents/{id}/evidence", Bind(&Server::HandleListEvidence));
  // Reads that may write, off the threads that read requests too: an
  // overdue approval is marked expired as it is read, and an export leaves
  // an audit row. The list only reads, but for its fallback, which defers
  // itself.
  api.Handle("GET", "/approvals", Bind(&Server::HandleListApprovals));
  // This GET lists OffIOThreads itself because WritesOffIOThreads leaves GET requests on the I/O
  // threads, while reading an overdue approval can write its expiry.
  api.Handle("GET", "/approvals/{id}", Bind(&Server::HandleGetApproval), {OffIOThreads});
  api.Handle("POST", "/approvals/{id}/decide", Bind(&Server::HandleDecideApproval));
  api.Handle("GET", "/graph/sessions/{id}", Bind(&Server::HandleGetSessionGraph));
  api.Handle("GET", "/graph/agents/{id}", Bind(&Server::HandleGetAgentGraph));
  api.Handle("GET", "/graph/agents/{id}/analyze", Bind(&Server::HandleAnalyzeAgent));
  api.Handle("GET", "/audit", Bind(&Server::HandleListAudit));
  // The export leaves an audit row, so it too is moved off the I/O threads even though it is a
  // GET.
  api.Handle("GET", "/tenant/export", Bind(&Server::HandleTenantExport), {OffIOThreads});
  api.Handle("GET", "/tenant/usage", Bind(&Server::HandleTenantUsage));
  // This route adds an "admin" role check on top of the group's allowed_roles check, so a caller
  // must pass both.
  api.Handle("DELETE", "/tenant/data", Bind(&Server::HandleTenantDelete), {auth::RequireRoles({"admin"})});
  api.Handle("GET", "/dashboard/summary", Bind(&Server::HandleDashboardSummary));
  api.Handle("GET", "/dashboard/risky-servers", Bind(&Server::HandleRiskyServers));
  api.Handle("GET", "/dashboard/changed-tools", Bind(&Server::HandleChangedTools));
  api.Handle("GET", "/dashboard/pending-approvals", Bind(&Server::HandleDashboardPendingApprovals));

  // Before any route or middleware: the Host check against DNS rebinding.
  handler_ = LocalHostOnly(r.Build());
}

// A null limiter is ignored, so the record always keeps a limiter.
void Server::SetLimiter(std::shared_ptr<ratelimit::Limiter> limiter) {
  if (limiter) limiter_ = std::move(limiter);
}

void Server::SetQuotaManager(std::shared_ptr<quota::Manager> manager) {
  if (manager) quota_mgr_ = std::move(manager);
}

base::Result<std::string> Server::ScopedTenant(const Request& req, std::string_view requested) const {
  return ScopedTenantID(req, requested, env_);
}

// The bound counts from req.arrived, so time spent queued for a worker comes out of the budget.
// For example, with a 5 s db_write_wait and 2 s spent waiting for a thread, the request's writes
// have 3 s left.
base::Context Server::WriteContext(const Request& req) const { return WriteBoundFrom(req.arrived); }

// The bound counts from now, so an audit row that follows a late change gets a full db_write_wait
// of its own.
base::Context Server::AfterWriteContext() const { return WriteBoundFrom(std::chrono::steady_clock::now()); }

base::Context Server::WriteBoundFrom(std::chrono::steady_clock::time_point start) const {
  // With no SQLite pool set, writes get the background context, which has no deadline.
  if (sqlite_pool_ == nullptr) return base::Context();
  const auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.db_write_wait);
  // The deadline's cause is sqlite::ErrLocked(), so a write that runs out its bound fails the same
  // way as one that waited out the busy timeout.
  return base::Context::WithDeadline(base::Context(), start + wait, sqlite::ErrLocked());
}

base::Status Server::ServeHTTP(const base::Context& ctx) {
  // Starts from the caller's HTTP options, then overwrites the four time-outs and the logger, so
  // callers cannot change these through ServerOptions.
  httpserver::Options opts = options_.http;
  opts.read_header_timeout = std::chrono::seconds(15);
  opts.read_timeout = std::chrono::seconds(15);
  opts.write_timeout = std::chrono::seconds(30);
  opts.idle_timeout = std::chrono::seconds(120);
  opts.logger = logger_;
  // tls_rest is used only when it is enabled; otherwise the shared tls block decides.
  const config::TLSConfig& block = cfg_.tls_rest.enabled ? cfg_.tls_rest : cfg_.tls;
  auto tls = transport::ServerTLSConfig(block);
  if (!tls.ok()) return base::Error::Wrap(tls.error(), "control-plane: TLS config");
  // An empty config from ServerTLSConfig means TLS is off, and the server listens in plain HTTP.
  if (*tls) {
    auto ssl = transport::NewServerSSLContext(**tls);
    if (!ssl.ok()) return base::Error::Wrap(ssl.error(), "control-plane: TLS config");
    opts.tls = *ssl;
  }
  httpserver::Server server(handler_, opts);
  // Listening before Start means a bad address fails with the "listen" prefix. It also lets Addr()
  // log the port actually bound.
  if (auto st = server.Listen(cfg_.http_listen_addr); !st.ok()) {
    return base::Error::Wrap(st.error(), "control-plane: listen " + cfg_.http_listen_addr);
  }
  logger_.Info("control-plane: REST API listening", {{"addr", server.Addr()}});
  if (auto st = server.Start(); !st.ok()) return st;
  // Blocks until ctx ends. Requests are served on the server's own threads in the meantime.
  ctx.Wait();
  logger_.Info("control-plane: shutting down REST API");
  // Shutdown gets 30 s to finish in-flight requests, and its status is what ServeHTTP returns.
  return server.Shutdown(std::chrono::seconds(30));
}

std::unique_ptr<Server> New(config::ControlPlaneConfig cfg, std::shared_ptr<policy::Engine> policy_engine,
                            std::shared_ptr<rules::Engine> rules_engine,
                            std::shared_ptr<session::Manager> session_manager,
                            std::shared_ptr<approvals::Workflow> approval_wf,
                            std::shared_ptr<graph::Engine> graph_engine,
                            std::shared_ptr<events::Recorder> event_recorder, std::shared_ptr<postgres::DB> db,
                            ServerOptions options) {
  // Only forwards to the constructor, which cannot fail, so the pointer returned is never null.
  return std::make_unique<Server>(std::move(cfg), std::move(policy_engine), std::move(rules_engine),
                                  std::move(session_manager), std::move(approval_wf), std::move(graph_engine),
                                  std::move(event_recorder), std::move(db), std::move(options));
}

}  // namespace orvel::controlplane
