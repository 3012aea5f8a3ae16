#include "cmd/orvel-desktop/daemon.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "cmd/orvel-desktop/frontdoor.h"
#include "cmd/orvel-desktop/instance_lock.h"
#include "cmd/orvel-desktop/private_files.h"
#include "cmd/orvel-desktop/startup.h"
#include "internal/approvals/bus.h"
#include "internal/approvals/sqlite_store.h"
#include "internal/approvals/workflow.h"
#include "internal/auth/claims.h"
#include "internal/base/queue.h"
#include "internal/console/handler.h"
#include "internal/controlplane/limits.h"
#include "internal/controlplane/server.h"
#include "internal/demo/runner.h"
#include "internal/endpointinventory/sqlite_store.h"
#include "internal/events/sqlite_recorder.h"
#include "internal/graph/graph.h"
#include "internal/graph/sqlite_store.h"
#include "internal/heartbeat/heartbeat.h"
#include "internal/httpserver/server.h"
#include "internal/policy/engine.h"
#include "internal/policy/rules/sqlite_store.h"
#include "internal/risk/engine.h"
#include "internal/semantic/cortex.h"
#include "internal/session/manager.h"
#include "internal/session/sqlite_store.h"
#include "internal/storage/sqlite/checkpointer.h"
#include "internal/storage/sqlite/db.h"
#include "internal/storage/sqlite/migrate.h"

