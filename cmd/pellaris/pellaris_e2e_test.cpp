// The real orvel-pellaris binary with a configuration file, against a
// stand-in daemon on loopback: start, dial, process reports, SIGTERM, exit.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/base/json.h"
#include "internal/config/agent.h"
#include "internal/httpclient/client.h"
#include "internal/pellaris/endpointprobe/proc_scanner.h"
#include "internal/redact/cut.h"
#include "internal/redact/test_util.h"
#include "internal/storage/sqlite/test_support.h"
#include "internal/testservers/desktop.h"
#include "internal/testservers/servers.h"
#include "internal/winservice/test_util.h"
#include "tarnix/v1/events.grpc.pb.h"
#include "tarnix/v1/inventory.grpc.pb.h"

extern char** environ;

namespace orvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FakeDaemon final : public tarnix::v1::EndpointInventoryService::Service {
 public:
  FakeDaemon() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  ~FakeDaemon() override { server_->Shutdown(std::chrono::system_clock::now() + 5s); }
  grpc::Status ReportAgentProcesses(grpc::ServerContext*, const tarnix::v1::AgentProcessReport* r,
                                    tarnix::v1::AgentProcessReportAck* ack) override {
    std::lock_guard lock(mu_);
    reports_.push_back(*r);
    ack->set_active_set_size(r->processes_size());
    return grpc::Status::OK;
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // The first report that holds `pid`, if any.
  std::optional<tarnix::v1::AgentProcessSeen> Seen(pid_t pid) {
    std::lock_guard lock(mu_);
    for (const auto& r : reports_)
      for (const auto& p : r.processes())
        if (p.pid() == pid) return p;
    return std::nullopt;
  }
  std::optional<tarnix::v1::AgentProcessReport> First() {
    std::lock_guard lock(mu_);
    if (reports_.empty()) return std::nullopt;
    return reports_.front();
  }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  std::vector<tarnix::v1::AgentProcessReport> reports_;
};

// A child process; killed and reaped when the test has not.
class Child {
 public:
  Child(const std::string& path, std::vector<std::string> args, std::vector<std::string> env,
        const std::string& out_file = "") {
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!out_file.empty()) {
      posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    ok_ = posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (ok_ && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }
  // Sends SIGTERM and waits up to `limit`; the exit status, or -1.
  int Stop(std::chrono::milliseconds limit = 20s) {
    ::kill(pid_, SIGTERM);
    return Wait(limit);
  }
  int Wait(std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = 0;
  bool ok_ = false;
  bool reaped_ = false;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The agent's first report to a real daemon comes after its start: the
// dial, the first discovery and the first scan of every process, each
// masked. A few seconds on a quiet machine; under the sanitizers on two
// cores beside other load, more than 30 s.
constexpr auto kFirstReport = 180s;

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s,
               std::chrono::milliseconds every = 10ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

// The processes the daemon at `base_url` lists for its default tenant (the
// console's AI Tools view); none while it does not answer.
base::Json ListedProcesses(const std::string& base_url) {
  const httpclient::Client http({.timeout = 5s, .follow_redirects = false});
  auto res = http.Get(base_url + "/api/v1/agents/endpoints?tenant_id=00000000-0000-0000-0000-000000000001");
  if (!res.ok() || res->status != 200) return base::Json::array();
  auto body = base::ParseJson(res->body);
  if (!body.ok() || !body->contains("processes") || !(*body)["processes"].is_array()) return base::Json::array();
  return (*body)["processes"];
}

class PellarisBinaryTest : public ::testing::Test {
 protected:
  std::string Config(const std::string& address, const std::string& extra = "",
                     const std::string& log_format = "text") {
    const std::string file = dir_.File("agent.yaml");
    std::ofstream(file) << "tenant_id: t-e2e\ncontrol_plane:\n  address: " << address
                        << "\n  timeout: 2s\nredis:\n  url: \"\"\nendpoint_probe:\n  enabled: true\n  host_id: "
                           "host-e2e\ntelemetry:\n  log_format: "
                        << log_format << "\n"
                        << extra;
    return file;
  }
  std::vector<std::string> Env(std::vector<std::string> more = {}) {
    more.push_back("HOME=" + dir_.path());
    more.push_back("PATH=/usr/bin:/bin");
    return more;
  }
  std::string Log() const { return Slurp(log_); }
  // Whether the agent has logged its first answered report, within
  // kFirstReport.
  bool FirstReportSent() const {
    return WaitUntil([&] { return Log().find("endpointprobe: report sent") != std::string::npos; }, kFirstReport,
                     100ms);
  }

  // The agent's configuration for the real daemon: its default tenant, the
  // probe on, no Redis.
  std::string DaemonConfig(const testservers::DesktopServer& daemon, const std::string& control_plane_extra = "") {
    const std::string file = dir_.File("agent.yaml");
    std::ofstream(file) << "tenant_id: \"" << kDefaultTenant << "\"\ncontrol_plane:\n  address: " << daemon.grpc_addr()
                        << "\n"
                        << control_plane_extra
                        << "redis:\n  url: \"\"\nendpoint_probe:\n  enabled: true\ntelemetry:\n  log_format: text\n";
    return file;
  }

  static constexpr std::string_view kDefaultTenant = "00000000-0000-0000-0000-000000000001";
  sqlite::testing::TempDir dir_;
  std::string log_ = dir_.File("agent.log");
};

TEST_F(PellarisBinaryTest, ReportsARunningAIToolAndStopsOnSIGTERM) {
  FakeDaemon daemon;
  // A harmless program under an AI tool's name, with a key on its command line.
  const std::string tool = dir_.File("claude");
  fs::copy_file("/bin/sleep", tool);
  Child ai(tool, {"claude --api-key sk-e2e-secret-value-0123456789", "60"}, Env());
  ASSERT_TRUE(ai.ok());

  Child agent(ORVEL_PELLARIS_BIN, {"orvel-pellaris", "-config", Config(daemon.addr())}, Env(), log_);
  ASSERT_TRUE(agent.ok());
  ASSERT_TRUE(WaitUntil([&] { return daemon.Seen(ai.pid()).has_value(); })) << Log();
  const auto seen = *daemon.Seen(ai.pid());
  EXPECT_EQ(seen.executable(), "claude");
  EXPECT_EQ(seen.cmdline(), "claude --api-key [REDACTED] 60");
  EXPECT_EQ(seen.classification_hint(), "shadow_agent");
  const auto first = *daemon.First();
  EXPECT_EQ(first.tenant_id(), "t-e2e");
  EXPECT_EQ(first.host_id(), "host-e2e");
  EXPECT_EQ(first.host_os(), "linux");

  EXPECT_EQ(agent.Stop(), 0) << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("pellaris: connected to control-plane gRPC"), std::string::npos) << log;
  EXPECT_NE(log.find("endpointprobe: shutting down"), std::string::npos) << log;
  EXPECT_NE(log.find("pellaris: shutting down"), std::string::npos) << log;
  EXPECT_EQ(log.find("sk-e2e-secret"), std::string::npos) << log;
}

TEST_F(PellarisBinaryTest, RunsOnWithoutADaemonAndRefusesABadConfiguration) {
  auto port = testservers::FreePort();
  ASSERT_TRUE(port.ok());
  Child agent(ORVEL_PELLARIS_BIN, {"orvel-pellaris", "-config", Config("127.0.0.1:" + std::to_string(*port))}, Env(),
              log_);
  ASSERT_TRUE(WaitUntil([&] { return Log().find("pellaris: initial discovery complete") != std::string::npos; }))
      << Log();
  EXPECT_NE(Log().find("pellaris: control-plane gRPC unavailable"), std::string::npos);
  EXPECT_NE(Log().find("pellaris: endpoint probe enabled but control-plane gRPC connection unavailable; skipping"),
            std::string::npos);
  EXPECT_EQ(agent.Stop(), 0) << Log();

  const std::string bad = dir_.File("bad.yaml");
  std::ofstream(bad) << "control_plane: [\n";
  Child refused(ORVEL_PELLARIS_BIN, {"orvel-pellaris", "-config", bad}, Env(), dir_.File("bad.log"));
  EXPECT_EQ(refused.Wait(), 1);
  EXPECT_NE(Slurp(dir_.File("bad.log")).find("pellaris: fatal error"), std::string::npos);
}

// A stop during a long discovery pass ends the agent at once, within the
// file being read: here one ~/.claude.json of 200 MiB of tiny entries, which
// the reader under the sanitizers takes 15 s or more to go through (a stop
// only between files would take that long). The bound leaves room for a
// loaded machine, where the agent's own ending takes 0.2 to 0.8 s and at
// times over 1 s.
TEST_F(PellarisBinaryTest, SIGTERMDuringALongDiscoveryPassEndsTheAgentAtOnce) {
  const std::string big = dir_.File("claude.json");
  {
    std::ofstream out(big, std::ios::binary);
    std::string block;
    for (size_t i = 0; i < (size_t{1} << 18); ++i) block += "{},";  // 768 KiB
    out << R"({"history":[)";
    for (size_t written = 0; written < (size_t{200} << 20); written += block.size()) out << block;
    out << R"({}],"mcpServers":{"fs":{"command":"fs"}}})";
    ASSERT_TRUE(out.good());
  }
  const std::string cfg = dir_.File("agent.yaml");
  std::ofstream(cfg) << "control_plane:\n  address: \"\"\nredis:\n  url: \"\"\ndiscovery:\n  config_paths:\n    - "
                     << big << "\ntelemetry:\n  log_format: text\n";
  Child agent(ORVEL_PELLARIS_BIN, {"orvel-pellaris", "-config", cfg}, Env(), log_);
  ASSERT_TRUE(agent.ok());
  ASSERT_TRUE(WaitUntil([&] {
    return Log().find("inventory: scanning for local agent configurations") != std::string::npos;
  })) << Log();
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(Log().find("pellaris: initial discovery complete"), std::string::npos) << "the pass ended too soon";

  const auto signalled = std::chrono::steady_clock::now();
  EXPECT_EQ(agent.Stop(), 0) << Log();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
  std::cout << "from SIGTERM to exit: " << took.count() << " ms\n";
  EXPECT_LT(took, 3s) << Log();
  EXPECT_NE(Log().find("pellaris: shutting down"), std::string::npos) << Log();
  // The pass was cut within the file: its server, at the end, was not read.
  EXPECT_NE(Log().find(R"(msg="pellaris: initial discovery complete" agents=0)"), std::string::npos) << Log();
  fs::remove(big);
}

TEST_F(PellarisBinaryTest, ServiceModeUnderTheServiceManager) {
  FakeDaemon daemon;
  winservice::testing::NotifyListener manager(dir_.File("notify.sock"));
  ASSERT_TRUE(manager.ok());
  Child agent(ORVEL_PELLARIS_BIN, {"orvel-pellaris", "-config", Config(daemon.addr(), "", "json")},
              Env({"NOTIFY_SOCKET=" + manager.path(), "ProgramData=" + dir_.path()}), log_);
  ASSERT_TRUE(manager.WaitFor("READY=1"));
  ASSERT_TRUE(WaitUntil([&] { return daemon.First().has_value(); }));
  // The probe logs a report once the daemon has answered it.
  const std::string path = dir_.path() + "/Orvel Pellaris/orvel-pellaris.log";
  ASSERT_TRUE(WaitUntil([&] { return Slurp(path).find("endpointprobe: report sent") != std::string::npos; }))
      << Slurp(path);
  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_TRUE(manager.WaitFor("STOPPING=1", 5s));
  // The service log took the standard streams.
  const std::string service_log = Slurp(path);
  EXPECT_NE(service_log.find("orvel-pellaris: launched by SCM; entering service mode"), std::string::npos)
      << service_log;
  EXPECT_NE(service_log.find("endpointprobe: report sent"), std::string::npos) << service_log;
  // The service handler's lines follow the configured format once the
  // agent's telemetry has started, like every other line.
  EXPECT_NE(service_log.find(R"("msg":"orvel-pellaris: SCM requested stop","cmd":)"), std::string::npos) << service_log;
}

// Both programs: an AI tool started on this machine shows in the daemon's
// REST list (the console's AI Tools view) with its command line masked,
// beside one whose arguments are not UTF-8 (a Latin-1 file name, which once
// made the daemon refuse every report); registration gets the daemon's
// refusal; both stop cleanly.
TEST_F(PellarisBinaryTest, AnAIToolShowsInTheRealDaemon) {
  auto started = testservers::DesktopServer::Start();
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto& daemon = **started;
  const std::string tool = dir_.File("codex");
  fs::copy_file("/bin/sleep", tool);
  Child ai(tool, {"codex --api-key=sk-e2e-0123456789abcdef exec", "60"}, Env());
  ASSERT_TRUE(ai.ok());
  const std::string odd_tool = dir_.File("aider");
  fs::copy_file("/bin/sleep", odd_tool);
  Child odd(odd_tool, {"aider --file r\xe9sum\xe9.txt --password=caf\xe9-secret", "60"}, Env());
  ASSERT_TRUE(odd.ok());

  Child agent(ORVEL_PELLARIS_BIN,
              {"orvel-pellaris", "-config",
               DaemonConfig(daemon, "  http_url: " + daemon.url() + "\n  agent_shared_secret: e2e-secret\n")},
              Env(), log_);
  ASSERT_TRUE(agent.ok());

  ASSERT_TRUE(FirstReportSent()) << Log() << daemon.Output();
  base::Json row;
  base::Json odd_row;
  // Asked every 500 ms, well within the 240 requests a minute the daemon
  // answers one client; a process the first report missed comes with the
  // next, 30 s later.
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& p : ListedProcesses(daemon.url())) {
          if (p["pid"] == ai.pid()) row = p;
          if (p["pid"] == odd.pid()) odd_row = p;
        }
        return row.is_object() && odd_row.is_object();
      },
      75s, 500ms))
      << Log() << daemon.Output();
  EXPECT_EQ(row["executable"], "codex");
  EXPECT_EQ(row["cmdline"], "codex --api-key=[REDACTED] exec 60");
  EXPECT_EQ(row["host_os"], "linux");
  EXPECT_EQ(row["classification"], "shadow_agent");
  EXPECT_EQ(odd_row["executable"], "aider");
  EXPECT_EQ(odd_row["cmdline"], "aider --file r\uFFFDsum\uFFFD.txt --password=[REDACTED] 60");
  EXPECT_EQ(Log().find("endpointprobe: report failed"), std::string::npos) << Log();

  ASSERT_TRUE(WaitUntil([&] { return Log().find("agent: register tick failed") != std::string::npos; })) << Log();
  // The daemon refuses agent registration posts (its route table's answer).
  EXPECT_NE(Log().find("register: status "), std::string::npos) << Log();
  EXPECT_EQ(Log().find("e2e-secret"), std::string::npos);
  EXPECT_EQ(agent.Stop(), 0) << Log();
  EXPECT_EQ(daemon.Terminate(), 0) << daemon.Output();
}

