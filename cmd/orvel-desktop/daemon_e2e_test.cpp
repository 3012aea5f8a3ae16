// The real orvel-desktop binary on a temporary database and free ports.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/listen.h"
#include "internal/desktopsettings/settings.h"
#include "internal/httpclient/client.h"
#include "internal/httpserver/test_util.h"
#include "internal/storage/sqlite/db.h"
#include "internal/storage/sqlite/migrate.h"
#include "internal/storage/sqlite/test_support.h"
#include "internal/storage/sqlite/test_util.h"
#include "internal/testservers/desktop.h"
#include "internal/winservice/test_util.h"
#include "tarnix/v1/events.grpc.pb.h"

namespace orvel::desktop {
namespace {

using testservers::DesktopOptions;
using testservers::DesktopServer;
using namespace std::chrono_literals;

constexpr std::string_view kDemoTenant = "11111111-1111-1111-1111-111111111111";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

httpclient::Response Get(const std::string& url) {
  auto res = httpclient::Client({.timeout = 5s, .follow_redirects = false}).Get(url);
  EXPECT_TRUE(res.ok()) << res.error().message();
  return res.ok() ? *res : httpclient::Response{};
}

std::unique_ptr<DesktopServer> StartOrFail(const DesktopOptions& options = {}) {
  auto server = DesktopServer::Start(options);
  EXPECT_TRUE(server.ok()) << server.error().message();
  return server.ok() ? std::move(*server) : nullptr;
}

// Opens a database file the daemon left and checks it is whole.
std::unique_ptr<sqlite::DB> Reopen(const std::string& path) {
  sqlite::Config cfg = sqlite::DefaultConfig();
  cfg.path = path;
  auto db = sqlite::NewDB(base::Context(), cfg);
  EXPECT_TRUE(db.ok()) << db.error().message();
  if (!db.ok()) return nullptr;
  auto check = (*db)->Pool().QueryRow(base::Context(), "PRAGMA integrity_check");
  EXPECT_TRUE(check.ok()) << check.error().message();
  if (check.ok()) {
    EXPECT_EQ(check->Text(0), "ok");
  }
  return std::move(*db);
}

// Puts one agent of the demo tenant in the file, a row that a start with demo
// mode off wipes.
::testing::AssertionResult AddDemoAgent(sqlite::Handle& h) {
  for (const char* sql : {"INSERT OR IGNORE INTO tenants (id, name, slug) VALUES (?, 'demo', 'demo')",
                          "INSERT OR REPLACE INTO agents (id, tenant_id, name, kind) VALUES ('a1', ?, 'n', 'k')"}) {
    auto done = h.Exec(base::Context(), sql, kDemoTenant);
    if (!done.ok()) return ::testing::AssertionFailure() << sql << ": " << done.error().message();
  }
  return ::testing::AssertionSuccess();
}

int64_t Count(sqlite::Handle& h, const std::string& sql) {
  auto row = h.QueryRow(base::Context(), sql);
  EXPECT_TRUE(row.ok()) << row.error().message();
  return row.ok() ? row->Int64(0) : -1;
}

// A loopback port held by a listening socket of the test.
class TakenPort {
 public:
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  }
  ~TakenPort() { ::close(fd_); }
  const std::string& addr() const { return addr_; }

 private:
  int fd_;
  std::string addr_;
};

TEST(DaemonTest, ServesHealthAndStopsInOrderOnSIGTERM) {
  auto daemon = StartOrFail();
  ASSERT_TRUE(daemon);
  auto health = Get(daemon->url("/healthz"));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.Get("Content-Type"), "application/json");
  auto api = Get(daemon->url("/api?x=1"));
  EXPECT_EQ(api.status, 301);
  EXPECT_EQ(api.Get("Location"), "/api/?x=1");
  for (const char* path : {"/", "/healthz/more", "/agents/endpoints"}) {
    auto page = Get(daemon->url(path));
    EXPECT_EQ(page.status, 200) << path << ": the console's page";
    EXPECT_EQ(page.Get("Content-Type").substr(0, 9), "text/html") << path;
  }

  EXPECT_EQ(daemon->Terminate(), 0);
  const std::string out = daemon->Output();
  EXPECT_TRUE(Contains(out, " INFO orvel-desktop: starting version=0.1.9-desktop db=" + daemon->db_path() +
                                " http=" + daemon->http_addr() + " grpc=" + daemon->grpc_addr() + "\n"))
      << out;
  for (std::string_view line : {"INFO orvel-desktop: sqlite migrations applied",
                                "INFO orvel-desktop: seeded default tenant id=00000000-0000-0000-0000-000000000001",
                                "INFO orvel-desktop: semantic classifier provider=cortex-regex",
                                "INFO orvel-desktop: demo mode state enabled=false persisted=false env_forced=false",
                                "INFO orvel-desktop: HTTP listening addr=", "INFO orvel-desktop: shutdown complete"}) {
    EXPECT_TRUE(Contains(out, line)) << line << "\n" << out;
  }
  EXPECT_TRUE(Contains(out, "\"GET http://" + daemon->http_addr() + "/healthz HTTP/1.1\"")) << "the access log";
  EXPECT_FALSE(Contains(out, "DEBUG")) << out;

  // The database was closed whole, and a second start finds the tenant.
  {
    auto db = Reopen(daemon->db_path());
    ASSERT_TRUE(db);
    EXPECT_EQ(Count(db->Pool(), "SELECT COUNT(*) FROM tenants"), 1);
  }
  auto again = StartOrFail({.db_path = daemon->db_path()});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Terminate(), 0);
  EXPECT_FALSE(Contains(again->Output(), "seeded default tenant"));
}