namespace orvel::desktop {
namespace {

using std::chrono::seconds;

constexpr base::Duration kApprovalsTimeout = seconds(300);
constexpr base::Duration kHTTPShutdownDeadline = seconds(10);
// How long the gRPC server's stop lets the calls under way finish: its
// streams end at once, and a call waiting to write is answered at once
// when the writers' line ends, so the stop takes well under a second.
constexpr base::Duration kGRPCStopGrace = std::chrono::milliseconds(500);
constexpr base::Duration kAgeOutInterval = seconds(30);
constexpr base::Duration kAgeOutThreshold = seconds(60);
// How long a start with a migration pending waits for another program's
// write lock on the database.
constexpr base::Duration kMigrationLockWait = seconds(30);
// How long the stop waits, at most, to store the session changes a write
// failed to store before (beside another program's lock, say).
constexpr base::Duration kSessionsLastWrite = std::chrono::milliseconds(250);

}  // namespace

httpserver::Handler WithLocalSubject(httpserver::Handler router) {
  return [router = std::move(router)](httpserver::Request& req, httpserver::Response& res) {
    auth::WithLocalSubject(req, "local", "", {"admin"});
    router(req, res);
  };
}

base::Status RunDaemon(const base::Context& ctx, const DaemonOpts& opts, const DaemonDeps& deps) {
  const base::Logger& log = deps.logger;
  const base::Context bg;
  const uint64_t open_file_limit = RaiseOpenFileLimit(log);

  // What the start may refuse is refused before anything is made or
  // opened, with one line: the settings, the two ports, the data folder and
  // whether the database can be written. Both listeners are bound before
  // the database is touched, so that a second daemon started on the same
  // ports, or an address the daemon cannot listen on, ends it before it
  // writes anything (on other ports, the instance lock below stops it). The
  // HTTP server serves from Start on; `front` is set by then.
  auto http_opts = DesktopHTTPOptions(deps.env);
  if (!http_opts.ok()) return base::Error::Wrap(http_opts.error(), "orvel-desktop");
  auto trusted_proxies = DesktopTrustedProxies(deps.env);
  if (!trusted_proxies.ok()) return base::Error::Wrap(trusted_proxies.error(), "orvel-desktop");
  http_opts->logger = log;
  // Both listeners' caps fit the descriptors the process may open.
  const ConnectionLimits caps = ConnectionLimitsFor(open_file_limit, http_opts->max_connections);
  http_opts->max_connections = caps.http;
  http_opts->max_waiting = caps.http_waiting;
  httpserver::Handler front;
  httpserver::Server http([&front](httpserver::Request& req, httpserver::Response& res) { front(req, res); },
                          *http_opts);
  if (auto st = http.Listen(opts.http_addr); !st.ok()) return base::Error::Wrap(st.error(), "http listener");
  controlplane::ServerOptions cp_opts{.logger = log,
                                      .env = deps.env,
                                      .access_log = deps.access_log,
                                      .trusted_proxies = *trusted_proxies,
                                      .grpc_stop_grace = kGRPCStopGrace,
                                      .grpc_max_connections = caps.grpc};
  auto grpc_listener = controlplane::Server::ListenGRPC(opts.grpc_addr, cp_opts);
  if (!grpc_listener.ok()) return grpc_listener.error();
  // What the start makes from here on is taken away again if it is refused
  // before the daemon serves: the folders once the lock is let go, the
  // database's files while it is still held.
  StartUndo made_folders;
  auto folders = MakeDataFolder(opts.db_path);
  if (!folders.ok()) return folders.error();
  made_folders.Folders(std::move(*folders));
  // A read-only file system would otherwise surface only as SQLite's
  // "unable to open database file", naming no file.
  if (auto st = CheckDBWritable(opts.db_path); !st.ok()) return st.error();

  // One daemon per file: taken before the file is opened, and released
  // after it is closed.
  auto instance = InstanceLock::Acquire(opts.db_path);
  if (!instance.ok()) return instance.error();
  StartUndo made_files;
  made_files.Database(opts.db_path, instance->made(), instance->fd());
  // A file that is no database (a text given with -db by mistake) is
  // refused before its mode, or its folder's, is narrowed.
  if (auto st = CheckDBFile(opts.db_path, instance->fd()); !st.ok()) return st.error();
  log.Info("orvel-desktop: starting",
           {{"version", kVersion}, {"db", opts.db_path}, {"http", opts.http_addr}, {"grpc", opts.grpc_addr}});
  made_files.Modes(NarrowDataFiles(opts.db_path, instance->fd(), log));

  // Declared before everything that uses it, so it closes last.
  sqlite::Config db_cfg = sqlite::DefaultConfig();
  db_cfg.path = opts.db_path;
  db_cfg.on_damaged = [log, path = opts.db_path](const base::Error& cause) {
    log.Error("orvel-desktop: database is damaged; nothing more is written to it", {{"db", path}, {"error", cause}});
  };
  // One line when writes begin to fail for lack of space, one a minute
  // while they go on, one when a write succeeds again; each with a count.
  db_cfg.on_no_space = [log, path = opts.db_path](const sqlite::NoSpaceReport& report) {
    if (report.failing) {
      log.Warn("orvel-desktop: database writes fail for lack of space; not ready until one succeeds",
               {{"db", path}, {"failed", report.failed}, {"error", report.cause}});
    } else {
      log.Info("orvel-desktop: database writes succeed again", {{"db", path}, {"failed", report.failed}});
    }
  };
  auto opened = sqlite::NewDB(bg, db_cfg);
  if (!opened.ok()) return base::Error::Wrap(opened.error(), "orvel-desktop: open sqlite");
  std::unique_ptr<sqlite::DB> db = std::move(*opened);
  sqlite::Handle& pool = db->Pool();
  // A file the daemon cannot write is refused now, rather than every write
  // failing one by one behind a daemon that reads "ready".
  if (auto st = pool.CheckWritable(bg); !st.ok()) {
    return base::Error::New("database " + opts.db_path + " cannot be written: " + st.error().message());
  }

  if (auto st = MigrateAtStart(ctx, pool, kMigrationLockWait, log); !st.ok()) {
    return base::Error::Wrap(st.error(), "orvel-desktop: migrations");
  }
  log.Info("orvel-desktop: sqlite migrations applied");
  // Keeps the write-ahead log bounded while the daemon writes and empties it
  // once the writes stop. Stopped before the database closes.
  sqlite::Checkpointer checkpointer(pool);
  if (auto st = SeedDefaultTenant(bg, pool, log); !st.ok()) {
    return base::Error::Wrap(st.error(), "orvel-desktop: seed default tenant");
  }
  SettleDemoMode(bg, pool, deps.env, log);

  // Pending requests wait in the file, not in memory, and each tenant holds
  // a bounded number of them.
  std::shared_ptr<approvals::Store> approvals_store =
      approvals::NewSQLiteStore(pool, base::RealClock(), controlplane::kMaxPendingApprovals);
  std::shared_ptr<session::Store> session_store = session::NewSQLiteStore(pool);
  // The call graph is written on the caller's path: a queue in front of the
  // store would drop graph writes when full or when the daemon is killed.
  std::unique_ptr<graph::Store> graph_store = graph::NewSQLiteStore(&pool);
  std::shared_ptr<endpointinventory::Store> endpoint_store = endpointinventory::NewSQLiteStore(pool);
  std::shared_ptr<rules::Store> rules_store = rules::NewSQLiteStore(pool);
  std::shared_ptr<events::Recorder> recorder = events::NewSQLiteRecorder(pool);
  std::shared_ptr<approvals::Bus> bus = approvals::NewInProcBus();

  log.Info("orvel-desktop: semantic classifier", {{"provider", "cortex-regex"}});
  auto built_rules = BuildRulesEngine(bg, rules_store, deps.env, log);
  if (!built_rules.ok()) return built_rules.error();
  std::shared_ptr<rules::Engine> rules_engine = std::move(*built_rules);
  std::shared_ptr<risk::Engine> risk_engine = risk::NewEngine(risk::kDefaultWeights);
  auto classifier = std::make_shared<semantic::CortexClassifier>();
  std::shared_ptr<policy::Engine> policy_engine = policy::NewEngine(rules_engine, risk_engine, classifier, log);
  std::shared_ptr<graph::Engine> graph_engine = graph::NewEngineWithStore(std::move(graph_store), {.logger = log});
  std::shared_ptr<session::Manager> sessions = session::NewManagerWithStore(session_store, {.logger = log});
  std::shared_ptr<approvals::Workflow> workflow = approvals::NewWorkflowWithBus(
      bus, std::make_shared<approvals::NoOpNotifier>(), approvals_store, kApprovalsTimeout, {.logger = log});
  std::shared_ptr<demo::Runner> runner = demo::NewRunner(&pool, {.logger = log});

  httpserver::Handler console = deps.console;
  if (!console) {
    auto embedded = console::Handler();
    if (!embedded.ok()) return embedded.error();
    console = std::move(*embedded);
  }

  std::unique_ptr<controlplane::Server> cp =
      controlplane::New(DesktopControlPlaneConfig(opts.http_addr, opts.grpc_addr), policy_engine, rules_engine,
                        sessions, workflow, graph_engine, recorder, nullptr, std::move(cp_opts));
  cp->SetEndpointInventoryStore(endpoint_store);
  cp->SetSQLitePool(&pool);
  cp->SetDemoRunner(runner);
  const DemoMode demo_mode = ReadDemoMode(bg, pool, deps.env);
  cp->SetDemoEnabled(demo_mode.enabled());
  log.Info(
      "orvel-desktop: demo mode state",
      {{"enabled", demo_mode.enabled()}, {"persisted", demo_mode.persisted}, {"env_forced", demo_mode.env_forced}});

  const base::Context servers = base::Context::WithCancel(ctx);
  // The first result of a server task: each task puts one value when it
  // ends (an empty error when it ended without one), and there is room for
  // more values than writers, so no task ever waits on it.
  base::BoundedQueue<base::Error> results(3);

  // The daemon serves from here on: what the start made stays.
  made_folders.Keep();
  made_files.Keep();
  std::jthread grpc_task([&] {
    base::Status st = cp->ServeGRPC(servers, std::move(*grpc_listener));
    results.TryPush(st.error());
  });

  front = FrontDoor(WithLocalSubject(cp->Handler()), std::move(console));
  log.Info("orvel-desktop: HTTP listening", {{"addr", http.Addr()}});
  if (auto st = http.Start(); !st.ok()) {
    results.TryPush(base::Error::Wrap(st.error(), "http listener"));
  }

  // Damaged pages that the start did not read are looked for in the
  // background, so that readiness does not wait for a walk of the whole
  // file; a fault found there is logged and stops the writes (on_damaged).
  std::jthread quick_check([&] {
    base::Status st = pool.QuickCheck(servers);
    if (!st.ok() && !servers.Done() && pool.Damage().ok()) {
      log.Warn("orvel-desktop: database quick check did not run", {{"db", opts.db_path}, {"error", st.error()}});
    }
  });
  std::jthread agent_gc([&] { (void)cp->RunAgentGC(servers, {}); });
  std::jthread age_out = cp->StartEndpointAgeOutWorker(servers, kAgeOutInterval, kAgeOutThreshold);
  auto heartbeat = heartbeat::StartWorker(
      servers, &pool,
      {.endpoint = deps.env("ORVEL_TELEMETRY_ENDPOINT").value_or(""), .version = std::string(kVersion), .logger = log});

  std::optional<base::Error> first = results.Pop(servers);

  // Shutdown: the servers first, then every worker, the engines and the
  // database last. The writers' line ends first of all: the requests
  // waiting to write are answered failed at once rather than hold up the
  // servers' graceful stops (whatever another program holds on the file),
  // and nothing is written after its caller was told it failed, but for
  // the session changes memory holds that a write failed to store (a
  // quarantine answered 503 says it is stored later): they get one last
  // write first, if the database takes it within a moment.
  servers.Cancel();
  sessions->Stop(base::Context::WithTimeout(bg, kSessionsLastWrite));
  pool.StopWriters();
  (void)http.Shutdown(kHTTPShutdownDeadline);
  grpc_task.join();
  quick_check.join();
  agent_gc.join();
  if (age_out.joinable()) age_out.join();
  heartbeat.reset();
  runner->Shutdown();
  cp.reset();
  if (!first) log.Info("orvel-desktop: shutdown complete");
  workflow.reset();
  sessions.reset();
  graph_engine.reset();
  policy_engine.reset();
  checkpointer.Stop();
  (void)db->Close();
  if (first) return *first;
  return {};
}

}  // namespace orvel::desktop
