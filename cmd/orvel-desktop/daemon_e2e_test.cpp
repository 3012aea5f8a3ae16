// The real orvel-desktop binary on a temporary database and free ports.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>

#include "internal/desktopsettings/settings.h"
#include "internal/httpclient/client.h"
#include "internal/httpserver/test_util.h"
#include "internal/storage/sqlite/db.h"
#include "internal/storage/sqlite/migrate.h"
#include "internal/storage/sqlite/test_util.h"
#include "internal/testservers/desktop.h"
#include "internal/winservice/test_util.h"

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
  auto status = daemon->WaitExit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  const std::string out = daemon->Output();
  EXPECT_TRUE(Contains(out, " ERROR orvel-desktop: fatal error=\"http listener: listen " + taken.addr() +
                                ": Address already in use\"\n"))
      << out;
  EXPECT_FALSE(std::filesystem::exists(daemon->db_path())) << "nothing was written";
}

TEST(DaemonTest, ASecondDaemonOnTheSameFileEndsWithoutWriting) {
  auto first = StartOrFail({.env = {"ORVEL_DEMO_MODE=1"}});
  ASSERT_TRUE(first);
  // A demo row, which a second start with demo mode off would wipe.
  {
    auto db = Reopen(first->db_path());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Pool()
                    .Exec(base::Context(), "INSERT OR IGNORE INTO tenants (id, name, slug) VALUES (?, 'demo', 'demo')",
                          kDemoTenant)
                    .ok());
    ASSERT_TRUE(db->Pool()
                    .Exec(base::Context(), "INSERT INTO agents (id, tenant_id, name, kind) VALUES ('a1', ?, 'n', 'k')",
                          kDemoTenant)
                    .ok());
  }
  auto second = StartOrFail({.db_path = first->db_path(),
                             .http_addr = first->http_addr(),
                             .grpc_addr = first->grpc_addr(),
                             .wait_ready = false});
  ASSERT_TRUE(second);
  auto status = second->WaitExit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_TRUE(Contains(second->Output(), "orvel-desktop: fatal error=\"http listener: listen " + first->http_addr() +
                                             ": Address already in use\"\n"))
      << second->Output();
  EXPECT_FALSE(Contains(second->Output(), "sqlite migrations applied"));

  EXPECT_EQ(Get(first->url("/healthz")).status, 200) << "the first runs on";
  EXPECT_EQ(first->Terminate(), 0);
  auto db = Reopen(first->db_path());
  ASSERT_TRUE(db);
  EXPECT_EQ(Count(db->Pool(), "SELECT COUNT(*) FROM agents"), 1) << "the demo row is still there";
}

TEST(DaemonTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;
  };
  sqlite::testing::TempDir dir;
  std::ofstream(dir.File("file")) << "x";
  const Case cases[] = {
      {{"-nosuch"}, 2, "flag provided but not defined: -nosuch\nUsage of "},
      {{"-h"}, 0, "Usage of "},
      {{"-db", dir.File("file/orvel.db")},
       1,
       " ERROR orvel-desktop: flag parse error=\"create db dir: mkdir " + dir.File("file") + ": Not a directory\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The flags given here come after the helper's and win over them.
    auto daemon = StartOrFail({.extra_args = c.args, .wait_ready = false});
    ASSERT_TRUE(daemon);
    auto status = daemon->WaitExit(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, c.status);
    EXPECT_TRUE(Contains(daemon->Output(), c.output)) << daemon->Output();
  }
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
      ASSERT_TRUE((*db)
                      ->Pool()
                      .Exec(base::Context(),
                            "INSERT OR IGNORE INTO tenants (id, name, slug) VALUES (?, 'demo', 'demo')", kDemoTenant)
                      .ok());
      ASSERT_TRUE((*db)
                      ->Pool()
                      .Exec(base::Context(),
                            "INSERT OR REPLACE INTO agents (id, tenant_id, name, kind) VALUES ('a1', ?, 'n', 'k')",
                            kDemoTenant)
                      .ok());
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
  auto status = daemon->WaitExit(30s);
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
    for (int i = 0; i < 500 && sent().size() < start; ++i) std::this_thread::sleep_for(10ms);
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

}  // namespace
}  // namespace orvel::desktop