// Every shape of secret of the masking's table on the command line of a
// real process: the agent reports each process to the real daemon with its
// arguments masked, and no piece of any secret is in the daemon's REST
// answer, its database files (while it runs and once it has stopped), its
// output or the agent's log; the table's ordinary lines are listed as they
// are. Secrets that straddle the agent's reading of a command line (64 KiB)
// or the cut of a report (4 KiB) leave not even their first characters.
TEST_F(PellarisBinaryTest, NoShapeOfSecretReachesTheDaemon) {
  auto started = testservers::DesktopServer::Start();
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto& daemon = **started;
  // A shell under an AI tool's name that waits; the arguments after its
  // script are the shape's, left in its command line as given, after a ";"
  // so that the shape's first word starts a command there, as in a line
  // typed in a shell (a program is named only where a command starts).
  const std::string tool = dir_.File("claude");
  fs::copy_file("/bin/dash", tool);
  const std::vector<std::string> head = {"claude", "-c", "while sleep 1; do :; done", "claude", ";"};
  const std::vector<redact::testing::SecretShape> shapes = redact::testing::SecretShapes();
  std::vector<std::unique_ptr<Child>> processes;
  for (const auto& shape : shapes) {
    std::vector<std::string> args = head;
    args.insert(args.end(), shape.args.begin(), shape.args.end());
    processes.push_back(std::make_unique<Child>(tool, args, Env()));
    ASSERT_TRUE(processes.back()->ok()) << shape.what;
  }
  // A URL's password and a token whose first characters fall before a cut:
  // at 64 KiB after a long value, which masked leaves them in the part a
  // report keeps; at 4 KiB after ordinary text.
  struct Straddling {
    std::string secret;
    std::unique_ptr<Child> process;
  };
  std::vector<Straddling> straddling;
  size_t head_bytes = 0;
  for (const std::string& a : head) head_bytes += a.size() + 1;
  for (size_t cut : {endpointprobe::kMaxCmdlineBytes, redact::kMaxKeptTextBytes}) {
    const std::string tag = std::to_string(cut);
    const std::vector<std::pair<std::string, std::string>> secrets = {
        {"zqU" + tag + "LxSvm", "https://u:zqU" + tag + "LxSvmQ3MDTLxSvm@db.orvel.example/x"},
        {"zqT" + tag + "LxSvm", "ghp_zqT" + tag + "LxSvm0Q3MDzqLXsvm0Q3MDzqLXsvm0Q3MD"}};
    for (const auto& [secret, arg] : secrets) {
      // The secret's first 5 characters before the cut.
      const size_t before = arg.find(secret) + 5;
      std::vector<std::string> args = head;
      const std::string option = cut == redact::kMaxKeptTextBytes ? "--model" : "--api-key";
      args.push_back(option);
      args.push_back(std::string(cut - head_bytes - option.size() - 2 - before, 'x'));
      args.push_back(arg);
      straddling.push_back({secret, std::make_unique<Child>(tool, args, Env())});
      ASSERT_TRUE(straddling.back().process->ok()) << secret;
    }
  }

  Child agent(ORVEL_PELLARIS_BIN, {"orvel-pellaris", "-config", DaemonConfig(daemon)}, Env(), log_);
  ASSERT_TRUE(agent.ok());
  ASSERT_TRUE(FirstReportSent()) << Log() << daemon.Output();
  std::string body;
  std::map<pid_t, std::string> cmdlines;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const base::Json listed = ListedProcesses(daemon.url());
        body = listed.dump();
        for (const auto& p : listed) cmdlines[p["pid"].get<pid_t>()] = p["cmdline"].get<std::string>();
        return std::all_of(processes.begin(), processes.end(),
                           [&](const auto& c) { return cmdlines.count(c->pid()) > 0; }) &&
               std::all_of(straddling.begin(), straddling.end(),
                           [&](const auto& s) { return cmdlines.count(s.process->pid()) > 0; });
      },
      75s, 500ms))
      << Log() << daemon.Output();

  const std::string db = daemon.db_path();
  const std::string running = Slurp(db) + Slurp(db + "-wal");
  EXPECT_EQ(agent.Stop(), 0) << Log();
  EXPECT_EQ(daemon.Terminate(), 0) << daemon.Output();
  const std::string stopped = Slurp(db);
  const std::string output = daemon.Output() + Log();
  for (size_t i = 0; i < shapes.size(); ++i) {
    SCOPED_TRACE(shapes[i].what);
    std::string want;
    for (const std::string& a : head) want += a + " ";
    for (const std::string& a : shapes[i].masked) want += (&a == &shapes[i].masked.front() ? "" : " ") + a;
    EXPECT_EQ(cmdlines[processes[i]->pid()], want);
    for (const std::string& secret : shapes[i].secrets) {
      EXPECT_EQ(body.find(secret), std::string::npos) << secret << " in the REST answer";
      EXPECT_EQ(running.find(secret), std::string::npos) << secret << " in the database files";
      EXPECT_EQ(stopped.find(secret), std::string::npos) << secret << " in the database file";
      EXPECT_EQ(output.find(secret), std::string::npos) << secret << " in a log";
    }
  }
  for (const Straddling& s : straddling) {
    SCOPED_TRACE(s.secret);
    EXPECT_TRUE(cmdlines[s.process->pid()].starts_with("claude -c ")) << cmdlines[s.process->pid()].substr(0, 40);
    const std::string first = s.secret.substr(0, 5);
    EXPECT_EQ(body.find(first), std::string::npos) << " in the REST answer";
    EXPECT_EQ(running.find(first), std::string::npos) << " in the database files";
    EXPECT_EQ(stopped.find(first), std::string::npos) << " in the database file";
    EXPECT_EQ(output.find(first), std::string::npos) << " in a log";
  }
}