TEST(DaemonTest, SIGTERMDuringALongRequestEndsWithinTheHTTPDeadline) {
  auto daemon = StartOrFail();
  ASSERT_TRUE(daemon);
  // A request whose body never finishes arriving keeps its connection busy.
  const int port = std::stoi(daemon->http_addr().substr(daemon->http_addr().rfind(':') + 1));
  httpserver::testing::RawConn conn(port);
  ASSERT_TRUE(conn.Send("POST /api/v1/settings/demo-mode HTTP/1.1\r\nHost: " + daemon->http_addr() +
                        "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"enabled\":"));
  std::this_thread::sleep_for(200ms);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(daemon->Terminate(20s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s) << "the HTTP shutdown deadline is 10 s";
  EXPECT_TRUE(Contains(daemon->Output(), "orvel-desktop: shutdown complete")) << daemon->Output();
}

TEST(DaemonTest, HTTPPortTakenEndsWithStatusOneBeforeTheDatabaseIsTouched) {
  TakenPort taken;
  auto daemon = StartOrFail({.http_addr = taken.addr(), .wait_ready = false});
  ASSERT_TRUE(daemon);
  auto status = daemon->WaitExit(120s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  const std::string out = daemon->Output();
  EXPECT_TRUE(Contains(out, " ERROR orvel-desktop: fatal error=\"http listener: listen " + taken.addr() +
                                ": Address already in use\"\n"))
      << out;
  EXPECT_FALSE(std::filesystem::exists(daemon->db_path())) << "nothing was written";
}

// Every file and folder under `root`, as paths below it, in order.
std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    out.push_back(std::filesystem::relative(entry.path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A start the daemon refuses ends with one line and makes nothing: no data
// folder (neither the one given nor the default under ProgramData), no
// database, no file named by a stray argument.
TEST(DaemonTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;  // a part of it
    bool one_line = true;
  };
  sqlite::testing::TempDir dir;
  std::ofstream(dir.File("file")) << "x";
  const std::string made = dir.File("made/orvel.db");
  const std::string long_name(300, 'n');
  const std::string flag_parse = " ERROR orvel-desktop: flag parse error=";
  const Case cases[] = {
      {{"-nosuch"}, 2, "flag provided but not defined: -nosuch\nUsage of ", false},
      {{"-h"}, 0, "Usage of ", false},
      {{"-db", made, "other.db"},
       2,
       flag_parse + R"x("argument \"other.db\" is not a flag (the database is given with -db)")x" + "\n"},
      {{"other.db"}, 2, flag_parse + R"x("argument \"other.db\" is not a flag (the database is given with -db)")x"},
      {{"-db", made, "-http", "127.0.0.1:84536"},
       2,
       flag_parse + R"x("-http \"127.0.0.1:84536\": port 84536 is out of range (0 to 65535)")x" + "\n"},
      {{"-db", made, "-grpc", "127.0.0.1:70000"},
       2,
       flag_parse + R"x("-grpc \"127.0.0.1:70000\": port 70000 is out of range (0 to 65535)")x" + "\n"},
      {{"-db", made, "-grpc", "127.0.0.1:grpc"},
       2,
       flag_parse + R"x("-grpc \"127.0.0.1:grpc\": port \"grpc\" is not a number")x" + "\n"},
      {{"-db", made, "-http", "127.0.0.1:"}, 2, flag_parse + R"x("-http \"127.0.0.1:\": missing port")x" + "\n"},
      {{"-db", made, "-grpc", "127.0.0.1"}, 2, flag_parse + R"x("-grpc \"127.0.0.1\": missing port")x" + "\n"},
      {{"-db", dir.File("made/")},
       2,
       flag_parse + "\"-db \\\"" + dir.File("made/") + "\\\": names a folder, not the database's file\"\n"},
      {{"-db", dir.File("file/orvel.db")},
       1,
       " ERROR orvel-desktop: fatal error=\"data folder " + dir.File("file") + " cannot be made: mkdir " +
           dir.File("file") + ": Not a directory\"\n"},
      {{"-db", dir.File("made/" + long_name + "/orvel.db")},
       1,
       " ERROR orvel-desktop: fatal error=\"data folder " + dir.File("made/" + long_name) + " cannot be made: mkdir " +
           dir.File("made/" + long_name) + ": File name too long\"\n"},
  };
  const std::vector<std::string> before = Tree(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args).substr(0, 200));
    // The flags given here come after the helper's and win over them.
    auto daemon = StartOrFail({.extra_args = c.args, .wait_ready = false});
    ASSERT_TRUE(daemon);
    auto status = daemon->WaitExit(120s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, c.status);
    const std::string out = daemon->Output();
    EXPECT_TRUE(Contains(out, c.output)) << out;
    if (c.one_line) {
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
    EXPECT_EQ(Tree(dir.path()), before);
    EXPECT_EQ(Tree(daemon->dir()), std::vector<std::string>{"server.log"}) << "nor under ProgramData";
    EXPECT_FALSE(std::filesystem::exists("other.db"));
  }
}

// A gRPC port another program holds ends the daemon as a taken HTTP port
// does: with one line, before it makes the data folder or the database.
TEST(DaemonTest, GRPCPortTakenEndsWithStatusOneBeforeAnythingIsMade) {
  TakenPort taken;
  sqlite::testing::TempDir dir;
  const std::vector<std::string> before = Tree(dir.path());
  auto daemon = StartOrFail({.db_path = dir.File("made/orvel.db"), .grpc_addr = taken.addr(), .wait_ready = false});
  ASSERT_TRUE(daemon);
  auto status = daemon->WaitExit(120s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  const std::string out = daemon->Output();
  EXPECT_TRUE(Contains(out, " ERROR orvel-desktop: fatal error=\"control-plane: gRPC listen " + taken.addr() +
                                ": listen tcp " + taken.addr() + ": bind: address already in use\"\n"))
      << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_EQ(Tree(dir.path()), before) << "no data folder, no database";
  EXPECT_EQ(Tree(daemon->dir()), std::vector<std::string>{"server.log"});
}

// Where the daemon is started through `unshare`, in a mount namespace of
// its own (a user namespace too where the kernel allows one, so that it
// works as an ordinary user), after `script` ran there: a shell script whose
// $0 is `arg` and whose last arguments are the daemon's command line. None
// when `probe`, a command run after the script the same way, fails with
// every choice, as on a machine that can make neither namespace (a
// container without the right to mount, say).
std::optional<std::vector<std::string>> MountLauncher(const std::string& script, const std::string& arg,
                                                      const std::string& probe) {
  std::string unshare;
  for (const char* candidate : {"/usr/bin/unshare", "/bin/unshare"}) {
    if (::access(candidate, X_OK) == 0) unshare = candidate;
  }
  if (unshare.empty()) return std::nullopt;
  for (const char* flags : {"-rm", "-m"}) {
    const std::string run =
        unshare + " " + flags + " sh -c '" + script + "' '" + arg + "' " + probe + " >/dev/null 2>&1";
    if (std::system(run.c_str()) == 0) return std::vector<std::string>{unshare, flags, "sh", "-c", script, arg};
  }
  return std::nullopt;
}

// A folder made read-only: the folder is bound onto itself and the bind
// made read-only.
std::optional<std::vector<std::string>> ReadOnlyLauncher(const std::string& folder) {
  auto launcher = MountLauncher(R"(mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@")", folder,
                                "sh -c '! true > \"$0/probe\"' '" + folder + "'");
  if (std::filesystem::exists(folder + "/probe")) return std::nullopt;
  return launcher;
}

// /etc/hosts replaced by the file `hosts`, whose first line is "# <marker>".
std::optional<std::vector<std::string>> HostsLauncher(const std::string& hosts, const std::string& marker) {
  return MountLauncher(R"(mount --bind "$0" /etc/hosts && exec "$@")", hosts,
                       "grep -q \"^# " + marker + "\" /etc/hosts");
}

// A listen address given by a host name listens on every address the name
// has: with Debian's own /etc/hosts, which names 127.0.0.1 and ::1
// "localhost", both ports answer on both (IPv6 where this machine has it).
TEST(DaemonTest, AHostNameListensOnEveryAddressItNames) {
  sqlite::testing::TempDir dir;
  const std::string hosts = dir.File("hosts");
  std::ofstream(hosts) << "# Debian's default\n"
                          "127.0.0.1\tlocalhost\n"
                          "::1\t\tlocalhost ip6-localhost ip6-loopback\n"
                          "ff02::1\t\tip6-allnodes\n"
                          "ff02::2\t\tip6-allrouters\n";
  auto launcher = HostsLauncher(hosts, "Debian's default");
  if (!launcher) GTEST_SKIP() << "unshare cannot bind a file of its own onto /etc/hosts here";
  auto http_port = testservers::FreePort();
  auto grpc_port = testservers::FreePort();
  ASSERT_TRUE(http_port.ok() && grpc_port.ok());
  const std::string http = std::to_string(*http_port), grpc = std::to_string(*grpc_port);
  auto daemon =
      StartOrFail({.http_addr = "localhost:" + http, .grpc_addr = "localhost:" + grpc, .launcher = *launcher});
  ASSERT_TRUE(daemon);
  std::vector<std::string> hosts_reached = {"127.0.0.1"};
  if (base::ListenTCP("::1", "0").ok()) hosts_reached.push_back("[::1]");
  for (const std::string& host : hosts_reached) {
    SCOPED_TRACE(host);
    EXPECT_EQ(Get("http://" + host + ":" + http + "/healthz").status, 200);
    auto channel = grpc::CreateChannel(host + ":" + grpc, grpc::InsecureChannelCredentials());
    EXPECT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 10s));
  }
  EXPECT_TRUE(Contains(daemon->Output(), "HTTP listening addr=127.0.0.1:" + http + "\n")) << daemon->Output();
  EXPECT_EQ(daemon->Terminate(), 0);
}

