// The control plane: one record holding the daemon's configuration, its
// engines and stores, and the HTTP router that carries the REST API under
// "/api/v1", the health and readiness probes and the simple dashboard page
// at "/ui/". The gRPC side of the same record is in the grpc_*.cpp files.
//
//   auto cp = controlplane::New(cfg, policy, rules, sessions, approvals, graph, recorder, /*db=*/nullptr);
//   cp->SetEndpointInventoryStore(endpoints);
//   cp->SetSQLitePool(&db->Pool());
//   cp->SetDemoRunner(runner);
//   cp->SetDemoEnabled(demo_on);
//   httpserver::Server http(front_door(cp->Handler()), {.read_header_timeout = 10s});
//
// Layout for the files of this package: every handler is a member function
// declared below. Each area defines its handlers in a file of its own
// (handlers_<area>.cpp for REST, grpc_<service>.cpp for gRPC); until then a
// handler's placeholder in stubs_rest.cpp or stubs_grpc.cpp answers 501
// {"error":"not implemented"}. Landing an area deletes its lines from the
// stubs file and adds its file to CMakeLists.txt. State an area needs goes
// into its section of the record below.
//
// Requests that change something (every method but GET, HEAD and OPTIONS,
// and the few reads that may write) are handled off the HTTP server's I/O
// threads, on its wait workers (WritesOffIOThreads), and their writes to
// the SQLite file wait for their turn until one busy timeout after the
// request arrived (WriteContext). So while another program holds the file's
// write lock, reads, "/healthz" and the console are answered at once, and
// every REST writer is answered about one busy timeout after it came,
// however many wait beside it, on a bounded set of threads: those queued
// behind the ones waiting find their bound passed, or nearly, when their
// turn comes. A request whose client goes away is not noticed: its write
// waits on and is made if the lock is let go within its bound.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "internal/approvals/workflow.h"
#include "internal/auth/authenticator.h"
#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/config/config.h"
#include "internal/controlplane/middleware.h"
#include "internal/demo/runner.h"
#include "internal/endpointinventory/store.h"
#include "internal/events/recorder.h"
#include "internal/graph/graph.h"
#include "internal/httpserver/content.h"
#include "internal/httpserver/response.h"
#include "internal/httpserver/server.h"
#include "internal/policy/engine.h"
#include "internal/policy/rules/engine.h"
#include "internal/quota/quota.h"
#include "internal/ratelimit/limiter.h"
#include "internal/session/manager.h"
#include "internal/storage/postgres/db.h"
#include "internal/storage/sqlite/handle.h"
#include "internal/transport/listener.h"

namespace orvel::controlplane {

// The maker's public demo site, one of the daemon's allowed origins.
inline constexpr std::string_view kDemoOrigin = "https://demo.orvel.example";

// The allowed CORS origins the daemon configures: the demo origin, then the
// four local development origins.
std::vector<std::string> DesktopAllowedOrigins();

// What the tests and the daemon host may change; the defaults are the
// daemon's.
struct ServerOptions {
  base::Logger logger;
  const base::Clock* clock = nullptr;  // rate windows, quota days, token times; null: the real clock
  base::EnvLookup env;                 // ORVEL_ENV; empty: the process environment
  AccessLogSink access_log;            // empty: standard output
  // The proxies whose "X-Forwarded-For" names the client the rate limit
  // counts; none: every client is counted by its own address.
  ratelimit::TrustedProxies trusted_proxies;
  // The files behind "/ui/" (names "ui/..."); empty: those compiled in.
  std::span<const httpserver::EmbeddedFile> ui_files;
  httpclient::Options jwks_http;  // the key-set fetch (10 s)
  httpserver::Options http;       // ServeHTTP's server; its time-outs are replaced by the record's
  // How long a REST request's writes to the SQLite file may wait for their
  // turn, counted from the request's arrival (Server::WriteContext): the
  // file's busy timeout.
  base::Duration db_write_wait = sqlite::Handle::Options{}.busy_timeout;
  // How long ServeGRPC's graceful stop may take before the calls under way
  // are ended (streams end at once).
  base::Duration grpc_stop_grace = std::chrono::seconds(30);
  // The gRPC listener's bounds: connections held at once (those waiting for
  // their first byte and those served); how long a connection may take to
  // send its first byte, and then to finish its HTTP/2 handshake; how long
  // a connection with no call under way stays open (one that never carried
  // a call is closed this long after it opened; one that has, one to two
  // times this long after its last call ended). The daemon sets the first
  // from its descriptor limit.
  size_t grpc_max_connections = 1024;
  base::Duration grpc_handshake_timeout = std::chrono::seconds(10);
  base::Duration grpc_idle_timeout = std::chrono::minutes(5);
  // How long a WatchDecision of a request known nowhere waits before it
  // answers EXPIRED: the daemon workflow's time-out, the longest a request
  // made now without an expiry of its own stays pending.
  base::Duration grpc_unknown_watch_wait = std::chrono::minutes(5);
};

// The agent collector's settings (RunAgentGC).
struct AgentGCConfig {
  base::Duration stale_after{0};  // 0 or less: 15 minutes
  base::Duration interval{0};     // 0 or less: 5 minutes
};

class Server {
 public:
  using Request = httpserver::Request;
  using Response = httpserver::Response;