// The configuration shipped for the run command: the daemon's default
// tenant and gRPC address, the probe on, no Redis.
TEST(ShippedConfigTest, LoadsWithTheProbeOn) {
  auto cfg = config::LoadAgentConfig(ORVEL_SHIPPED_CONFIG, base::MapEnv({}));
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->tenant_id, "00000000-0000-0000-0000-000000000001");
  EXPECT_EQ(cfg->control_plane.address, "127.0.0.1:9090");
  EXPECT_TRUE(cfg->endpoint_probe.enabled);
  EXPECT_TRUE(cfg->redis.url.empty());
}

// The run command with moved ports: it waits for the daemon at the gRPC
// address given, points the agent there, prints the HTTP address given,
// and stops both on Ctrl-C. cmake is replaced by a script that links the
// programs of this build, so the test runs the script itself, whole.
TEST(RunCommandTest, FollowsTheAddressesItIsGiven) {
  sqlite::testing::TempDir dir;
  fs::create_directories(dir.File("bin"));
  const std::string fake_cmake = dir.File("bin/cmake");
  std::ofstream(fake_cmake) << "#!/bin/sh\n"
                            << "if [ \"$1\" = --build ]; then\n"
                            << "  mkdir -p \"$2/cmd/orvel-desktop\" \"$2/cmd/pellaris\"\n"
                            << "  ln -sf '" << testservers::DesktopBinary()
                            << "' \"$2/cmd/orvel-desktop/orvel-desktop\"\n"
                            << "  ln -sf '" << ORVEL_PELLARIS_BIN << "' \"$2/cmd/pellaris/orvel-pellaris\"\n"
                            << "fi\n";
  fs::permissions(fake_cmake, fs::perms::owner_all);
  auto http_port = testservers::FreePort();
  auto grpc_port = testservers::FreePort();
  ASSERT_TRUE(http_port.ok() && grpc_port.ok());
  ASSERT_NE(*http_port, *grpc_port);
  const std::string http_addr = "127.0.0.1:" + std::to_string(*http_port);
  const std::string grpc_addr = "127.0.0.1:" + std::to_string(*grpc_port);

  const std::string tool = dir.File("claude");
  fs::copy_file("/bin/sleep", tool);
  Child ai(tool, {"claude", "120"}, {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(ai.ok());

  // The test's environment (the sanitizers' settings) with the script's.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (name != "PATH" && name != "HOME" && name != "ProgramData" && name != "NOTIFY_SOCKET" &&
        !name.starts_with("TARNIX_AGENT_") && !name.starts_with("ORVEL_")) {
      env.push_back(entry);
    }
  }
  for (std::string more :
       {"PATH=" + dir.File("bin") + ":/usr/bin:/bin", "HOME=" + dir.path(), "ProgramData=" + dir.path(),
        std::string("ORVEL_SKIP_INSTALL=1"), "ORVEL_BUILD_DIR=" + dir.File("build")}) {
    env.push_back(more);
  }
  const std::string out = dir.File("run.log");
  Child run("/bin/bash",
            {"bash", ORVEL_RUN_SCRIPT, "-db", dir.File("orvel.db"), "-http", http_addr, "--grpc=" + grpc_addr}, env,
            out);
  ASSERT_TRUE(run.ok());
  // A test that fails half-way still stops the programs the script started.
  bool stopped = false;
  struct StopRun {
    Child& run;
    bool& stopped;
    ~StopRun() {
      if (stopped) return;
      ::kill(run.pid(), SIGINT);
      run.Wait(45s);
    }
  } stop_run{run, stopped};
  const std::string banner = "Orvel console and REST API: http://" + http_addr + "; Ctrl-C stops Orvel";
  ASSERT_TRUE(WaitUntil([&] { return Slurp(out).find(banner) != std::string::npos; }, 60s, 50ms)) << Slurp(out);

  // The agent reached the daemon at the moved address: the AI tool is
  // listed by the daemon.
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& p : ListedProcesses("http://" + http_addr)) {
          if (p["pid"] == ai.pid()) return true;
        }
        return false;
      },
      45s, 250ms))
      << Slurp(out);
  EXPECT_NE(Slurp(out).find("msg=\"pellaris: connected to control-plane gRPC\" addr=" + grpc_addr + "\n"),
            std::string::npos)
      << Slurp(out);

  // Ctrl-C: SIGINT to the script, which stops both programs.
  ::kill(run.pid(), SIGINT);
  stopped = true;
  EXPECT_EQ(run.Wait(45s), 0) << Slurp(out);
  const std::string log = Slurp(out);
  EXPECT_NE(log.find("pellaris: shutting down"), std::string::npos) << log;
  EXPECT_NE(log.find("orvel-desktop: "), std::string::npos) << log;
}

}  // namespace
}  // namespace orvel