TEST(DaemonTest, DefaultDatabaseUnderProgramData) {
  sqlite::testing::TempDir dir;
  auto daemon = StartOrFail({.db_flag = false, .env = {"ProgramData=" + dir.File("pd")}});
  ASSERT_TRUE(daemon);
  EXPECT_EQ(daemon->db_path(), dir.File("pd/Orvel Pellaris/orvel.db"));
  EXPECT_EQ(daemon->Terminate(), 0);
  EXPECT_TRUE(std::filesystem::exists(daemon->db_path()));
}

TEST(DaemonTest, DemoModeFromTheEnvironmentKeepsTheDemoRows) {
  sqlite::testing::TempDir dir;
  const std::string path = dir.File("orvel.db");
  for (const auto& [env, kept, line] : {
           std::tuple{"ORVEL_DEMO_MODE=1", true, "demo mode state enabled=true persisted=false env_forced=true"},
           std::tuple{"ORVEL_DEMO_MODE=true", false, "demo mode state enabled=false persisted=false env_forced=false"},
       }) {
    SCOPED_TRACE(env);
    {
      sqlite::Config cfg = sqlite::DefaultConfig();
      cfg.path = path;
      auto db = sqlite::NewDB(base::Context(), cfg);
      ASSERT_TRUE(db.ok());
      ASSERT_TRUE(sqlite::Run(base::Context(), (*db)->Pool(), sqlite::kDirectionUp).ok());
      ASSERT_TRUE(AddDemoAgent((*db)->Pool()));
    }
    auto daemon = StartOrFail({.db_path = path, .env = {env}});
    ASSERT_TRUE(daemon);
    EXPECT_EQ(daemon->Terminate(), 0);
    EXPECT_TRUE(Contains(daemon->Output(), line)) << daemon->Output();
    auto db = Reopen(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(Count(db->Pool(), "SELECT COUNT(*) FROM agents"), kept ? 1 : 0);
  }
}

// Service mode: the test is the service manager.
class ServiceModeTest : public ::testing::Test {
 protected:
  std::string LogPath() const { return dir_.File("pd/Orvel Pellaris/orvel-desktop.log"); }
  DesktopOptions Options() const {
    return {.env = {"NOTIFY_SOCKET=" + manager_.path(), "ProgramData=" + dir_.File("pd")}};
  }

  sqlite::testing::TempDir dir_;
  winservice::testing::NotifyListener manager_{dir_.File("notify")};
};

TEST_F(ServiceModeTest, ReportsItsStatesAndLogsToTheServiceLog) {
  ASSERT_TRUE(manager_.ok());
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    DesktopOptions options = Options();
    options.db_path = dir_.File("orvel.db");
    auto daemon = StartOrFail(options);
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(manager_.WaitFor("READY=1"));
    EXPECT_EQ(Get(daemon->url("/healthz")).status, 200);
    EXPECT_EQ(daemon->Terminate(), 0);
    EXPECT_TRUE(manager_.WaitFor("STOPPING=1", 1s));
    EXPECT_TRUE(manager_.WaitFor("STATUS=OrvelPellaris: stopped, exit code 0\nEXIT_STATUS=0", 1s));
    EXPECT_EQ(daemon->Output(), "") << "every line goes to the service log";
  }
  const std::string log = ReadFile(LogPath());
  const std::vector<std::string_view> in_order = {
      "INFO orvel-desktop: launched by SCM; entering service mode service=OrvelPellaris",
      "INFO orvel-desktop: reported SERVICE_RUNNING to SCM",  // the daemon's lines run beside it
      "INFO orvel-desktop: HTTP listening",
      "/healthz HTTP/1.1\"",
      "INFO orvel-desktop: SCM requested stop cmd=1",
      "INFO orvel-desktop: shutdown complete",
      "INFO orvel-desktop: launched by SCM; entering service mode",  // the second start appends
      "INFO orvel-desktop: shutdown complete",
  };
  size_t at = 0;
  for (std::string_view line : in_order) {
    size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found + line.size();
  }
}

