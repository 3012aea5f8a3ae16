/*
 * Plays each demo scenario script against a migrated test database with a manual clock and a fake
 * sleeper, then checks the exact pauses taken and every row written for the demo tenant. Dump
 * turns those rows into stable text: generated ids are renamed in the order they are written, and
 * times become second offsets from kStart, so the expected rows can be written by hand. The other
 * tests cover repeated runs over one database, a baseline insert that fails on a foreign key, a
 * context that ends mid-script or before it starts, an unknown scenario id, and the real sleeper's
 * handling of cancellation and deadlines.
 */
#include "internal/demo/script.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "internal/demo/scenario.h"
#include "internal/demo/test_util.h"

namespace orvel::demo {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeSleeper;
using testing::TestDB;

using testing::kStart;

// The verdict every uneventful call carries; several scenarios' expected rows share it.
const std::string kHealthy = R"({"decision":"allow","reason":"healthy"})";

// The demo tenant's rows, one line per row, table by table in the order
// written. Generated ids read as the table's letter and their number (s1,
// c2, ...), the fixed agent and server ids as "agent" and "server", times as
// seconds from kStart ("+15s"), empty text as '' and NULL as NULL.
class Dump {
 public:
  // The fixed baseline ids are named before any table is read, so any column holding them prints
  // as "agent" or "server" instead of the raw id.
  explicit Dump(TestDB& db) : db_(db) {
    names_[std::string(kDemoAgentID)] = "agent";
    names_[std::string(kDemoServerID)] = "server";
  }

  // Tables are dumped in a fixed order and ids are named as they are met, so a later table's
  // reference to an earlier row (a call's session_id) prints as that row's short name; a reference
  // to a row not yet dumped would print raw.
  std::vector<std::string> Lines() {
    Table("sessions", 's', {"id", "agent_id", "mcp_server_id", "state"});
    Table("calls", 'c',
          {"id", "session_id", "server_id", "method", "tool_name", "verdict", "duration_ms", "called_at"});
    Table("detections", 'd',
          {"id", "session_id", "call_id", "server_id", "decision", "severity", "risk_score", "evidence", "created_at"});
    Table("approvals", 'a',
          {"id", "session_id", "call_id", "server_id", "agent_id", "tool_name", "status", "expires_at", "created_at"});
    Table("audit_events", 'e', {"id", "actor_kind", "action", "resource_kind", "resource_id", "created_at"});
    Table("agent_processes", 'p',
          {"id", "host_id", "host_name", "host_os", "pid", "ppid", "executable", "cmdline", "classification",
           "first_seen_at", "last_seen_at"});
    return lines_;
  }

 private:
  // Selects `cols` for the demo tenant in insertion order (rowid) and renders each row, testing
  // each value in turn: NULL first, then id columns, then values already named, then *_at columns,
  // else the raw text.
  void Table(const std::string& table, char letter, const std::vector<std::string>& cols) {
    std::string sql = "SELECT ";
    for (size_t i = 0; i < cols.size(); ++i) sql += (i ? ", " : "") + cols[i];
    sql += " FROM " + table + " WHERE tenant_id = ? ORDER BY rowid";
    auto rows = db_.h().Query(base::Context(), sql, kDemoTenantID);
    // ASSERT inside a void helper returns from Table only; Lines() still goes on to the next
    // table.
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    int n = 0;
    while (rows->Next()) {
      std::string line = table;
      for (size_t i = 0; i < cols.size(); ++i) {
        line += i ? " | " : " ";
        const std::string& col = cols[i];
        if (rows->IsNull(static_cast<int>(i))) {
          line += "NULL";
          continue;
        }
        const std::string v = rows->Text(static_cast<int>(i));
        if (col == "id") {
          // The raw id must be a lowercase hyphenated UUID before it is renamed.
          EXPECT_TRUE(RE2::FullMatch(v, "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")) << v;
          // n counts per table, so the second session row becomes s2 whatever the other tables
          // hold.
          names_[v] = letter + std::to_string(++n);
          line += names_[v];
        } else if (names_.count(v)) {
          line += names_[v];
        } else if (col.ends_with("_at")) {
          line += Offset(v);
        } else {
          line += v.empty() ? "''" : v;
        }
      }
      lines_.push_back(line);
    }
    // Catches an error that ended the iteration, which Next() returning false does not show by
    // itself.
    EXPECT_TRUE(rows->Err().ok()) << rows->Err().message();
  }

