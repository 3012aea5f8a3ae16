#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/controlplane/grpc_test_util.h"

namespace orvel::controlplane {
namespace {

using namespace std::chrono_literals;

using tarnix::v1::AgentProcessReport;
using tarnix::v1::AgentProcessReportAck;
using testing::kOtherTenant;
using testing::kTenant;

class EndpointsTest : public testing::GRPCTest {
 protected:
  // Milliseconds of the test clock's time plus `offset`.
  int64_t Millis(base::Duration offset = base::Duration::zero()) const { return clock_.Now().Add(offset).UnixMillis(); }

  AgentProcessReport NewReport(std::string host = "host-1") const {
    AgentProcessReport r;
    r.set_tenant_id(kTenant);
    r.set_host_id(std::move(host));
    r.set_host_name("workstation");
    r.set_host_os("linux");
    return r;
  }
  tarnix::v1::AgentProcessSeen* AddProcess(AgentProcessReport& r, int32_t pid, std::string exe = "/usr/bin/claude") {
    auto* p = r.add_processes();
    p->set_pid(pid);
    p->set_ppid(1);
    p->set_executable(std::move(exe));
    p->set_cmdline("claude --mcp");
    p->set_parent_executable("/bin/bash");
    p->add_detection_signals("process_name");
    auto* e = p->add_established_endpoints();
    e->set_remote_host("api.example.test");
    e->set_remote_port(443);
    e->set_protocol("tcp");
    p->set_first_seen(Millis(-10s));
    p->set_last_seen(Millis());
    return p;
  }
  grpc::Status Report(const AgentProcessReport& r, AgentProcessReportAck* ack) {
    auto ctx = Call();
    return endpoints_rpc_->ReportAgentProcesses(ctx.get(), r, ack);
  }
  base::Json List(const std::string& query, int want_status = 200) {
    httpserver::Response res = Rest("GET", "/api/v1/agents/endpoints" + query);
    EXPECT_EQ(res.status, want_status) << res.body;
    auto parsed = base::ParseJson(res.body);
    EXPECT_TRUE(parsed.ok()) << res.body;
    return parsed.ok() ? *parsed : base::Json();
  }
};

// A report is stored and listed through REST with every key; a second
// report of the same host updates the rows.
TEST_F(EndpointsTest, AReportIsStoredListedAndUpdated) {
  Start();
  AgentProcessReport r = NewReport();
  AddProcess(r, 100);
  AddProcess(r, 200, "/opt/cursor/cursor")->set_classification_hint("enterprise_managed");
  AgentProcessReportAck ack;
  ASSERT_TRUE(Report(r, &ack).ok());
  EXPECT_TRUE(ack.dropped().empty());
  EXPECT_EQ(ack.active_set_size(), 2);
  EXPECT_EQ(cp_->ActiveHostCount(kTenant, clock_.Now().Add(-120s)), 1);

  base::Json list = List(std::string("?tenant_id=") + kTenant);
  ASSERT_EQ(list["total"], 2);
  ASSERT_EQ(list["processes"].size(), 2u);
  base::Json row;
  for (const auto& p : list["processes"]) {
    if (p["pid"] == 100) row = p;
  }
  ASSERT_TRUE(row.is_object()) << list.dump();
  EXPECT_EQ(row["tenant_id"], kTenant);
  EXPECT_EQ(row["host_id"], "host-1");
  EXPECT_EQ(row["host_name"], "workstation");
  EXPECT_EQ(row["host_os"], "linux");
  EXPECT_EQ(row["ppid"], 1);
  EXPECT_EQ(row["executable"], "/usr/bin/claude");
  EXPECT_EQ(row["cmdline"], "claude --mcp");
  EXPECT_EQ(row["parent_executable"], "/bin/bash");
  EXPECT_EQ(row["detection_signals"], base::Json::array({"process_name"}));
  EXPECT_EQ(row["established_endpoints"],
            *base::ParseJson(R"([{"remote_host":"api.example.test","remote_port":443,"protocol":"tcp"}])"));
  EXPECT_EQ(row["classification"], "shadow_agent");
  EXPECT_EQ(row["first_seen_at"], "2026-01-02T03:03:55Z");
  EXPECT_EQ(row["last_seen_at"], "2026-01-02T03:04:05Z");
  for (const char* key : {"id", "pid"}) EXPECT_TRUE(row.contains(key)) << key;

  // The same processes later: the rows are updated, not added.
  clock_.Advance(30s);
  AgentProcessReport again = NewReport();
  auto* p = AddProcess(again, 100);
  p->set_first_seen(Millis(-40s));
  p->set_cmdline("claude --mcp --changed");
  AddProcess(again, 200, "/opt/cursor/cursor")->set_first_seen(Millis(-40s));
  ASSERT_TRUE(Report(again, &ack).ok());
  EXPECT_EQ(ack.active_set_size(), 2);
  EXPECT_EQ(Text("SELECT cmdline FROM agent_processes WHERE pid = 100"), "claude --mcp --changed");
  EXPECT_EQ(Text("SELECT last_seen_at FROM agent_processes WHERE pid = 100"), "2026-01-02T03:04:35Z");
}

// The daemon masks what a reporter did not: no secret of a command line is
// stored or served.
TEST_F(EndpointsTest, CommandLinesAreMaskedBeforeTheyAreStored) {
  Start();
  using std::string_literals::operator""s;
  const std::pair<std::string, std::string> cases[] = {
      {"mcp --password=hunter2 --api-key k3y-value", "mcp --password=[REDACTED] --api-key [REDACTED]"},
      {"env GITHUB_TOKEN=ghs_0123 node x", "env GITHUB_TOKEN=[REDACTED] node x"},
      {"mcp --db postgres://admin:hunter2@db/x", "mcp --db postgres://admin:[REDACTED]@db/x"},
      {"mcp --no-auth --token hunter2value", "mcp --no-auth --token [REDACTED]"},
      // The names and containers of a command line in any spelling.
      {"mcp --accessToken hunter2a --dbPassword hunter2b", "mcp --accessToken [REDACTED] --dbPassword [REDACTED]"},
      {"docker run -e OPENAI_API_KEY hunter2c img", "docker run -e OPENAI_API_KEY [REDACTED] img"},
      {R"(claude --mcp-config '{"env":{"GITHUB_TOKEN":"hunter2d"}}')",
       R"(claude --mcp-config '{"env":{"GITHUB_TOKEN":"[REDACTED]"}}')"},
      {"curl -H 'Authorization: token hunter2e' https://h", "curl -H 'Authorization: token [REDACTED]' https://h"},
      {"x TOKEN=\"hunter2f\"hunter2g y", "x TOKEN=[REDACTED] y"},
      {"mcp --api-key [REDACTED]", "mcp --api-key [REDACTED]"},  // masked by the agent already
      // Lines whose quotes are gone, as a reporter may join arguments.
      {"curl -H Authorization: Splunk hunter2h https://h -H Cookie: theme=dark; session=hunter2i",
       "curl -H Authorization: [REDACTED] https://h -H Cookie: [REDACTED]"},
      {"psql postgresql://app:hunter2j#x?y@db/prod", "psql postgresql://app:[REDACTED]@db/prod"},
      {"curl -u admin:hunter2k https://h; cargo login hunter2l",
       "curl -u admin:[REDACTED] https://h; cargo login [REDACTED]"},
      {"git clone https://github_pat_11HUNTER2M0abcdefghijklmnopqrstuvwxyz@github.com/o/r",
       "git clone https://[TOKEN_REDACTED]@github.com/o/r"},
      {"claude -p Add basic auth to the login page", "claude -p Add basic auth to the login page"},
      // A user or a host named as a program switches no program's rules;
      // registry logins, SSHPASS, SQL's passwords, a quoted user with a blank.
      {"docker login -u AWS -p hunter2o reg; mysql -u docker -phunter2p; redis-cli -h aws -a hunter2q",
       "docker login -u AWS -p [REDACTED] reg; mysql -u docker -p[REDACTED]; redis-cli -h aws -a [REDACTED]"},
      {"helm registry login -u me -p hunter2r reg; SSHPASS=hunter2s sshpass -e ssh me@host",
       "helm registry login -u me -p [REDACTED] reg; SSHPASS=[REDACTED] sshpass -e ssh me@host"},
      {"mysql -e \"CREATE USER 'app'@'%' IDENTIFIED BY 'hunter2t'\"; poetry config http-basic.corp 'John Smith' "
       "hunter2u",
       "mysql -e \"CREATE USER 'app'@'%' IDENTIFIED BY [REDACTED]\"; poetry config http-basic.corp 'John Smith' "
       "[REDACTED]"},
      // An interpreter's script, a launcher not in masking's table, a command
      // given as an option's value.
      {"/usr/bin/python3 /usr/local/bin/twine upload -u ci -p hunter2v dist/x; nsenter -t 1 -n mysql -phunter2w; "
       "docker run --entrypoint mysql mysql:8 -h db -phunter2x",
       "/usr/bin/python3 /usr/local/bin/twine upload -u ci -p [REDACTED] dist/x; nsenter -t 1 -n mysql -p[REDACTED]; "
       "docker run --entrypoint mysql mysql:8 -h db -p[REDACTED]"},
      // A line whose arguments are separated by NULs, as /proc gives it:
      // kept so, its secrets hidden.
      {"aider\0--api-key\0hunter2y\0--model\0m"s, "aider\0--api-key\0[REDACTED]\0--model\0m"s},
      {"mysql\0-uroot\0-phunter2z\0db"s, "mysql\0-uroot\0-p[REDACTED]\0db"s},
      // A secret across the cut leaves no part of itself.
      {std::string(kMaxTextBytes - 20, 'x') + " https://u:hunter2nhunter2n@db/x",
       std::string(kMaxTextBytes - 20, 'x') + " https://u:[REDACTED"},
  };
  AgentProcessReport r = NewReport();
  int32_t pid = 100;
  for (const auto& [cmdline, want] : cases) AddProcess(r, pid++)->set_cmdline(cmdline);
  AgentProcessReportAck ack;
  ASSERT_TRUE(Report(r, &ack).ok());

  const base::Json list = List(std::string("?tenant_id=") + kTenant);
  pid = 100;
  for (const auto& [cmdline, want] : cases) {
    SCOPED_TRACE(cmdline);
    const int32_t this_pid = pid++;
    EXPECT_EQ(Text("SELECT cmdline FROM agent_processes WHERE pid = " + std::to_string(this_pid)), want);
    for (const auto& p : list["processes"]) {
      if (p["pid"] == this_pid) {
        EXPECT_EQ(p["cmdline"], want);
      }
    }
  }
  EXPECT_EQ(list.dump().find("hunter2"), std::string::npos) << list.dump();
}

// Whoever sent it, a report's texts are kept as the agent keeps them: a
// 2 MB command line is masked whole and stored (and served) at 4 KiB, never
// cut inside a character; the executables, host name, signals and
// endpoint texts are cut there too.
TEST_F(EndpointsTest, ReportTextsAreKeptAtTheAgentsSize) {
  Start();
  const std::string euro = "\xE2\x82\xAC";  // three bytes: 4096 = 3 * 1365 + 1
  std::string huge_cmdline = "mcp --api-key hunter2value ";
  while (huge_cmdline.size() < 2'000'000) huge_cmdline += euro;
  const std::string huge(200'000, 'x');  // the message holds them all beside the command line
  AgentProcessReport r = NewReport();
  r.set_host_name(huge);
  auto* p = AddProcess(r, 100, "/opt/" + huge);
  p->set_cmdline(huge_cmdline);
  p->set_parent_executable(huge);
  p->clear_detection_signals();
  p->add_detection_signals(huge);
  p->mutable_established_endpoints(0)->set_remote_host(huge);
  p->mutable_established_endpoints(0)->set_protocol(huge);
  AgentProcessReportAck ack;
  ASSERT_TRUE(Report(r, &ack).ok());
  EXPECT_TRUE(ack.dropped().empty());

  const std::string cmdline = Text("SELECT cmdline FROM agent_processes WHERE pid = 100");
  EXPECT_LE(cmdline.size(), kMaxTextBytes);
  EXPECT_GT(cmdline.size(), kMaxTextBytes - euro.size());
  EXPECT_EQ(cmdline.rfind("mcp --api-key [REDACTED] ", 0), 0u) << cmdline.substr(0, 40);
  EXPECT_EQ(base::ToValidUTF8(cmdline), cmdline);
  EXPECT_EQ(cmdline.substr(cmdline.size() - euro.size()), euro);  // whole characters to the end
  for (const char* column : {"executable", "parent_executable", "host_name"}) {
    SCOPED_TRACE(column);
    EXPECT_EQ(Int(std::string("SELECT length(CAST(") + column + " AS BLOB)) FROM agent_processes WHERE pid = 100"),
              static_cast<int64_t>(kMaxTextBytes));
  }
  const base::Json list = List(std::string("?tenant_id=") + kTenant);
  ASSERT_EQ(list["processes"].size(), 1u);
  const base::Json& row = list["processes"][0];
  EXPECT_EQ(row["cmdline"], cmdline);
  EXPECT_EQ(row["detection_signals"][0].get<std::string>().size(), kMaxTextBytes);
  EXPECT_EQ(row["established_endpoints"][0]["remote_host"].get<std::string>().size(), kMaxTextBytes);
  EXPECT_EQ(row["established_endpoints"][0]["protocol"].get<std::string>().size(), kMaxTextBytes);
  EXPECT_EQ(list.dump().find("hunter2"), std::string::npos);
}

// Entries that fail a check are dropped with their reason; the others are
// stored.
TEST_F(EndpointsTest, RejectedEntriesAreReportedInDropped) {
  Start();
  AgentProcessReport r = NewReport();
  AddProcess(r, 0);                                        // pid must be > 0
  AddProcess(r, 7, "");                                    // executable required
  AddProcess(r, 8)->set_last_seen(Millis(-20s));           // last_seen before first_seen
  AddProcess(r, 9)->set_classification_hint("Malicious");  // invalid hint
  auto* far = AddProcess(r, 10);                           // a time no row can hold
  far->set_first_seen(INT64_MAX / 2);
  far->set_last_seen(INT64_MAX / 2);
  auto* equal = AddProcess(r, 11);  // equal first and last seen is accepted
  equal->set_first_seen(equal->last_seen());
  AgentProcessReportAck ack;
  ASSERT_TRUE(Report(r, &ack).ok());
  std::map<int32_t, std::string> dropped(ack.dropped().begin(), ack.dropped().end());
  EXPECT_EQ(dropped, (std::map<int32_t, std::string>{
                         {0, "pid must be > 0"},
                         {7, "executable required"},
                         {8, "last_seen before first_seen"},
                         {9, "invalid classification_hint \"Malicious\""},
                         {10, "first_seen out of range"},
                     }));
  EXPECT_EQ(ack.active_set_size(), 1);
  EXPECT_EQ(Int("SELECT pid FROM agent_processes"), 11);
}

// What a report is refused for, and what passes without a row.
TEST_F(EndpointsTest, ReportChecks) {
  Start();
  struct Case {
    std::string name;
    AgentProcessReport report;
    grpc::StatusCode code;
    std::string message;
  };
  std::vector<Case> cases;
  {
    AgentProcessReport r = NewReport("");
    cases.push_back({"no host", r, grpc::StatusCode::INVALID_ARGUMENT, "host_id is required"});
  }
  // Each is kept as a key of the host-presence table: bounded, up to about
  // what a message may hold.
  const std::string too_long = " longer than " + std::to_string(kMaxNameBytes) + " bytes";
  for (const size_t size : {kMaxNameBytes + 1, (size_t{4} << 20) - 1024}) {
    AgentProcessReport host = NewReport(std::string(size, 'h'));
    cases.push_back(
        {"host of " + std::to_string(size) + " bytes", host, grpc::StatusCode::INVALID_ARGUMENT, "host_id" + too_long});
    AgentProcessReport tenant = NewReport();
    tenant.set_tenant_id(std::string(size, 't'));
    cases.push_back({"tenant of " + std::to_string(size) + " bytes", tenant, grpc::StatusCode::INVALID_ARGUMENT,
                     "tenant_id" + too_long});
  }
  {
    AgentProcessReport r = NewReport();
    r.set_host_os("Windows");
    AddProcess(r, 5);
    cases.push_back({"host os with a capital", r, grpc::StatusCode::INVALID_ARGUMENT,
                     "host_os \"Windows\" not supported (linux|darwin|windows)"});
  }
  {
    AgentProcessReport r = NewReport();
    r.clear_tenant_id();
    AddProcess(r, 5);
    cases.push_back({"no tenant with an accepted process", r, grpc::StatusCode::INTERNAL,
                     "upsert: endpoint_inventory sqlite: tenant_id required"});
  }
  {
    AgentProcessReport r = NewReport();
    for (int i = 1; i <= 100'000; ++i) {
      auto* p = r.add_processes();
      p->set_pid(i);
      p->set_executable("x");
    }
    cases.push_back({"100,000 processes", r, grpc::StatusCode::INVALID_ARGUMENT,
                     "report holds 100000 processes; at most 10000 are taken"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentProcessReportAck ack;
    grpc::Status st = Report(c.report, &ack);
    EXPECT_EQ(st.error_code(), c.code) << st.error_message();
    EXPECT_EQ(st.error_message(), c.message);
  }
  EXPECT_EQ(Int("SELECT COUNT(*) FROM agent_processes"), 0);
  // Refused reports noted no presence.
  EXPECT_EQ(cp_->ActiveHostCount(kTenant, clock_.Now().Add(-120s)), 0);

  {
    SCOPED_TRACE("no tenant, every entry rejected: answered normally");
    AgentProcessReport r = NewReport();
    r.clear_tenant_id();
    AddProcess(r, 0);
    AgentProcessReportAck ack;
    ASSERT_TRUE(Report(r, &ack).ok());
    EXPECT_EQ(ack.active_set_size(), 0);
    EXPECT_EQ(ack.dropped().at(0), "pid must be > 0");
  }
  {
    SCOPED_TRACE("an empty report notes the host");
    AgentProcessReportAck ack;
    ASSERT_TRUE(Report(NewReport("host-2"), &ack).ok());
    EXPECT_TRUE(ack.dropped().empty());
    EXPECT_EQ(cp_->ActiveHostCount(kTenant, clock_.Now().Add(-120s)), 1);
  }
  {
    SCOPED_TRACE("a host at the limit is taken");
    AgentProcessReportAck ack;
    ASSERT_TRUE(Report(NewReport(std::string(kMaxNameBytes, 'h')), &ack).ok());
    EXPECT_EQ(cp_->ActiveHostCount(kTenant, clock_.Now().Add(-120s)), 2);
  }
}

TEST_F(EndpointsTest, WithoutAStoreReportsAreUnimplementedAndTheListIsEmpty) {
  Start({.endpoint_store = false});
  AgentProcessReport r = NewReport();
  AgentProcessReportAck ack;
  grpc::Status st = Report(r, &ack);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "endpoint inventory store not configured");
  httpserver::Response res = Rest("GET", "/api/v1/agents/endpoints");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"note":"endpoint inventory store not configured","processes":[],"total":0})"
                      "\n");
  auto worker = cp_->StartEndpointAgeOutWorker(base::Context(), 0s, 0s);
  EXPECT_FALSE(worker.joinable());
  EXPECT_TRUE(log_->Find("endpoint_inventory: age-out worker not started (no store configured)").has_value());
}

// The list's window and its errors.
TEST_F(EndpointsTest, ListWindowAndErrors) {
  Start();
  AgentProcessReport r = NewReport();
  AddProcess(r, 1)->set_last_seen(Millis(-10min));  // older than the default window
  r.mutable_processes(0)->set_first_seen(Millis(-20min));
  AddProcess(r, 2);
  AgentProcessReportAck ack;
  ASSERT_TRUE(Report(r, &ack).ok());

  const std::string tenant = std::string("?tenant_id=") + kTenant;
  EXPECT_EQ(List(tenant)["total"], 1);
  const int64_t fifteen_minutes_ago = clock_.Now().Add(-15min).UnixMillis() / 1000;
  EXPECT_EQ(List(tenant + "&since=" + std::to_string(fifteen_minutes_ago))["total"], 2);
  EXPECT_EQ(List(tenant + "&since=2026-01-02T02:50:00.5Z")["total"], 2);
  EXPECT_EQ(List(tenant + "&since=2026-01-02T03:04:06Z")["total"], 0);
  // The other tenant sees nothing of it.
  EXPECT_EQ(List(std::string("?tenant_id=") + kOtherTenant)["total"], 0);

  EXPECT_EQ(List("", 400)["error"], "tenant_id query parameter is required in dev mode");
  for (const char* since : {"yesterday", "2026-01-02", "2026-01-02 03:04:05", "99999999999999999999", "1.5"}) {
    SCOPED_TRACE(since);
    EXPECT_EQ(List(tenant + "&since=" + since, 400)["error"],
              "since must be RFC3339 timestamp or unix seconds integer");
  }
}

// The worker deletes rows last seen before the threshold, on the store's
// clock.
TEST_F(EndpointsTest, TheAgeOutWorkerDeletesStaleRows) {
  Start();
  AgentProcessReport r = NewReport();
  AddProcess(r, 1);
  AgentProcessReportAck ack;
  ASSERT_TRUE(Report(r, &ack).ok());

  base::Context ctx = base::Context::WithCancel(base::Context());
  std::jthread worker = cp_->StartEndpointAgeOutWorker(ctx, 5ms, 60s);
  ASSERT_TRUE(worker.joinable());
  // Not stale yet: a few cycles keep it.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM agent_processes"), 1);
  clock_.Advance(61s);
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (Int("SELECT COUNT(*) FROM agent_processes") != 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(Int("SELECT COUNT(*) FROM agent_processes"), 0);
  // The host's presence is dropped once it is older than the dashboard's
  // window, with no dashboard read (a count from long ago prunes nothing).
  const base::Time long_ago = clock_.Now().Add(-24h);
  EXPECT_EQ(cp_->ActiveHostCount(kTenant, long_ago), 1);
  clock_.Advance(60s);
  while (cp_->ActiveHostCount(kTenant, long_ago) != 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(cp_->ActiveHostCount(kTenant, long_ago), 0);
  ctx.Cancel();
  worker.join();
  EXPECT_TRUE(log_->Find("endpoint_inventory: age-out worker started").has_value());
  EXPECT_TRUE(log_->Find("endpoint_inventory: age-out worker stopping").has_value());
}

// Hosts are counted per tenant while their last report is recent; a count
// prunes every tenant's stale entries.
TEST_F(EndpointsTest, HostPresence) {
  Start();
  const base::Time t0 = clock_.Now();
  cp_->NoteHostPresence("a", "h1", t0);
  cp_->NoteHostPresence("a", "h2", t0.Add(-200s));
  cp_->NoteHostPresence("b", "h1", t0.Add(-300s));
  cp_->NoteHostPresence("", "h9", t0);
  cp_->NoteHostPresence("a", "", t0);
  EXPECT_EQ(cp_->ActiveHostCount("a", t0.Add(-250s)), 2);
  EXPECT_EQ(cp_->ActiveHostCount("", t0.Add(-120s)), 0);  // prunes a/h2 and b/h1
  EXPECT_EQ(cp_->ActiveHostCount("a", t0.Add(-250s)), 1);
  EXPECT_EQ(cp_->ActiveHostCount("b", t0.Add(-1000s)), 0);
  cp_->NoteHostPresence("a", "h1", t0.Add(10s));  // the latest report wins
  EXPECT_EQ(cp_->ActiveHostCount("a", t0.Add(5s)), 1);
}

}  // namespace
}  // namespace orvel::controlplane