TEST_F(ServiceModeTest, AFailedStartStopsTheServiceWithExitCodeOne) {
  ASSERT_TRUE(manager_.ok());
  TakenPort taken;
  DesktopOptions options = Options();
  options.http_addr = taken.addr();
  options.wait_ready = false;
  auto daemon = StartOrFail(options);
  ASSERT_TRUE(daemon);
  auto status = daemon->WaitExit(120s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_TRUE(manager_.WaitFor("READY=1", 1s)) << "running is reported before the daemon is ready";
  EXPECT_TRUE(manager_.WaitFor("STATUS=OrvelPellaris: stopped, exit code 1\nEXIT_STATUS=1", 1s));
  EXPECT_TRUE(
      Contains(ReadFile(LogPath()),
               "ERROR orvel-desktop: daemon exited under SCM error=\"http listener: listen " + taken.addr() + ": "))
      << ReadFile(LogPath());
  EXPECT_FALSE(Contains(ReadFile(LogPath()), "orvel-desktop: fatal"));
}

TEST_F(ServiceModeTest, AnUnwritableLogFolderIsAWarningOnTheOriginalStream) {
  ASSERT_TRUE(manager_.ok());
  std::ofstream(dir_.File("pd")) << "a file where the folder goes";
  DesktopOptions options = Options();
  options.db_path = dir_.File("orvel.db");
  auto daemon = StartOrFail(options);
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(manager_.WaitFor("READY=1"));
  EXPECT_EQ(daemon->Terminate(), 0);
  const std::string out = daemon->Output();
  EXPECT_TRUE(Contains(out, "WARN orvel-desktop: could not open service log file error=\"winservice: mkdir \\\"" +
                                dir_.File("pd/Orvel Pellaris") + "\\\": mkdir " + dir_.File("pd") +
                                ": Not a directory\""))
      << out;
  EXPECT_TRUE(Contains(out, "orvel-desktop: shutdown complete"));
}

TEST(HeartbeatE2ETest, SentAtEveryStartWhileOptedIn) {
  std::mutex mu;
  std::vector<std::string> bodies;
  httpserver::testing::TestServer collector([&](httpserver::Request& req, httpserver::Response& res) {
    std::lock_guard lock(mu);
    bodies.push_back(req.body);
    res.status = 204;
  });
  auto sent = [&] {
    std::lock_guard lock(mu);
    return bodies;
  };
  sqlite::testing::TempDir dir;
  const std::string path = dir.File("orvel.db");
  const DesktopOptions options{.db_path = path, .env = {"ORVEL_TELEMETRY_ENDPOINT=" + collector.url("/hb")}};

  // Opted out (the default): nothing is sent.
  auto daemon = StartOrFail(options);
  ASSERT_TRUE(daemon);
  EXPECT_EQ(daemon->Terminate(), 0);
  EXPECT_TRUE(sent().empty());

  {
    auto db = Reopen(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(desktopsettings::Set(base::Context(), &db->Pool(), "telemetry.enabled", "1").ok());
  }
  for (size_t start = 1; start <= 2; ++start) {
    daemon = StartOrFail(options);
    ASSERT_TRUE(daemon);
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         sent().size() < start && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(daemon->Terminate(), 0);
    ASSERT_EQ(sent().size(), start);
  }
  auto db = Reopen(path);
  ASSERT_TRUE(db);
  auto id = desktopsettings::Get(base::Context(), &db->Pool(), "telemetry.install_id");
  ASSERT_TRUE(id.ok());
  for (const auto& body : sent()) {
    EXPECT_TRUE(Contains(body, "{\"install_id\":\"" + *id + "\",\"version\":\"0.1.9-desktop\",\"os\":\"linux\""))
        << body;
  }
}

// ---- The database file: any SQLite tool can work on it, and a file the
// daemon cannot use is refused clearly.

constexpr std::string_view kDefaultTenant = "00000000-0000-0000-0000-000000000001";

std::string Bytes(const std::string& path) {
  auto bytes = base::ReadFile(path);
  EXPECT_TRUE(bytes.ok()) << bytes.error().message();
  return bytes.ok() ? *bytes : "";
}

// What the stock sqlite3 shell printed (standard output and error) and its
// exit status, run on `db` with `script` as its input.
struct ShellRun {
  int status = -1;
  std::string output;
};

ShellRun Shell(const sqlite::testing::TempDir& dir, const std::string& db, const std::string& script,
               const std::string& out_file = "") {
  static int n = 0;
  const std::string in = dir.File("shell-" + std::to_string(++n) + ".sql");
  const std::string out = out_file.empty() ? dir.File("shell-" + std::to_string(n) + ".out") : out_file;
  std::ofstream(in) << script;
  // The paths are the test's own temporary ones: no quote in them.
  const std::string cmd = "sqlite3 -batch -bail '" + db + "' < '" + in + "' > '" + out + "' 2>&1";
  const int rc = std::system(cmd.c_str());
  ShellRun run;
  run.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  run.output = out_file.empty() ? ReadFile(out) : "";
  return run;
}

// An agent, an MCP server and a session of the default tenant, so that the
// daemon can store calls that name them.
void AddSession(const std::string& path) {
  auto db = Reopen(path);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Pool()
                  .ExecScript(base::Context(),
                              "INSERT INTO agents (id, tenant_id, name, kind) VALUES "
                              "('a1', '00000000-0000-0000-0000-000000000001', 'agent', 'cli');"
                              "INSERT INTO mcp_servers (id, tenant_id) VALUES "
                              "('srv1', '00000000-0000-0000-0000-000000000001');"
                              "INSERT INTO sessions (id, tenant_id, agent_id, external_id) VALUES "
                              "('s1', '00000000-0000-0000-0000-000000000001', 'a1', 'e1');")
                  .ok());
}

// Tool calls and detections published to the daemon over gRPC, acknowledged.
void Publish(const DesktopServer& daemon, int calls) {
  auto channel = grpc::CreateChannel(daemon.grpc_addr(), grpc::InsecureChannelCredentials());
  auto stub = tarnix::v1::EventService::NewStub(channel);
  tarnix::v1::EventBatch batch;
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  for (int i = 0; i < calls; ++i) {
    const std::string id =
        "00000000-0000-4000-8000-" + std::string(12 - std::to_string(i).size(), '0') + std::to_string(i);
    tarnix::v1::Event* ev = batch.add_events();
    ev->set_event_id(id);
    ev->set_kind(tarnix::v1::EVENT_KIND_TOOL_CALL);
    ev->set_tenant_id(std::string(kDefaultTenant));
    ev->set_agent_id("a1");
    ev->set_session_id("s1");
    ev->set_server_id("srv1");
    ev->set_timestamp(now_ms - 60000 + i);
    ev->set_payload_json(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_file"}})");
    if (i % 4 != 0) continue;
    tarnix::v1::Event* det = batch.add_events();
    det->set_event_id(id);
    det->set_kind(tarnix::v1::EVENT_KIND_DETECTION);
    det->set_tenant_id(std::string(kDefaultTenant));
    det->set_session_id("s1");
    det->set_timestamp(now_ms - 60000 + i);
    det->set_payload_json(R"({"rule":"r1"})");
    det->mutable_verdict()->set_decision(tarnix::v1::DECISION_DENY);
    det->mutable_verdict()->set_severity(tarnix::v1::SEVERITY_HIGH);
  }
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  tarnix::v1::BatchAck ack;
  grpc::Status st = stub->PublishBatch(&ctx, batch, &ack);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(ack.rejected(), 0);
  EXPECT_EQ(ack.accepted(), batch.events_size());
}

// Times in each stored form, counted back from `now`.
std::string SQLiteForm(base::Time t) { return t.FormatSQLite(); }
std::string OffsetForm(base::Time t) {
  std::string text = t.Add(std::chrono::hours(2)).FormatRFC3339Nano();
  return text.substr(0, text.size() - 1) + "+02:00";
}

std::vector<std::string> Ids(const base::Json& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item["id"].get<std::string>());
  return out;
}

base::Json GetJson(const std::string& url) {
  auto res = Get(url);
  EXPECT_EQ(res.status, 200) << url << ": " << res.body;
  auto json = base::ParseJson(res.body);
  EXPECT_TRUE(json.ok()) << res.body;
  return json.ok() ? *json : base::Json();
}