  Server(config::ControlPlaneConfig cfg, std::shared_ptr<policy::Engine> policy_engine,
         std::shared_ptr<rules::Engine> rules_engine, std::shared_ptr<session::Manager> session_manager,
         std::shared_ptr<approvals::Workflow> approval_wf, std::shared_ptr<graph::Engine> graph_engine,
         std::shared_ptr<events::Recorder> event_recorder, std::shared_ptr<postgres::DB> db,
         ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The router: every route of the table behind the Host check. It stays
  // valid as long as this record.
  const httpserver::Handler& Handler() const { return handler_; }

  // Plain stores; call them before serving starts.
  void SetEndpointInventoryStore(std::shared_ptr<endpointinventory::Store> store) {
    endpoint_store_ = std::move(store);
  }
  void SetSQLitePool(sqlite::Handle* pool) { sqlite_pool_ = pool; }
  void SetDemoRunner(std::shared_ptr<demo::Runner> runner) { demo_runner_ = std::move(runner); }
  // Demo mode on or off; safe at any time.
  void SetDemoEnabled(bool on) { demo_enabled_.store(on); }
  bool DemoEnabled() const { return demo_enabled_.load(); }
  // Replace the record's limiter or quota manager when given one (null is
  // ignored). The "/api/v1" chain keeps the ones `New` built; what reads
  // the record at request time (the tenant usage endpoint) sees the new one.
  void SetLimiter(std::shared_ptr<ratelimit::Limiter> limiter);
  void SetQuotaManager(std::shared_ptr<quota::Manager> manager);
  const std::shared_ptr<ratelimit::Limiter>& limiter() const { return limiter_; }
  const std::shared_ptr<quota::Manager>& quota_manager() const { return quota_mgr_; }
  const config::ControlPlaneConfig& cfg() const { return cfg_; }
  // The router-wide middleware and the "/api/v1" group's chain as New built
  // them, outermost first (for benchmarks and tests that mount a route of
  // their own behind the same steps).
  const std::vector<httpserver::Middleware>& router_chain() const { return router_chain_; }
  const std::vector<httpserver::Middleware>& api_chain() const { return api_chain_; }

  // Serves the router on the record's HTTP address (TLS from `tls_rest`,
  // else `tls`) until `ctx` ends, then shuts down within 30 s. Fails with
  // "control-plane: listen %s: %w" or "control-plane: TLS config: %w".
  base::Status ServeHTTP(const base::Context& ctx);

  // ---- gRPC side (grpc_*.cpp) ----
  // Serves the health service and the five tarnix.v1 services on
  // `grpc_listen_addr` (TLS from `tls_grpc`, else `tls`) until `ctx` ends;
  // then stops gracefully: the streams (WatchDecision, StreamPolicyUpdates)
  // end at once, Unavailable "server stopping", and running calls may
  // finish for 30 s (ServerOptions::grpc_stop_grace), after which their
  // contexts are cancelled (a write under way commits before its call is
  // answered, or not at all) and they are ended. Returns
  // no error after that stop; fails at start with "control-plane: gRPC
  // listen %s: %w" or "control-plane: gRPC TLS config: %w". Serves on
  // `listener` when given one (from ListenGRPC on the same address), so
  // that a host can find an address it cannot listen on before it makes
  // anything.
  base::Status ServeGRPC(const base::Context& ctx, std::unique_ptr<transport::BoundedListener> listener = nullptr);
  // The listener ServeGRPC serves on: bound on `addr` with the bounds of
  // `options` (grpc_max_connections, grpc_handshake_timeout), listening,
  // and taking no connection until ServeGRPC starts it. Error:
  // "control-plane: gRPC listen %s: %w".
  static base::Result<std::unique_ptr<transport::BoundedListener>> ListenGRPC(std::string_view addr,
                                                                              const ServerOptions& options);
  // The address ServeGRPC listens on ("127.0.0.1:9090", the port chosen
  // for port 0); empty until it listens.
  std::string GRPCAddr() const;
  // Starts the endpoint age-out task (every `interval`, rows last seen more
  // than `threshold` ago are deleted; 0 or less: 30 s and 60 s); it ends
  // when `ctx` is cancelled or the returned thread is asked to stop, and is
  // joined when that thread is destroyed (before the database closes). An
  // empty thread without an endpoint inventory store.
  std::jthread StartEndpointAgeOutWorker(const base::Context& ctx, base::Duration interval, base::Duration threshold);
  // Notes that `host` of `tenant` reported at `at` (nothing for an empty
  // tenant or host).
  void NoteHostPresence(std::string_view tenant, std::string_view host, base::Time at);
  // The hosts of `tenant` that reported at or after `since`. Drops the
  // entries of every tenant older than `since`.
  int64_t ActiveHostCount(std::string_view tenant, base::Time since);
  // How long a host counts as active after its last report; the age-out
  // worker drops older entries of the host-presence table.
  static constexpr base::Duration kActiveHostWindow = std::chrono::seconds(120);

  // ---- agent collector (handlers_agents.cpp) ----
  // Runs until `ctx` ends: a sweep at once, then one every interval.
  base::Status RunAgentGC(const base::Context& ctx, AgentGCConfig config);
  // One sweep: live, unblocked agents last seen more than `stale_after`
  // before now (the record's clock) get their tombstone; the number of
  // agents swept (0 without a server database). Error "agent-gc: sweep: %w".
  base::Result<int64_t> SweepStaleAgents(const base::Context& ctx, base::Duration stale_after);

  // ---- probes and the dashboard page (this package's core) ----
  void HandleHealthz(Request& req, Response& res);
  void HandleReadyz(Request& req, Response& res);
  void HandleUI(Request& req, Response& res);

  // ---- REST handlers (handlers_<area>.cpp) ----
  void HandleDemoListScenarios(Request& req, Response& res);
  void HandleDemoStart(Request& req, Response& res);
  void HandleDemoStop(Request& req, Response& res);
  void HandleDemoReset(Request& req, Response& res);
  void HandleSettingsDemoModeGet(Request& req, Response& res);
  void HandleSettingsDemoModeSet(Request& req, Response& res);
  void HandleSettingsTelemetryGet(Request& req, Response& res);
  void HandleSettingsTelemetrySet(Request& req, Response& res);
  void HandleDevLogin(Request& req, Response& res);
  void HandleAgentRegister(Request& req, Response& res);

  void HandleListServers(Request& req, Response& res);
  void HandleCreateServer(Request& req, Response& res);
  void HandleGetServer(Request& req, Response& res);
  void HandleListServerTools(Request& req, Response& res);
  void HandleListServerDiffs(Request& req, Response& res);
  void HandleListAgents(Request& req, Response& res);
  void HandleListAgentEndpoints(Request& req, Response& res);  // gRPC side's area (endpoint process reports)
  void HandleListPolicies(Request& req, Response& res);
  void HandleCreatePolicy(Request& req, Response& res);
  void HandleUpdatePolicy(Request& req, Response& res);
  void HandleDeletePolicy(Request& req, Response& res);
  void HandleListRules(Request& req, Response& res);
  void HandleCreateRule(Request& req, Response& res);
  void HandleUpdateRule(Request& req, Response& res);
  void HandleDeleteRule(Request& req, Response& res);
  void HandlePromoteAgent(Request& req, Response& res);
  void HandleBlockAgent(Request& req, Response& res);
  void HandleBulkAgentAction(Request& req, Response& res);
  void HandleListSessions(Request& req, Response& res);
  void HandleGetSession(Request& req, Response& res);
  void HandleQuarantineSession(Request& req, Response& res);
  void HandleListEvents(Request& req, Response& res);
  void HandleListCalls(Request& req, Response& res);
  void HandleListDetections(Request& req, Response& res);
  void HandleListIncidents(Request& req, Response& res);
  void HandleCreateIncident(Request& req, Response& res);
  void HandleUpdateIncident(Request& req, Response& res);
  void HandleListEvidence(Request& req, Response& res);
  void HandleListApprovals(Request& req, Response& res);
  void HandleGetApproval(Request& req, Response& res);
  void HandleDecideApproval(Request& req, Response& res);
  void HandleGetSessionGraph(Request& req, Response& res);
  void HandleGetAgentGraph(Request& req, Response& res);
  void HandleAnalyzeAgent(Request& req, Response& res);
  void HandleListAudit(Request& req, Response& res);
  void HandleTenantExport(Request& req, Response& res);
  void HandleTenantUsage(Request& req, Response& res);
  void HandleTenantDelete(Request& req, Response& res);
  void HandleDashboardSummary(Request& req, Response& res);
  void HandleRiskyServers(Request& req, Response& res);
  void HandleChangedTools(Request& req, Response& res);
  void HandleDashboardPendingApprovals(Request& req, Response& res);

  // ---- helpers of the handlers (helpers.cpp) ----
  // Best-effort audit row for a change made through the API: written only
  // with a recorder and a tenant (the claims' when `tenant` is empty); a
  // failure is one warning "control-plane: audit write failed". The row
  // waits within the request's bound (WriteContext): it is the request's
  // only write to the SQLite file.
  void RecordAudit(const Request& req, std::string_view tenant, std::string_view action, std::string_view resource_kind,
                   events::JsonMap payload, std::string_view resource_id);
  // As RecordAudit, the row's wait bounded by `write` (AfterWriteContext for
  // the row of a change written to the SQLite file within the request's
  // bound, so that a change made just before that bound keeps its row).
  void RecordAuditWithin(const base::Context& write, const Request& req, std::string_view tenant,
                         std::string_view action, std::string_view resource_kind, events::JsonMap payload,
                         std::string_view resource_id);
  // The row of a decision made, its wait bounded by AfterWriteContext.
  void RecordApprovalDecisionAudit(const Request& req, std::string_view tenant, std::string_view actor_id,
                                   std::string_view approval_id, events::JsonMap payload);
  // ScopedTenantID with the record's environment.
  base::Result<std::string> ScopedTenant(const Request& req, std::string_view requested) const;
  // The context of a request's writes to the SQLite file: their waits for
  // the writers' turn end `db_write_wait` after the request arrived, however
  // long it waited for a thread before, and then fail as a write that
  // waited out the busy timeout in line does (sqlite::ErrLocked(), "database
  // is locked"); so does a write begun in time whose commit comes after.
  // Every REST writer is thus answered about one busy timeout after it
  // came, however many wait beside it. Without a SQLite file, the
  // background context.
  base::Context WriteContext(const Request& req) const;
  // The context of a write that follows the request's change once that is
  // made (its audit row): a bound of its own, `db_write_wait` from now, that
  // ends as WriteContext's does. A change made just before the request's
  // bound thus keeps what goes with it; the answer may wait up to that
  // bound again, only while another program takes the lock back at once.
  // Without a SQLite file, the background context.
  base::Context AfterWriteContext() const;

 private:
  void BuildRouter();
  // WriteContext's bound, `db_write_wait` from `start`.
  base::Context WriteBoundFrom(std::chrono::steady_clock::time_point start) const;
  // A member function as a route handler.
  httpserver::Handler Bind(void (Server::*fn)(Request&, Response&));

  // ---- the record ----
  const config::ControlPlaneConfig cfg_;
  const std::shared_ptr<policy::Engine> policy_engine_;  // held; no request path calls it
  const std::shared_ptr<rules::Engine> rules_engine_;
  const std::shared_ptr<session::Manager> session_manager_;
  const std::shared_ptr<approvals::Workflow> approval_wf_;
  const std::shared_ptr<graph::Engine> graph_engine_;
  const std::shared_ptr<events::Recorder> event_recorder_;  // may be null
  const std::shared_ptr<postgres::DB> db_;                  // the server database; null in the daemon
  sqlite::Handle* sqlite_pool_ = nullptr;
  std::shared_ptr<demo::Runner> demo_runner_;
  std::atomic<bool> demo_enabled_{false};
  std::shared_ptr<endpointinventory::Store> endpoint_store_;
  std::shared_ptr<ratelimit::Limiter> limiter_;
  std::shared_ptr<quota::Manager> quota_mgr_;

  const base::Logger logger_;
  const base::Clock* const clock_;
  const base::EnvLookup env_;
  const ServerOptions options_;

  // ---- gRPC side's state ----
  // The services (grpc_*.cpp), each a part of this record.
  class RPCBase;
  class EventRPC;
  class EndpointRPC;
  class ApprovalRPC;
  class InventoryRPC;
  class PolicyRPC;
  class DecisionWatches;
  std::mutex host_presence_mu_;
  std::map<std::string, base::Time, std::less<>> host_presence_;  // tenant and host to last report; guarded above
  mutable std::mutex grpc_addr_mu_;
  std::string grpc_addr_;  // guarded above

  // ---- REST side's state ----

  // ---- the router (built last: it refers to everything above) ----
  std::unique_ptr<auth::Authenticator> rest_auth_;  // the "/api/v1" chain's
  std::vector<httpserver::Middleware> router_chain_;
  std::vector<httpserver::Middleware> api_chain_;
  httpserver::EmbeddedDir ui_files_;
  httpserver::Handler handler_;
};

// The record with its router built; cannot fail.
std::unique_ptr<Server> New(config::ControlPlaneConfig cfg, std::shared_ptr<policy::Engine> policy_engine,
                            std::shared_ptr<rules::Engine> rules_engine,
                            std::shared_ptr<session::Manager> session_manager,
                            std::shared_ptr<approvals::Workflow> approval_wf,
                            std::shared_ptr<graph::Engine> graph_engine,
                            std::shared_ptr<events::Recorder> event_recorder, std::shared_ptr<postgres::DB> db,
                            ServerOptions options = {});

}  // namespace orvel::controlplane