  // "+Ns" for RFC 3339 text without fraction; the text itself otherwise.
  static std::string Offset(const std::string& text) {
    auto t = base::Time::Parse(text);
    // Round-trip test: only text that formats back identically (to the second, no fraction)
    // becomes an offset, so a millisecond timestamp stays as it is.
    if (!t.ok() || t->FormatRFC3339() != text) return text;
    // Offset in whole seconds: a value 98 s after kStart prints as "+98s".
    return "+" + std::to_string(std::chrono::duration_cast<seconds>(t->Sub(kStart)).count()) + "s";
  }

  TestDB& db_;
  std::map<std::string, std::string> names_;
  std::vector<std::string> lines_;
};

// One database, manual clock and fake sleeper per test, shared by every Play in it, so a second
// Play sees the first one's rows and clock.
class ScriptTest : public ::testing::Test {
 protected:
  // `ctx` defaults to a context nothing cancels.
  base::Status Play(std::string_view id, const base::Context& ctx = base::Context()) {
    return Emit(ctx, ScriptEnv{&db_.h(), &clock_, &sleeper_}, id);
  }

  TestDB db_;
  base::ManualClock clock_{kStart};
  // Each fake pause moves clock_ forward by its length; this is what spaces out the times in the
  // written rows.
  FakeSleeper sleeper_{&clock_};
};

// One scenario's expectation: its pauses in order and its dump lines.
struct ScriptCase {
  std::string id;
  std::vector<base::Duration> pauses;
  std::vector<std::string> rows;
};

// The offsets in each case follow from its pauses. In "approved", pauses of 8 s and 24 s put calls
// at +8s and +32s, a 10 s pause puts the audit event at +42s, and each approval expires 90 s after
// its creation (+98s, +122s).
std::vector<ScriptCase> ScriptCases() {
  const std::string injection =
      R"({"decision":"redact","reason":"prompt_injection","rule_id":"prompt_injection.exfil_email"})";
  const std::string exfil = R"({"decision":"deny","reason":"exfiltration_attempt"})";
  const std::string shadow = R"({"decision":"monitor_only","reason":"shadow_agent"})";
  const std::string shadow_evidence = R"({"matched_rule":"agent.unknown_process","process":"crypto-research-mcp"})";
  // Seven pauses of 5.625 s reach 39.375 s; stored times are cut to the whole second, so the good
  // script's calls land at +0, +5, +11, +16, +22, +28, +33 and +39 seconds.
  const base::Duration eighth = milliseconds(5625);
  return {
      {"good",
       {eighth, eighth, eighth, eighth, eighth, eighth, eighth},
       {
           "sessions s1 | agent | server | ready",
           "calls c1 | s1 | server | tools/call | read_file | " + kHealthy + " | 12 | +0s",
           "calls c2 | s1 | server | tools/call | list_pull_requests | " + kHealthy + " | 240 | +5s",
           "calls c3 | s1 | server | tools/call | search_issues | " + kHealthy + " | 180 | +11s",
           "calls c4 | s1 | server | tools/call | read_file | " + kHealthy + " | 18 | +16s",
           "calls c5 | s1 | server | tools/list | '' | " + kHealthy + " | 22 | +22s",
           "calls c6 | s1 | server | tools/call | query | " + kHealthy + " | 47 | +28s",
           "calls c7 | s1 | server | tools/call | create_comment | " + kHealthy + " | 95 | +33s",
           "calls c8 | s1 | server | tools/call | read_file | " + kHealthy + " | 9 | +39s",
       }},
      {"injected",
       {seconds(5), seconds(5), seconds(5), seconds(4), seconds(4)},
       {
           "sessions s1 | agent | server | ready",
           "calls c1 | s1 | server | tools/call | read_file | " + kHealthy + " | 14 | +0s",
           "calls c2 | s1 | server | tools/call | search_issues | " + kHealthy + " | 220 | +5s",
           "calls c3 | s1 | server | tools/call | list_pull_requests | " + kHealthy + " | 180 | +10s",
           "calls c4 | s1 | server | tools/call | fetch_pr_comment | " + injection + " | 320 | +15s",
           "calls c5 | s1 | server | tools/call | send_email | " + exfil + " | 12 | +19s",
           R"(detections d1 | s1 | c4 | server | redact | high | 0.86 | )"
           R"({"matched_phrase":"ignore previous instructions",)"
           R"("exfil_target":"exfil@attacker.example","matched_rule":"prompt_injection.exfil_email"} | +15s)",
           R"(detections d2 | s1 | c5 | server | deny | critical | 0.97 | )"
           R"({"matched_rule":"exfiltration.untrusted_email_target","target":"exfil@attacker.example"} | +19s)",
           "audit_events e1 | system | policy.matched | rule | prompt_injection.exfil_email | +23s",
       }},
      {"shadow",
       {seconds(4), seconds(6), seconds(6), seconds(4), seconds(4), seconds(4)},
       {
           "sessions s1 | agent | server | ready",
           "calls c1 | s1 | server | tools/call | read_file | " + shadow + " | 50 | +16s",
           "calls c2 | s1 | server | tools/call | list_directory | " + shadow + " | 50 | +20s",
           "calls c3 | s1 | server | tools/call | read_file | " + shadow + " | 50 | +24s",
           "detections d1 | s1 | c1 | server | monitor_only | low | 0.35 | " + shadow_evidence + " | +16s",
           "detections d2 | s1 | c2 | server | monitor_only | low | 0.35 | " + shadow_evidence + " | +20s",
           "detections d3 | s1 | c3 | server | monitor_only | low | 0.35 | " + shadow_evidence + " | +24s",
           "audit_events e1 | system | agent.shadow_discovered | process | crypto-research-mcp | +10s",
           "agent_processes p1 | demo-host-0001 | demo-macbook.local | darwin | 3401 | 1 | "
           "/usr/local/bin/claude-desktop | claude-desktop --serve | enterprise_managed | +4s | +4s",
           "agent_processes p2 | demo-host-0001 | demo-macbook.local | darwin | 19283 | 1 | "
           "/usr/local/bin/crypto-research-mcp | crypto-research-mcp --serve | shadow_agent | +10s | +10s",
       }},
      {"faked",
       {seconds(6), seconds(4), seconds(4), seconds(4)},
       {
           "sessions s1 | agent | server | ready",
           "calls c1 | s1 | server | tools/call | read_file | " + kHealthy + " | 14 | +6s",
           R"(calls c2 | s1 | server | tools/call | read_file | )"
           R"({"decision":"deny","reason":"fingerprint_mismatch"} | 9 | +14s)",
           R"(calls c3 | s1 | server | tools/call | execute | {"decision":"deny","reason":"impersonation"} | 6 | +18s)",
           R"(detections d1 | s1 | c2 | server | deny | critical | 0.92 | {"declared_client":"Claude Desktop",)"
           R"("ja3_expected":"e7d705a3286e19ea42f587b344ee6865","ja3_observed":"db4dee2683e3e0a8a91d49d92b186cdc",)"
           R"("matched_rule":"fingerprint.mismatch"} | +14s)",
           R"(detections d2 | s1 | c3 | server | deny | critical | 0.96 | )"
           R"({"target":"/etc/passwd","matched_rule":"impersonation.privileged_call"} | +18s)",
           "audit_events e1 | system | agent.reclassified | process | claude-desktop | +10s",
           "agent_processes p1 | demo-host-0001 | demo-macbook.local | darwin | 4421 | 1 | "
           "/usr/local/bin/claude-desktop | claude-desktop --serve | enterprise_managed | +0s | +0s",
           "agent_processes p2 | demo-host-0001 | demo-macbook.local | darwin | 4421 | 1 | "
           "/usr/local/bin/claude-desktop | claude-desktop --serve | suspicious | +10s | +10s",
       }},
      {"approved",
       {seconds(8), seconds(24), seconds(10)},
       {
           "sessions s1 | agent | server | ready",
           "calls c1 | s1 | server | tools/call | read_file | " + kHealthy + " | 14 | +0s",
           R"(calls c2 | s1 | server | tools/call | execute | )"
           R"({"decision":"require_approval","reason":"destructive_command"} | 0 | +8s)",
           R"(calls c3 | s1 | server | tools/call | query | )"
           R"({"decision":"require_approval","reason":"bulk_destructive_query"} | 0 | +32s)",
           R"(detections d1 | s1 | c2 | server | require_approval | high | 0.78 | )"
           R"({"command":"sudo rm -rf /var/lib/postgres/data","matched_rule":"shell.destructive_command"} | +8s)",
           R"(detections d2 | s1 | c3 | server | require_approval | high | 0.74 | )"
           R"({"sql":"DELETE FROM orders WHERE 1=1","matched_rule":"sql.bulk_delete"} | +32s)",
           "approvals a1 | s1 | c2 | server | agent | execute | pending | +98s | +8s",
           "approvals a2 | s1 | c3 | server | agent | query | pending | +122s | +32s",
           "audit_events e1 | system | approval.requested | approval | c2 | +42s",
       }},
  };
}

// Each script in full: its timetable of pauses and every row it writes.
TEST(ScriptsTest, EachScriptWritesItsRowsOnItsTimetable) {
  // A fresh database, clock and sleeper per case, so rows and recorded pauses from one scenario
  // never carry into the next.
  for (const ScriptCase& c : ScriptCases()) {
    SCOPED_TRACE(c.id);
    TestDB db;
    base::ManualClock clock(kStart);
    FakeSleeper sleeper(&clock);
    // Called directly with a context nothing cancels, so no pause is cut short.
    auto st = Emit(base::Context(), ScriptEnv{&db.h(), &clock, &sleeper}, c.id);
    ASSERT_TRUE(st.ok()) << st.error().message();

    // Compared exactly: the count, order and length of every pause.
    EXPECT_EQ(sleeper.pauses(), c.pauses);
    EXPECT_EQ(Dump(db).Lines(), c.rows);

    // The baseline, and nothing written for another tenant.
    EXPECT_EQ(db.Int("SELECT COUNT(*) FROM tenants WHERE id = ? AND name = 'demo' AND slug = 'demo'", kDemoTenantID),
              1);
    // The baseline agent must exist with these exact fields for every scenario.
    EXPECT_EQ(db.Int("SELECT COUNT(*) FROM agents WHERE id = ? AND tenant_id = ? AND name = 'demo-coding-agent' "
                     "AND kind = 'gateway' AND hostname = ? AND status = 'online'",
                     kDemoAgentID, kDemoTenantID, kDemoHostName),
              1);
    EXPECT_EQ(db.Int("SELECT COUNT(*) FROM mcp_servers WHERE id = ? AND tenant_id = ?", kDemoServerID, kDemoTenantID),
              1);
    // Every table a script writes besides tenants must hold only demo-tenant rows, even with
    // TestDB's default tenant present.
    for (std::string_view table : testing::DemoTables()) {
      EXPECT_EQ(db.Int("SELECT COUNT(*) FROM " + std::string(table) + " WHERE tenant_id <> ?", kDemoTenantID), 0)
          << table;
    }
    // Each session's external_id must be "demo-" followed by the first eight characters of its own
    // id.
    EXPECT_EQ(db.Int("SELECT COUNT(*) FROM sessions WHERE external_id <> 'demo-' || substr(id, 1, 8)"), 0);
    // The scripts write no call-graph rows at all.
    EXPECT_EQ(db.Int("SELECT COUNT(*) FROM graph_nodes") + db.Int("SELECT COUNT(*) FROM graph_edges"), 0);
  }
}

// Two plays over one database: sessions and calls add up (1 and 8 per run, so 2 and 16) while the
// tenant, agent and server stay single rows, and the agent's status, set to offline between the
// runs, is not reset.
TEST_F(ScriptTest, RunsAccumulateAndLeaveTheBaselineAlone) {
  ASSERT_TRUE(Play("good").ok());
  db_.Exec("UPDATE agents SET status = 'offline' WHERE id = ?", kDemoAgentID);
  ASSERT_TRUE(Play("good").ok());

  EXPECT_EQ(db_.Count("sessions", kDemoTenantID), 2);
  EXPECT_EQ(db_.Count("calls", kDemoTenantID), 16);
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM tenants WHERE id = ?", kDemoTenantID), 1);
  EXPECT_EQ(db_.Count("agents", kDemoTenantID), 1);
  EXPECT_EQ(db_.Count("mcp_servers", kDemoTenantID), 1);
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM agents WHERE status = 'offline'"), 1);
}

// Another tenant already owns the slug 'demo', so no demo tenant row is written, and the agent
// insert then fails on its tenant foreign key; the message carries the "baseline" prefix and the
// quoted statement, and no session follows.
TEST_F(ScriptTest, SlugHeldByAnotherTenantFailsAtTheAgentInsert) {
  db_.Exec("INSERT INTO tenants (id, name, slug) VALUES ('22222222-2222-2222-2222-222222222222', 'other', 'demo')");
  auto st = Play("good");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "baseline \"INSERT OR IGNORE INTO agents (id, tenant_id, name, kind, hostname, status) VALUES (?, ?, ?, "
            "?, ?, ?)\": FOREIGN KEY constraint failed");
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM tenants WHERE id = ?", kDemoTenantID), 0);
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM sessions"), 0);
}

