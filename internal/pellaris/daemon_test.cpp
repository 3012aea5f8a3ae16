/*
 * Runs RunDaemon end to end against local servers and in-process gRPC fakes. Each test checks
 * which recorder and Redis client start-up chose, what was logged and what reached the fakes. The
 * fixture's Run writes a YAML file into a temporary HOME, runs the daemon on its own thread and
 * polls a condition. It then cancels the context, joins the thread and returns the routine's
 * status. A hook on the core fills chosen_, and start_task_ lets a test make thread starts fail.
 */
#include "internal/pellaris/daemon.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "internal/events/grpc_recorder.h"
#include "internal/events/pg_recorder.h"
#include "internal/pellaris/hostid.h"
#include "internal/storage/sqlite/test_support.h"
#include "internal/testservers/servers.h"
#include "tarnix/v1/events.grpc.pb.h"
#include "tarnix/v1/inventory.grpc.pb.h"

namespace orvel::pellaris {
namespace {

using namespace std::chrono_literals;

// The daemon's process inventory stand-in: the host ids it was sent.
class FakeInventory final : public tarnix::v1::EndpointInventoryService::Service {
 public:
  // Each report is stored as host id and OS joined by a slash, for comparison with strings such as
  // "fixed-host/linux". The mutex guards against concurrent gRPC handler threads.
  grpc::Status ReportAgentProcesses(grpc::ServerContext*, const tarnix::v1::AgentProcessReport* r,
                                    tarnix::v1::AgentProcessReportAck*) override {
    std::lock_guard lock(mu_);
    hosts_.push_back(r->host_id() + "/" + r->host_os());
    return grpc::Status::OK;
  }
  // Returns a copy under the lock, so the test thread can poll it while reports keep arriving.
  std::vector<std::string> hosts() {
    std::lock_guard lock(mu_);
    return hosts_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> hosts_;
};

// A daemon stand-in that keeps the events and process reports it is sent.
class FakeEvents final : public tarnix::v1::EventService::Service {
 public:
  // Port 0 lets the system pick a free port, which is stored in port_ once the server starts. Both
  // services share the one server, so a single address serves events and inventory.
  FakeEvents() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    builder.RegisterService(&inventory);
    server_ = builder.BuildAndStart();
  }
  // In-flight calls get up to five seconds before the server stops.
  ~FakeEvents() override { server_->Shutdown(std::chrono::system_clock::now() + 5s); }
  FakeInventory inventory;
  // Only each event's payload JSON is kept, which is enough to search for the recorded action.
  grpc::Status PublishEvent(grpc::ServerContext*, const tarnix::v1::Event* e, tarnix::v1::EventAck*) override {
    std::lock_guard lock(mu_);
    actions_.push_back(e->payload_json());
    return grpc::Status::OK;
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> received() {
    std::lock_guard lock(mu_);
    return actions_;
  }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  std::vector<std::string> actions_;
};

// What start-up chose, seen when the core was built.
struct Chosen {
  // Empty when neither recorder type was built.
  std::string recorder;  // "grpc", "pg" or ""
  bool redis = false;
};

class RunDaemonTest : public ::testing::Test {
 protected:
  // Writes the configuration (YAML) and runs the agent until `until` is
  // true of the log (or 30 s pass), then stops it. The routine's result.
  base::Status Run(const std::string& yaml, const std::function<bool()>& until,
                   const std::function<void(const Pellaris&)>& on_core = nullptr) {
    const std::string file = dir_.File("agent.yaml");
    std::ofstream(file) << yaml;
    const base::Context ctx = base::Context::WithCancel(base::Context());
    // HOME points at the temporary directory so any host id file lands there; the debug level lets
    // every record reach the sink.
    DaemonDeps deps{.logger = base::Logger(sink_, base::LogLevel::kDebug),
                    .env = base::MapEnv({{"HOME", dir_.path()}}),
                    .on_core =
                        [&](const Pellaris& core) {
                          if (dynamic_cast<events::GRPCRecorder*>(core.recorder())) chosen_.recorder = "grpc";
                          if (dynamic_cast<events::PGRecorder*>(core.recorder())) chosen_.recorder = "pg";
                          chosen_.redis = core.redis() != nullptr;
                          if (on_core) on_core(core);
                        },
                    .start_task = start_task_};
    // Starts as an error so that a routine which never returned is not mistaken for success.
    base::Status result = base::Error::New("not returned");
    std::thread agent([&] { result = RunDaemon(ctx, file, deps); });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!until() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // Cancelling ends core.Run and the daemon's tasks, after which RunDaemon returns and the
    // thread can be joined.
    ctx.Cancel();
    agent.join();
    return result;
  }
  bool Logged(std::string_view message) const { return sink_->Find(message).has_value(); }
  std::string Attr(std::string_view message, std::string_view key) const {
    auto r = sink_->Find(message);
    const base::LogAttr* a = r ? r->Find(key) : nullptr;
    return a ? a->Text() : "<none>";
  }
  std::function<bool()> Started() const {
    return [this] { return Logged("pellaris: initial discovery complete"); };
  }