TEST(DatabaseFileTest, TheStockShellChecksWritesVacuumsDumpsAndRestoresAFileTheDaemonFilled) {
  sqlite::testing::TempDir dir;
  const std::string path = dir.File("orvel.db");
  {
    auto made = StartOrFail({.db_path = path});
    ASSERT_TRUE(made);
    EXPECT_EQ(made->Terminate(), 0);
  }
  AddSession(path);
  {
    auto daemon = StartOrFail({.db_path = path});
    ASSERT_TRUE(daemon);
    Publish(*daemon, 400);
    EXPECT_EQ(daemon->Terminate(), 0);
  }
  {
    auto db = Reopen(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(Count(db->Pool(), "SELECT COUNT(*) FROM calls"), 400);
    EXPECT_EQ(Count(db->Pool(), "SELECT COUNT(*) FROM detections"), 100);
    EXPECT_GT(Count(db->Pool(), "SELECT COUNT(*) FROM graph_edges"), 0);
  }

  const ShellRun work = Shell(dir, path,
                              "PRAGMA integrity_check;\n"
                              "INSERT INTO calls (id, session_id, tenant_id, method, tool_name, called_at) VALUES "
                              "('shell-call', 's1', '00000000-0000-0000-0000-000000000001', 'tools/call', 'ls', "
                              "'2026-06-02 09:16:22');\n"
                              "INSERT INTO detections (id, call_id, session_id, tenant_id, severity, created_at) "
                              "VALUES ('shell-detection', 'shell-call', 's1', '00000000-0000-0000-0000-000000000001', "
                              "'high', '2026-06-02T11:16:23.5+02:00');\n"
                              "UPDATE calls SET duration_ms = 7 WHERE id = 'shell-call';\n"
                              "DELETE FROM calls WHERE id NOT IN (SELECT call_id FROM detections) AND id NOT IN "
                              "(SELECT call_id FROM graph_edges WHERE call_id IS NOT NULL) AND id <> 'shell-call';\n"
                              "VACUUM;\nREINDEX;\nPRAGMA integrity_check;\n");
  EXPECT_EQ(work.status, 0) << work.output;
  EXPECT_EQ(work.output, "ok\nok\n");

  const std::string dump = dir.File("orvel.sql");
  const ShellRun dumped = Shell(dir, path, ".dump\n", dump);
  EXPECT_EQ(dumped.status, 0);
  const std::string restored = dir.File("restored.db");
  const ShellRun restore = Shell(dir, restored, ".read '" + dump + "'\nPRAGMA integrity_check;\n");
  EXPECT_EQ(restore.status, 0) << restore.output;
  EXPECT_EQ(restore.output, "ok\n");
  const std::string kSchema = "SELECT type, name, sql FROM sqlite_master ORDER BY type, name;\n";
  const std::string kRows =
      "SELECT (SELECT COUNT(*) FROM calls), (SELECT COUNT(*) FROM detections), (SELECT COUNT(*) FROM graph_edges);\n";
  EXPECT_EQ(Shell(dir, restored, kSchema).output, Shell(dir, path, kSchema).output) << "every index came back";
  EXPECT_EQ(Shell(dir, restored, kRows).output, Shell(dir, path, kRows).output);

  // The daemon opens the restored file, finds nothing to migrate, and its
  // lists order the times of every form as instants.
  const base::Time now = base::RealClock().Now();
  auto at = [&](int seconds, int nanos = 0) {
    return now.Add(std::chrono::seconds(-seconds)).Add(std::chrono::nanoseconds(nanos));
  };
  struct Row {
    const char* id;
    std::string time;
  } rows[] = {
      {"form-sqlite", SQLiteForm(at(10))},
      {"form-offset", OffsetForm(at(9))},
      {"form-fraction", at(10, 500000000).FormatRFC3339Nano()},
      {"form-nanos", at(10, 123456789).FormatRFC3339Nano()},
      {"form-whole", at(10, 0).FormatRFC3339()},
      {"form-old", SQLiteForm(at(25 * 3600))},
  };
  std::string script;
  for (const Row& r : rows) {
    script += "INSERT INTO calls (id, session_id, tenant_id, method, called_at) VALUES ('" + std::string(r.id) +
              "', 's1', '00000000-0000-0000-0000-000000000001', 'tools/call', '" + r.time + "');\n";
    script += "INSERT INTO detections (id, call_id, tenant_id, severity, created_at) VALUES ('" + std::string(r.id) +
              "', '" + r.id + "', '00000000-0000-0000-0000-000000000001', 'critical', '" + r.time + "');\n";
  }
  // The published rows lie a minute back: everything else is older.
  script +=
      "DELETE FROM detections WHERE id NOT LIKE 'form-%'; UPDATE calls SET called_at = '2026-01-01T00:00:00Z' "
      "WHERE id NOT LIKE 'form-%';\n";
  const ShellRun added = Shell(dir, restored, script);
  ASSERT_EQ(added.status, 0) << added.output;

  auto daemon = StartOrFail({.db_path = restored});
  ASSERT_TRUE(daemon);
  const std::vector<std::string> newest_first = {"form-offset", "form-fraction", "form-nanos",
                                                 "form-whole",  "form-sqlite",   "form-old"};
  // Rows of one instant (form-sqlite and form-whole) come last written first.
  for (const std::string tenant : {"", "00000000-0000-0000-0000-000000000001"}) {
    SCOPED_TRACE("tenant " + tenant);
    auto calls = Ids(GetJson(daemon->url("/api/v1/calls?limit=6&tenant_id=" + tenant)));
    EXPECT_EQ(calls, newest_first);
    auto detections = Ids(GetJson(daemon->url("/api/v1/detections?limit=6&tenant_id=" + tenant))["detections"]);
    EXPECT_EQ(detections, newest_first);
    auto summary = GetJson(daemon->url("/api/v1/dashboard/summary?tenant_id=" + tenant));
    EXPECT_EQ(summary["events"], 5) << summary.dump();
    EXPECT_EQ(summary["alerts"], 5) << summary.dump();
  }
  auto page2 = Ids(GetJson(daemon->url("/api/v1/calls?limit=2&offset=2")));
  EXPECT_EQ(page2, (std::vector<std::string>{"form-nanos", "form-whole"}));
  EXPECT_EQ(daemon->Terminate(), 0);
  EXPECT_FALSE(Contains(daemon->Output(), "ERROR")) << daemon->Output();
}

// A second daemon on the file of a running one ends with status 1 before it
// migrates or writes: on the first's ports at its HTTP listener, on ports of
// its own at the database's lock, whatever path names the file. The stock
// sqlite3 shell reads the file beside the running daemon.
TEST(DatabaseFileTest, ASecondDaemonOnTheSameFileEndsBeforeItMigratesOrWrites) {
  namespace fs = std::filesystem;
  sqlite::testing::TempDir links;
  struct Case {
    std::string name;
    bool same_ports;
    // The path the second daemon is given for the first's file.
    std::function<std::string(const std::string&)> path;
  };
  const std::vector<Case> cases = {
      {"on the first's ports", true, [](const std::string& db) { return db; }},
      {"on ports of its own", false, [](const std::string& db) { return db; }},
      {"through a symbolic link", false,
       [&](const std::string& db) {
         fs::create_symlink(db, links.File("symlink.db"));
         return links.File("symlink.db");
       }},
      {"through a hard link", false,
       [&](const std::string& db) {
         fs::create_hard_link(db, links.File("hardlink.db"));
         return links.File("hardlink.db");
       }},
      {"through a folder's \"..\"", false,
       [](const std::string& db) {
         const std::string folder = fs::path(db).parent_path().string();
         fs::create_directory(folder + "/sub");
         return folder + "/sub/../orvel.db";
       }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto first = StartOrFail({.db_path = links.File(std::to_string(i) + "/orvel.db"), .env = {"ORVEL_DEMO_MODE=1"}});
    ASSERT_TRUE(first);
    int64_t rolled_back_to = 0;
    {
      auto db = Reopen(first->db_path());
      ASSERT_TRUE(db);
      // A demo row, which a second start with demo mode off would wipe, and
      // one migration rolled back, which it would apply again.
      ASSERT_TRUE(AddDemoAgent(db->Pool()));
      ASSERT_TRUE(sqlite::Run(base::Context(), db->Pool(), sqlite::kDirectionDown).ok());
      rolled_back_to = Count(db->Pool(), "SELECT MAX(version_id) FROM orvel_db_version");
    }
    const std::string path = c.path(first->db_path());
    DesktopOptions options{.db_path = path, .wait_ready = false};
    if (c.same_ports) {
      options.http_addr = first->http_addr();
      options.grpc_addr = first->grpc_addr();
    }
    auto second = StartOrFail(options);
    ASSERT_TRUE(second);
    auto status = second->WaitExit(120s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    const std::string line = c.same_ports ? "http listener: listen " + first->http_addr() + ": Address already in use"
                                          : "database " + path + " is in use by another orvel-desktop";
    EXPECT_TRUE(Contains(second->Output(), " ERROR orvel-desktop: fatal error=\"" + line + "\"\n")) << second->Output();
    EXPECT_FALSE(Contains(second->Output(), "sqlite migrations applied"));

    EXPECT_EQ(Get(first->url("/readyz")).status, 200) << "the first runs on";
    const ShellRun shell = Shell(links, first->db_path(), "SELECT COUNT(*) FROM agents;\n");
    EXPECT_EQ(shell.status, 0) << shell.output;
    EXPECT_EQ(shell.output, "1\n") << "the shell reads the file of a running daemon";
    EXPECT_EQ(first->Terminate(), 0);
    auto db = Reopen(first->db_path());
    ASSERT_TRUE(db);
    EXPECT_EQ(Count(db->Pool(), "SELECT COUNT(*) FROM agents"), 1) << "the demo row is still there";
    EXPECT_EQ(Count(db->Pool(), "SELECT MAX(version_id) FROM orvel_db_version"), rolled_back_to)
        << "nothing was migrated";
    db.reset();

    // Once the first has gone, the file is free again.
    auto third = StartOrFail({.db_path = path});
    ASSERT_TRUE(third);
    EXPECT_EQ(third->Terminate(), 0);
  }
}

// Beside another program's write lock (the stock shell after BEGIN
// IMMEDIATE) on a file the daemon made before: with nothing to migrate, the
// daemon starts and serves reads, saying nothing of the lock. With a
// migration pending, it says so in one line and waits for the lock, and
// starts, migrated, once the lock goes.
TEST(DatabaseFileTest, AStartBesideAnotherProgramsWriteLock) {
  constexpr std::string_view kWaiting =
      "orvel-desktop: a migration is pending and another program holds the database's write lock; waiting for it";
  sqlite::testing::TempDir dir;
  const std::string db = dir.File("data/orvel.db");
  {
    auto made = StartOrFail({.db_path = db});
    ASSERT_TRUE(made);
    EXPECT_EQ(made->Terminate(), 0);
  }
  {
    sqlite::testing::SQLiteShell shell(db, dir.File("shell-migrated.out"));
    ASSERT_TRUE(shell.HoldWriteLock()) << shell.Printed();
    auto daemon = StartOrFail({.db_path = db});
    ASSERT_TRUE(daemon);
    EXPECT_EQ(Get(daemon->url("/readyz")).status, 200);
    EXPECT_EQ(Get(daemon->url("/api/v1/sessions")).status, 200);
    EXPECT_FALSE(Contains(daemon->Output(), std::string(kWaiting))) << daemon->Output();
    shell.Send("COMMIT;");
    EXPECT_EQ(shell.End(), 0) << shell.Printed();
    EXPECT_EQ(daemon->Terminate(), 0);
  }
  int64_t applied = 0;
  {
    auto opened = Reopen(db);
    ASSERT_TRUE(opened);
    applied = Count(opened->Pool(), "SELECT MAX(version_id) FROM orvel_db_version");
    ASSERT_TRUE(sqlite::Run(base::Context(), opened->Pool(), sqlite::kDirectionDown).ok());
  }
  {
    sqlite::testing::SQLiteShell shell(db, dir.File("shell-pending.out"));
    ASSERT_TRUE(shell.HoldWriteLock()) << shell.Printed();
    auto daemon = StartOrFail({.db_path = db, .wait_ready = false});
    ASSERT_TRUE(daemon);
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         !Contains(daemon->Output(), std::string(kWaiting)) && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(Contains(daemon->Output(), std::string(kWaiting))) << daemon->Output();
    shell.Send("COMMIT;");
    EXPECT_EQ(shell.End(), 0) << shell.Printed();
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         !Contains(daemon->Output(), "sqlite migrations applied") && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(Contains(daemon->Output(), "sqlite migrations applied")) << daemon->Output();
    EXPECT_EQ(daemon->Terminate(), 0);
    const std::string out = daemon->Output();
    size_t lines = 0;
    for (size_t at = out.find(kWaiting); at != std::string::npos; at = out.find(kWaiting, at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << out;
  }
  auto opened = Reopen(db);
  ASSERT_TRUE(opened);
  EXPECT_EQ(Count(opened->Pool(), "SELECT MAX(version_id) FROM orvel_db_version"), applied);
}

// An ordinary user's file that is read-only to them (mode 0444): the daemon
// ends at start naming the file and the cause, and the file stays as it was.
// Run as root, the daemon runs as nobody, to whom the mode applies.
TEST(DatabaseFileTest, AReadOnlyFileIsRefusedAtStart) {
  sqlite::testing::TempDir dir;
  const bool root = ::geteuid() == 0;
  const int uid = root ? 65534 : -1;
  const int gid = root ? 65534 : -1;
  const std::string home = dir.File("home");
  ASSERT_TRUE(std::filesystem::create_directory(home));
  const std::string path = home + "/orvel.db";
  {
    auto made = StartOrFail({.db_path = path});
    ASSERT_TRUE(made);
    EXPECT_EQ(made->Terminate(), 0);
  }
  if (root) {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    for (const std::string& p : {home, path}) ASSERT_EQ(::chown(p.c_str(), uid, gid), 0) << p;
  }
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  const std::string before = Bytes(path);

  auto daemon = StartOrFail({.db_path = path, .wait_ready = false, .uid = uid, .gid = gid});
  ASSERT_TRUE(daemon);
  auto status = daemon->WaitExit(120s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_TRUE(Contains(daemon->Output(), " ERROR orvel-desktop: fatal error=\"database " + path +
                                             " cannot be written: permission denied\"\n"))
      << daemon->Output();
  EXPECT_FALSE(Contains(daemon->Output(), "sqlite migrations applied"));
  EXPECT_TRUE(Bytes(path) == before);
}

// An existing database on a read-only file system: the daemon ends at
// start with one line naming the file and the system's cause, and nothing in
// the folder changes (SQLite alone would say "unable to open database file",
// naming no file).
TEST(DatabaseFileTest, AReadOnlyFileSystemIsRefusedAtStart) {
  sqlite::testing::TempDir dir;
  const std::string data = dir.File("data");
  ASSERT_TRUE(std::filesystem::create_directory(data));
  const std::string path = data + "/orvel.db";
  {
    auto made = StartOrFail({.db_path = path});
    ASSERT_TRUE(made);
    EXPECT_EQ(made->Terminate(), 0);
  }
  auto launcher = ReadOnlyLauncher(data);
  if (!launcher) GTEST_SKIP() << "unshare cannot make a read-only mount here (no mount namespace allowed)";
  const std::vector<std::string> files = Tree(data);
  const std::string before = Bytes(path);

  auto daemon = StartOrFail({.db_path = path, .wait_ready = false, .launcher = *launcher});
  ASSERT_TRUE(daemon);
  auto status = daemon->WaitExit(120s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  const std::string out = daemon->Output();
  EXPECT_TRUE(Contains(
      out, " ERROR orvel-desktop: fatal error=\"database " + path + " cannot be written: read-only file system\"\n"))
      << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_EQ(Tree(data), files);
  EXPECT_TRUE(Bytes(path) == before);
}

// Whether the user `uid` (in the group of the same number) can open `path`
// for reading: tried by a child process that becomes that user.
bool OpensAs(int uid, const std::string& path) {
  const char* file = path.c_str();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    ::_exit(::open(file, O_RDONLY | O_NONBLOCK | O_CLOEXEC) >= 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "could not become user " << uid;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

unsigned Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// The daemon's folder and files are its user's alone, whatever umask it was
// started with: another local user (nobody, when the test runs as root)
// opens neither the database nor its WAL and shared-memory files, even
// through a folder left open. At start, an old folder and database file
// that let others in are narrowed, with a line naming each; a folder that
// is not the daemon's alone is left as it is, with a warning.
TEST(DatabaseFileTest, TheFolderAndFilesAreTheOwnersAlone) {
  namespace fs = std::filesystem;
  sqlite::testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // others may come as far as the data folder
  const std::string data = fs::canonical(dir.path()).string() + "/data";
  const std::string db = data + "/orvel.db";
  const bool root = ::geteuid() == 0;
  constexpr int kNobody = 65534;
  {
    const mode_t umask = ::umask(0);
    auto daemon = StartOrFail({.db_path = db});
    ::umask(umask);
    ASSERT_TRUE(daemon);
    EXPECT_EQ(Mode(data), 0700u);
    for (const std::string& path : {db, db + "-wal", db + "-shm"}) {
      SCOPED_TRACE(path);
      EXPECT_EQ(Mode(path), 0600u);
      if (root) {
        EXPECT_FALSE(OpensAs(kNobody, path));
      }
    }
    if (root) {
      ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
      for (const std::string& path : {db, db + "-wal", db + "-shm"}) EXPECT_FALSE(OpensAs(kNobody, path)) << path;
    }
    EXPECT_EQ(daemon->Terminate(), 0);
  }

  // As an earlier version left them.
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
  if (root) {
    EXPECT_TRUE(OpensAs(kNobody, db)) << "the test's own check sees an open file";
  }
  {
    auto daemon = StartOrFail({.db_path = db});
    ASSERT_TRUE(daemon);
    EXPECT_EQ(daemon->Terminate(), 0);
    const std::string out = daemon->Output();
    EXPECT_TRUE(Contains(out, " INFO orvel-desktop: narrowed to its owner path=" + data + " from=0755 to=0700\n"))
        << out;
    EXPECT_TRUE(Contains(out, " INFO orvel-desktop: narrowed to its owner path=" + db + " from=0644 to=0600\n")) << out;
    EXPECT_EQ(Mode(data), 0700u);
    EXPECT_EQ(Mode(db), 0600u);
  }

  struct Case {
    std::string name;
    std::function<void()> share;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"a folder holding other files", [&] { std::ofstream(data + "/notes.txt") << "x"; },
       "holds files that are not the daemon's"},
  };
  if (root) {
    cases.push_back({"a folder another user owns",
                     [&] {
                       fs::remove(data + "/notes.txt");
                       ASSERT_EQ(::chown(data.c_str(), kNobody, kNobody), 0);
                     },
                     "owned by another user"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.share();
    ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
    auto daemon = StartOrFail({.db_path = db});
    ASSERT_TRUE(daemon);
    EXPECT_EQ(daemon->Terminate(), 0);
    const std::string out = daemon->Output();
    EXPECT_TRUE(Contains(out, " WARN orvel-desktop: data folder left open to other users path=" + data +
                                  " mode=0755 reason=\"" + c.reason + "\"\n"))
        << out;
    EXPECT_EQ(Mode(data), 0755u) << "left as it is";
    EXPECT_EQ(Mode(db), 0600u) << "the daemon's own file is narrowed";
  }
}

// Damaged pages in the middle of the file. Where the start reads them, the
// daemon ends with status 1; elsewhere it starts, its background check finds
// them, "/readyz" answers 503 and nothing more is written. Either way the
// error names the file, and the file stays as the damage left it.
TEST(DatabaseFileTest, ADamagedFileIsNeverReadyAndNeverWritten) {
  struct Case {
    const char* name;
    const char* table;    // whose leaf page is damaged
    bool start_reads_it;  // the start ends with status 1
    std::string cause;    // the damage line's error: SQLite's text
  } cases[] = {
      {"the migrations' own table", "orvel_db_version", true, "database disk image is malformed"},
      {"the calls", "calls", false, "database disk image is malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sqlite::testing::TempDir dir;
    const std::string path = dir.File("orvel.db");
    {
      auto made = StartOrFail({.db_path = path});
      ASSERT_TRUE(made);
      EXPECT_EQ(made->Terminate(), 0);
    }
    AddSession(path);
    {
      auto db = Reopen(path);
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->Pool()
                      .Exec(base::Context(),
                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                            "INSERT INTO calls (id, session_id, tenant_id, method, request_payload, called_at) "
                            "SELECT 'c' || i, 's1', ?, 'tools/call', printf('%.300c', 'x'), "
                            "'2026-06-02T09:16:21Z' FROM n",
                            kDefaultTenant)
                      .ok());
    }
    auto page = sqlite::testing::DamageLeafPage(path, c.table);
    ASSERT_TRUE(page.ok()) << page.error().message();
    const std::string before = Bytes(path);

    auto daemon = StartOrFail({.db_path = path, .wait_ready = !c.start_reads_it});
    ASSERT_TRUE(daemon);
    const std::string line = " ERROR orvel-desktop: database is damaged; nothing more is written to it db=" + path +
                             " error=\"" + c.cause + "\"\n";
    if (c.start_reads_it) {
      auto status = daemon->WaitExit(120s);
      ASSERT_TRUE(status);
      EXPECT_EQ(*status, 1);
      EXPECT_TRUE(Contains(daemon->Output(), " ERROR orvel-desktop: fatal error=\"orvel-desktop: migrations: "))
          << daemon->Output();
    } else {
      // The background check runs soon after the start.
      auto ready = Get(daemon->url("/readyz"));
      for (auto until = std::chrono::steady_clock::now() + 30s;
           ready.status != 503 && std::chrono::steady_clock::now() < until; ready = Get(daemon->url("/readyz"))) {
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_EQ(ready.status, 503);
      EXPECT_EQ(ready.body, "{\"reason\":\"database damaged\",\"status\":\"not ready\"}\n");
      EXPECT_EQ(Get(daemon->url("/healthz")).status, 200) << "the process itself is well";
      // A write through the API is refused; a read of the damaged rows fails.
      auto set = httpclient::Client({.timeout = 5s})
                     .Post(daemon->url("/api/v1/settings/demo-mode"), {{"Content-Type", "application/json"}},
                           "{\"enabled\":true}");
      ASSERT_TRUE(set.ok());
      EXPECT_NE(set->status, 200) << set->body;
      EXPECT_EQ(Get(daemon->url("/api/v1/calls?limit=200&offset=1400")).status, 500);
      EXPECT_EQ(daemon->Terminate(), 0);
    }
    const std::string out = daemon->Output();
    EXPECT_TRUE(Contains(out, line)) << out;
    EXPECT_TRUE(Bytes(path) == before) << "the file is as the damage left it";
  }
}

// A file that is no SQLite database, given with -db by mistake, is refused
// with one line before anything changes: its content, its mode and its
// folder's mode stay as they were, and nothing is made beside it.
TEST(DatabaseFileTest, AFileThatIsNoDatabaseIsRefusedAndLeftAsItWas) {
  sqlite::testing::TempDir dir;
  const std::string folder = dir.File("notes");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);  // whatever the umask
  for (const std::string& content : {std::string("my notes\nabout nothing\n"), std::string(4096, '\0')}) {
    SCOPED_TRACE(content.size());
    const std::string path = folder + "/notes.txt";
    std::ofstream(path, std::ios::binary) << content;
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    auto daemon = StartOrFail({.db_path = path, .wait_ready = false});
    ASSERT_TRUE(daemon);
    auto status = daemon->WaitExit(120s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    const std::string out = daemon->Output();
    EXPECT_TRUE(
        Contains(out, " ERROR orvel-desktop: fatal error=\"database " + path + " is not an SQLite database\"\n"))
        << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(Mode(path), 0644u);
    EXPECT_EQ(Mode(folder), 0755u);
    EXPECT_TRUE(Bytes(path) == content);
    EXPECT_EQ(Tree(folder), std::vector<std::string>{"notes.txt"});
  }
}

// A start refused after the database was opened (here for a rules file
// that is missing, which production refuses) leaves the file and its
// folder as they were, their modes included, though the start had
// narrowed them: an empty file given stays empty and 0644, in its folder
// 0755, with nothing beside it. A start that goes on keeps them narrowed
// (TheFolderAndFilesAreTheOwnersAlone).
TEST(DatabaseFileTest, AStartRefusedAfterTheDatabaseOpenedLeavesTheModesAsTheyWere) {
  sqlite::testing::TempDir dir;
  const std::string folder = dir.File("own");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);  // whatever the umask
  const std::string db = folder + "/app.db";
  std::ofstream(db).close();
  ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
  auto daemon = StartOrFail(
      {.db_path = db,
       .env = {"ORVEL_ENV=production", "ORVEL_RULES_YAML_PATHS=" + dir.File("missing-rules.yaml")},
       .wait_ready = false});
  ASSERT_TRUE(daemon);
  auto status = daemon->WaitExit(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  const std::string out = daemon->Output();
  EXPECT_TRUE(Contains(out, "orvel-desktop: sqlite migrations applied")) << "refused after the open: " << out;
  EXPECT_TRUE(Contains(out, "app.db from=0644 to=0600\n")) << "the start narrowed the file first: " << out;
  EXPECT_EQ(Mode(db), 0644u);
  EXPECT_EQ(Mode(folder), 0755u);
  EXPECT_EQ(Bytes(db), "");
  EXPECT_EQ(Tree(folder), std::vector<std::string>{"app.db"});
}

// A start refused for want of room takes away what it made: the data
// folder with its parents, and the database, empty or half-made, with the
// files beside it. Tried on a file system with no room or with a little
// (a small tmpfs, where the test may mount one: it runs as root), and, on
// any machine, with the daemon's files let grow no larger than 32 KiB
// (RLIMIT_FSIZE, its signal ignored: a write past it fails).
TEST(DatabaseFileTest, AStartRefusedForWantOfRoomLeavesNothingBehind) {
  sqlite::testing::TempDir dir;
  struct Case {
    std::string name;
    std::string root;  // left as it was
    std::vector<std::string> launcher;
  };
  std::vector<Case> cases = {
      {"files of at most 32 KiB",
       dir.File("limited"),
       {"/bin/sh", "-c", R"(trap "" XFSZ; ulimit -f 64 && exec "$@")", "sh"}},
  };
  ASSERT_EQ(::mkdir(cases[0].root.c_str(), 0700), 0);
  struct Mounted {
    explicit Mounted(std::string p) : path(std::move(p)) {}
    ~Mounted() { (void)::umount2(path.c_str(), MNT_DETACH); }
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;
    const std::string path;
  };
  std::vector<std::unique_ptr<Mounted>> mounted;
  for (const auto& [name, room] : {std::pair{"a full file system", 0}, std::pair{"256 KiB left", 256 * 1024}}) {
    const std::string mnt = dir.File(std::string("mnt-") + (room == 0 ? "full" : "room"));
    ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0) << mnt << ": " << std::strerror(errno);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) {
      std::printf("%s: not tried, no tmpfs can be mounted here (%s)\n", name, std::strerror(errno));
      continue;
    }
    mounted.push_back(std::make_unique<Mounted>(mnt));
    // Filled to leave `room`, and never more than the 1 MiB it holds: the
    // filler stops there whatever the file system says.
    struct statfs fs {};
    ASSERT_EQ(::statfs(mnt.c_str(), &fs), 0);
    ASSERT_LE(static_cast<uint64_t>(fs.f_blocks) * fs.f_bsize, 1024u * 1024) << "not the small tmpfs";
    std::FILE* f = std::fopen((mnt + "/filler").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string block(4096, 'f');
    for (size_t written = 0; written + room < 1024 * 1024; written += block.size()) {
      if (std::fwrite(block.data(), 1, block.size(), f) != block.size() || std::fflush(f) != 0) break;
    }
    std::fclose(f);
    cases.push_back({name, mnt, {}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> before = Tree(c.root);
    auto daemon =
        StartOrFail({.db_path = c.root + "/data/deeper/orvel.db", .wait_ready = false, .launcher = c.launcher});
    ASSERT_TRUE(daemon);
    auto status = daemon->WaitExit(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    const std::string out = daemon->Output();
    EXPECT_TRUE(Contains(out, " ERROR orvel-desktop: fatal error=\"orvel-desktop: ")) << out;
    EXPECT_EQ(Tree(c.root), before) << out;
  }
}

}  // namespace
}  // namespace orvel::desktop