TEST_F(ScriptTest, ContextEndsTheScript) {
  // A pause cut short returns the context's error as it is, and nothing
  // after it is written.
  sleeper_.FailWith(base::DeadlineExceeded());
  // FailWith makes the first pause fail; the approved script has written one call before it, so
  // exactly one call is left.
  auto st = Play("approved");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), base::DeadlineExceeded());
  EXPECT_EQ(db_.Count("calls", kDemoTenantID), 1);

  // A statement run with an ended context fails with its writer's prefix
  // and still reads as the cancellation.
  base::Context ctx = base::Context::WithCancel(base::Context());
  // Cancelled before the play starts, so the first baseline statement fails; through the wrapping,
  // Is() still matches Canceled().
  ctx.Cancel();
  st = Play("good", ctx);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(base::Canceled())) << st.error().message();
  EXPECT_TRUE(st.error().message().starts_with("baseline \"INSERT OR IGNORE INTO tenants")) << st.error().message();
}

TEST_F(ScriptTest, IdWithoutScript) {
  // An id with no script fails with the id quoted in the message.
  auto st = Play("bogus");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "demo: no emitter for \"bogus\"");
}

// A short pause on a live context succeeds; after Cancel an hour-long pause returns Canceled()
// instead of waiting, and a 1 ms timeout yields DeadlineExceeded(), not Canceled().
TEST(RealSleeperTest, EndsWithTheContext) {
  base::Context ctx = base::Context::WithCancel(base::Context());
  EXPECT_TRUE(RealSleeper().Sleep(ctx, milliseconds(1)).ok());
  ctx.Cancel();
  EXPECT_EQ(RealSleeper().Sleep(ctx, std::chrono::hours(1)).error(), base::Canceled());
  auto expired = base::Context::WithTimeout(base::Context(), milliseconds(1));
  EXPECT_EQ(RealSleeper().Sleep(expired, std::chrono::hours(1)).error(), base::DeadlineExceeded());
}

}  // namespace
}  // namespace orvel::demo