  sqlite::testing::TempDir dir_;
  std::shared_ptr<base::CapturingSink> sink_ = std::make_shared<base::CapturingSink>();
  Chosen chosen_;
  // Null means RunDaemon starts its tasks with a plain std::jthread.
  std::function<std::jthread(std::function<void()>)> start_task_ = nullptr;
};

TEST_F(RunDaemonTest, ConfigurationThatCannotBeLoadedOpensNothing) {
  DaemonDeps deps{.logger = base::Logger(sink_)};
  const std::string missing = dir_.File("missing.yaml");
  auto st = RunDaemon(base::Context(), missing, deps);
  ASSERT_FALSE(st.ok());
  // rfind from position 0 tests for a prefix, so the operating-system text after it is not
  // compared.
  EXPECT_EQ(st.error().message().rfind("config: config: read \"" + missing + "\": ", 0), 0u) << st.error().message();

  std::ofstream(dir_.File("bad.yaml")) << "discovery:\n  scan_interval: 0s\n";
  st = RunDaemon(base::Context(), dir_.File("bad.yaml"), deps);
  ASSERT_FALSE(st.ok());
  // A zero scan interval fails validation, and the empty sink shows that nothing was logged or
  // tried.
  EXPECT_EQ(st.error().message(), "config: config: config validation failed:\n  - discovery.scan_interval must be > 0");
  EXPECT_TRUE(sink_->records().empty());
}

TEST_F(RunDaemonTest, ConnectedAgentRecordsOverGRPC) {
  FakeEvents daemon;
  // Redis is off through an empty URL, while the database URL points at a closed port, so any
  // attempt to open it would log a warning.
  auto st = Run("control_plane:\n  address: " + daemon.addr() +
                    "\n  timeout: 10s\nredis:\n  url: \"\"\ndatabase:\n  url: postgres://nobody@127.0.0.1:1/x\n"
                    "discovery:\n  config_paths: [\"~/.cursor/mcp.json\"]\n",
                Started(), [](const Pellaris& core) {
                  (void)core.recorder()->RecordAudit(base::Context(), {.tenant_id = "t", .action = "agent.test"});
                });
  EXPECT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(chosen_.recorder, "grpc");  // with a connection PostgreSQL is never opened
  EXPECT_FALSE(chosen_.redis);
  EXPECT_EQ(Attr("pellaris: connected to control-plane gRPC", "addr"), daemon.addr());
  EXPECT_FALSE(Logged("pellaris: postgres unavailable"));
  // Exactly one event arrives: the audit written from the on_core hook.
  ASSERT_EQ(daemon.received().size(), 1u);
  EXPECT_NE(daemon.received()[0].find("\"action\":\"agent.test\""), std::string::npos);
  // Registration runs whatever the configuration; without a secret it says so.
  EXPECT_TRUE(Logged("agent: registration disabled (no shared secret)"));
  EXPECT_TRUE(Logged("pellaris: shutting down"));
}

TEST_F(RunDaemonTest, UnreachableDaemonFallsBackToPostgreSQLAndRedis) {
  auto pg = testservers::PostgresServer::Start();
  ASSERT_TRUE(pg.ok()) << pg.error().message();
  auto rd = testservers::RedisServer::Start();
  ASSERT_TRUE(rd.ok()) << rd.error().message();
  auto port = testservers::FreePort();
  ASSERT_TRUE(port.ok());
  const auto start = std::chrono::steady_clock::now();
  // Nothing listens on the free port, so the dial waits out its 300 ms timeout before falling
  // back; the elapsed-time check confirms the wait.
  auto st = Run("control_plane:\n  address: 127.0.0.1:" + std::to_string(*port) +
                    "\n  timeout: 300ms\ndatabase:\n  url: " + (*pg)->url() + "\nredis:\n  url: " + (*rd)->url() +
                    "\nagent_name: probe-7\n",
                Started());
  EXPECT_TRUE(st.ok()) << st.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(Attr("pellaris: control-plane gRPC unavailable", "error"),
            "transport: dial control-plane 127.0.0.1:" + std::to_string(*port) + ": context deadline exceeded");
  EXPECT_EQ(chosen_.recorder, "pg");
  EXPECT_TRUE(chosen_.redis);
  // The configured agent_name is used as it stands, instead of the host-name default.
  EXPECT_EQ(Attr("agent: registration disabled (no shared secret)", "name"), "probe-7");
}

TEST_F(RunDaemonTest, FailedCollaboratorsAreWarningsAndTheAgentRunsOn) {
  auto port = testservers::FreePort();
  ASSERT_TRUE(port.ok());
  const std::string nowhere = "127.0.0.1:" + std::to_string(*port);
  // Both URLs carry credentials and point at a port nobody serves; the loop at the end checks that
  // no formatted log line contains them.
  auto st = Run("control_plane:\n  address: \"\"\ndatabase:\n  url: postgres://u:Pg-Secret@" + nowhere +
                    "/db\nredis:\n  url: redis://:Rd-Secret@" + nowhere + "\nendpoint_probe:\n  enabled: true\n",
                Started());
  EXPECT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(chosen_.recorder, "");
  EXPECT_FALSE(chosen_.redis);
  EXPECT_FALSE(Logged("pellaris: control-plane gRPC unavailable"));  // no address: no dial, no message
  EXPECT_TRUE(Logged("pellaris: postgres unavailable"));
  EXPECT_TRUE(Logged("pellaris: redis unavailable, skipping pub/sub"));
  EXPECT_TRUE(Logged("pellaris: endpoint probe enabled but control-plane gRPC connection unavailable; skipping"));
  // Without a connection the probe is skipped before host id resolution, so no file appears under
  // HOME.
  EXPECT_FALSE(std::filesystem::exists(HostIDFile(dir_.path())));
  for (const auto& r : sink_->records()) {
    const std::string line = base::FormatLogLine(r);
    EXPECT_EQ(line.find("Secret"), std::string::npos) << line;
  }
}

TEST_F(RunDaemonTest, ProbeStartsWithAHostIdentifier) {
  FakeEvents daemon;
  const std::string base = "tenant_id: t1\ncontrol_plane:\n  address: " + daemon.addr() + "\nredis:\n  url: \"\"\n";
  // The condition holds once the fake has received n reports in total; the count carries over
  // between the two runs because one fake serves the whole test.
  auto reported = [&](size_t n) { return [&daemon, n] { return daemon.inventory.hosts().size() >= n; }; };
  // A configured identifier: the file is neither read nor written; the
  // probe reports at once.
  ASSERT_TRUE(Run(base + "endpoint_probe:\n  enabled: true\n  host_id: fixed-host\n", reported(1)).ok());
  EXPECT_FALSE(std::filesystem::exists(HostIDFile(dir_.path())));
  ASSERT_FALSE(daemon.inventory.hosts().empty());
  EXPECT_EQ(daemon.inventory.hosts()[0], "fixed-host/linux");
  EXPECT_EQ(Attr("pellaris: endpoint visibility probe started", "scan_interval"), "0s");
  EXPECT_TRUE(Logged("endpointprobe: shutting down"));
  // None configured: the file is made and its identifier sent.
  sink_->Clear();
  // Waiting for a second report makes sure the new run itself has reported.
  ASSERT_TRUE(Run(base + "endpoint_probe:\n  enabled: true\n", reported(2)).ok());
  // Resolving again reads the file the daemon wrote, so it returns the identifier that was sent.
  auto id = ResolveOrPersistHostID(base::MapEnv({{"HOME", dir_.path()}}));
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(daemon.inventory.hosts().at(1), *id + "/linux");
  EXPECT_FALSE(Logged("pellaris: endpoint probe host_id resolution failed; skipping"));
}

// A task whose thread cannot be started is left out with an error, and the
// agent runs and stops as before; the other task runs.
TEST_F(RunDaemonTest, ATaskThatCannotStartIsLeftOut) {
  FakeEvents daemon;
  const std::string yaml = "tenant_id: t1\ncontrol_plane:\n  address: " + daemon.addr() +
                           "\nredis:\n  url: \"\"\nendpoint_probe:\n  enabled: true\n  host_id: h\n";
  struct Case {
    std::string name;
    std::vector<bool> fail;  // per start, in order: registration, probe
    std::vector<std::string> not_started;
  };
  const Case cases[] = {
      {"registration", {true, false}, {"pellaris: registration task not started"}},
      {"probe after registration started", {false, true}, {"pellaris: endpoint probe task not started"}},
      {"both", {true, true}, {"pellaris: registration task not started", "pellaris: endpoint probe task not started"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->Clear();
    size_t starts = 0;
    // Every start is counted; a start flagged in the case throws the error of a thread that cannot
    // be created, and the others start normally.
    start_task_ = [&](std::function<void()> task) {
      if (starts < c.fail.size() && c.fail[starts++]) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      return std::jthread(std::move(task));
    };
    auto st = Run(yaml, Started());
    EXPECT_TRUE(st.ok()) << st.error().message();
    // Both starts are attempted even when the first fails, so a failed registration does not
    // prevent the probe.
    EXPECT_EQ(starts, 2u);
    for (const std::string& message : c.not_started) EXPECT_TRUE(Logged(message)) << message;
    // The probe's start message appears exactly when its own start did not fail.
    EXPECT_EQ(Logged("pellaris: endpoint visibility probe started"), !c.fail[1]);
    EXPECT_TRUE(Logged("pellaris: shutting down"));
  }
}

TEST_F(RunDaemonTest, StopWhileDialling) {
  auto port = testservers::FreePort();
  ASSERT_TRUE(port.ok());
  const auto start = std::chrono::steady_clock::now();
  // Stopped as soon as the dial has begun: it ends at once, the rest of the
  // start-up sees the ended context, and everything closes.
  auto st =
      Run("control_plane:\n  address: 127.0.0.1:" + std::to_string(*port) + "\n  timeout: 60s\n", [] { return true; });
  EXPECT_TRUE(st.ok()) << st.error().message();
  // Far below the 60 s dial timeout, which shows that cancellation, not the timeout, ended the
  // dial.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(Attr("pellaris: control-plane gRPC unavailable", "error"),
            "transport: dial control-plane 127.0.0.1:" + std::to_string(*port) + ": context canceled");
  EXPECT_TRUE(Logged("pellaris: shutting down"));
}

}  // namespace
}  // namespace orvel::pellaris
