#include "internal/storage/sqlite/migrate.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "internal/storage/sqlite/db.h"
#include "internal/storage/sqlite/test_util.h"

namespace orvel::sqlite {
namespace {

using testing::kCtx;

// The schema after every migration, table by table: columns in order
// ("name TYPE [NOT NULL] [PK] [DEFAULT x]"), then references, unique
// constraints and indexes, each sorted.
const std::map<std::string, std::string> kSchema = {
    {"tenants", R"(id TEXT PK
name TEXT NOT NULL
slug TEXT NOT NULL
plan TEXT NOT NULL DEFAULT 'free'
settings TEXT NOT NULL DEFAULT '{}'
created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
deleted_at TEXT
UNIQUE (slug)
INDEX idx_tenants_slug (slug) WHERE deleted_at IS NULL
)"},
    {"users", R"(id TEXT PK
tenant_id TEXT NOT NULL
email TEXT NOT NULL
name TEXT
role TEXT NOT NULL DEFAULT 'viewer'
external_id TEXT
last_login_at TEXT
created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
REFERENCES tenant_id -> tenants(id)
UNIQUE (tenant_id, email)
INDEX idx_users_external_id (external_id) WHERE external_id IS NOT NULL
INDEX idx_users_tenant (tenant_id)
)"},
    {"agents", R"(id TEXT PK
tenant_id TEXT NOT NULL
name TEXT NOT NULL
kind TEXT NOT NULL
hostname TEXT
ip_address TEXT
version TEXT
status TEXT NOT NULL DEFAULT 'offline'
last_seen_at TEXT
metadata TEXT NOT NULL DEFAULT '{}'
created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
REFERENCES tenant_id -> tenants(id)
INDEX idx_agents_kind (kind)
INDEX idx_agents_status (status)
INDEX idx_agents_tenant (tenant_id)
)"},
    {"mcp_servers", R"(id TEXT PK
tenant_id TEXT NOT NULL
created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
REFERENCES tenant_id -> tenants(id)
)"},
    {"sessions", R"(id TEXT PK
tenant_id TEXT NOT NULL
agent_id TEXT NOT NULL
mcp_server_id TEXT
external_id TEXT NOT NULL
protocol_version TEXT NOT NULL DEFAULT '2025-11-25'
client_name TEXT
client_version TEXT
server_name TEXT
server_version TEXT
transport TEXT NOT NULL DEFAULT 'http'
state TEXT NOT NULL DEFAULT 'initializing'
quarantine_reason TEXT
quarantined_at TEXT
started_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
ended_at TEXT
metadata TEXT NOT NULL DEFAULT '{}'
REFERENCES agent_id -> agents(id)
REFERENCES tenant_id -> tenants(id)
INDEX idx_sessions_agent (agent_id)
INDEX idx_sessions_external (external_id)
INDEX idx_sessions_server (mcp_server_id) WHERE mcp_server_id IS NOT NULL
INDEX idx_sessions_started (started_at DESC)
INDEX idx_sessions_state (state)
INDEX idx_sessions_tenant (tenant_id)
)"},
    {"calls", R"(id TEXT PK
session_id TEXT NOT NULL
tenant_id TEXT NOT NULL
server_id TEXT
method TEXT NOT NULL
tool_name TEXT
request_payload TEXT
response_payload TEXT
verdict TEXT
duration_ms INTEGER
called_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
event_key BLOB
REFERENCES server_id -> mcp_servers(id)
REFERENCES session_id -> sessions(id)
REFERENCES tenant_id -> tenants(id)
INDEX idx_calls_called_instant (expr)
INDEX idx_calls_event_key (event_key) WHERE event_key IS NOT NULL
INDEX idx_calls_server (server_id, called_at DESC)
INDEX idx_calls_session (session_id, called_at DESC)
INDEX idx_calls_tenant (tenant_id, called_at DESC)
INDEX idx_calls_tenant_called_instant (tenant_id, expr)
INDEX idx_calls_tool (tenant_id, tool_name, called_at DESC) WHERE tool_name IS NOT NULL
)"},
    {"detections", R"(id TEXT PK
call_id TEXT
session_id TEXT
tenant_id TEXT NOT NULL
server_id TEXT
rule_ids TEXT NOT NULL DEFAULT '[]'
semantic_labels TEXT NOT NULL DEFAULT '[]'
risk_score REAL NOT NULL DEFAULT 0.0
severity TEXT NOT NULL DEFAULT 'info'
decision TEXT NOT NULL DEFAULT 'monitor_only'
evidence TEXT NOT NULL DEFAULT '{}'
created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
event_key BLOB
REFERENCES call_id -> calls(id)
REFERENCES server_id -> mcp_servers(id)
REFERENCES session_id -> sessions(id)
REFERENCES tenant_id -> tenants(id)
INDEX idx_detections_call (call_id)
INDEX idx_detections_created_instant (expr)
INDEX idx_detections_event_key (event_key) WHERE event_key IS NOT NULL
INDEX idx_detections_session (session_id, created_at DESC)
INDEX idx_detections_severity (tenant_id, severity)
INDEX idx_detections_severity_created_instant (severity, expr)
INDEX idx_detections_tenant (tenant_id, severity, created_at DESC)
INDEX idx_detections_tenant_created_instant (tenant_id, expr)
INDEX idx_detections_tenant_severity_created_instant (tenant_id, severity, expr, created_at)
)"},
    {"policies", R"(id TEXT PK
tenant_id TEXT NOT NULL
name TEXT NOT NULL
description TEXT
is_active INTEGER NOT NULL DEFAULT 1
is_dry_run INTEGER NOT NULL DEFAULT 0
priority INTEGER NOT NULL DEFAULT 100
default_decision TEXT NOT NULL DEFAULT 'allow'
settings TEXT NOT NULL DEFAULT '{}'
created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
REFERENCES tenant_id -> tenants(id)
UNIQUE (tenant_id, name)
INDEX idx_policies_active (tenant_id, is_active, priority)
INDEX idx_policies_tenant (tenant_id)
)"},
    {"rules", R"(id TEXT PK
tenant_id TEXT NOT NULL
policy_id TEXT
name TEXT NOT NULL
description TEXT
enabled INTEGER NOT NULL DEFAULT 1
priority INTEGER NOT NULL DEFAULT 100
scope TEXT NOT NULL DEFAULT '{}'
conditions TEXT NOT NULL DEFAULT '[]'
any_of TEXT
action TEXT NOT NULL DEFAULT '{}'
severity TEXT NOT NULL DEFAULT 'medium'
tags TEXT NOT NULL DEFAULT '[]'
source TEXT NOT NULL DEFAULT 'db'
created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
REFERENCES policy_id -> policies(id)
REFERENCES tenant_id -> tenants(id)
INDEX idx_rules_policy (policy_id) WHERE policy_id IS NOT NULL
INDEX idx_rules_tenant (tenant_id, enabled, priority)
)"},
    {"approvals", R"(id TEXT PK
tenant_id TEXT NOT NULL
session_id TEXT
call_id TEXT
server_id TEXT
agent_id TEXT
tool_name TEXT
raw_payload BLOB
verdict TEXT NOT NULL DEFAULT '{}'
status TEXT NOT NULL DEFAULT 'pending'
expires_at TEXT NOT NULL
decided_by TEXT
decided_at TEXT
notes TEXT
decided_by_subject TEXT
created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
REFERENCES agent_id -> agents(id)
REFERENCES call_id -> calls(id)
REFERENCES server_id -> mcp_servers(id)
REFERENCES session_id -> sessions(id)
REFERENCES tenant_id -> tenants(id)
INDEX idx_approvals_expires (expires_at) WHERE status = 'pending'
INDEX idx_approvals_session (session_id)
INDEX idx_approvals_tenant_pending_instant (tenant_id, status, expr)
)"},
    {"graph_nodes", R"(id TEXT PK
tenant_id TEXT NOT NULL
kind TEXT NOT NULL
label TEXT NOT NULL
attrs TEXT NOT NULL DEFAULT '{}'
first_seen_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
last_seen_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
call_count INTEGER NOT NULL DEFAULT 0
REFERENCES tenant_id -> tenants(id)
UNIQUE (tenant_id, kind, label)
INDEX idx_graph_nodes_last_seen (tenant_id, last_seen_at DESC)
INDEX idx_graph_nodes_tenant (tenant_id, kind)
)"},
    {"graph_edges", R"(id TEXT PK
tenant_id TEXT NOT NULL
from_id TEXT NOT NULL
to_id TEXT NOT NULL
kind TEXT NOT NULL
weight REAL NOT NULL DEFAULT 1.0
session_id TEXT
call_id TEXT
created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
REFERENCES call_id -> calls(id)
REFERENCES from_id -> graph_nodes(id)
REFERENCES session_id -> sessions(id)
REFERENCES tenant_id -> tenants(id)
REFERENCES to_id -> graph_nodes(id)
INDEX idx_graph_edges_from (from_id, created_at DESC)
INDEX idx_graph_edges_session (session_id)
INDEX idx_graph_edges_tenant (tenant_id, kind)
INDEX idx_graph_edges_to (to_id, created_at DESC)
)"},
    {"audit_events", R"(id TEXT PK
tenant_id TEXT NOT NULL
actor_id TEXT
actor_kind TEXT NOT NULL DEFAULT 'system'
action TEXT NOT NULL
resource_kind TEXT
resource_id TEXT
payload TEXT NOT NULL DEFAULT '{}'
ip_address TEXT
created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
event_key BLOB
REFERENCES tenant_id -> tenants(id)
INDEX idx_audit_action (action, created_at DESC)
INDEX idx_audit_actor (actor_id, created_at DESC) WHERE actor_id IS NOT NULL
INDEX idx_audit_created_instant (expr)
INDEX idx_audit_event_key (event_key) WHERE event_key IS NOT NULL
INDEX idx_audit_resource (resource_kind, resource_id) WHERE resource_id IS NOT NULL
INDEX idx_audit_tenant (tenant_id, created_at DESC)
INDEX idx_audit_tenant_created_instant (tenant_id, expr)
)"},
    {"agent_processes", R"(id TEXT PK
tenant_id TEXT NOT NULL
host_id TEXT NOT NULL
host_name TEXT NOT NULL
host_os TEXT NOT NULL
pid INTEGER NOT NULL
ppid INTEGER NOT NULL DEFAULT 0
executable TEXT NOT NULL
cmdline TEXT NOT NULL
parent_executable TEXT NOT NULL DEFAULT ''
detection_signals TEXT NOT NULL DEFAULT '[]'
established_endpoints TEXT NOT NULL DEFAULT '[]'
classification TEXT NOT NULL DEFAULT 'shadow_agent'
first_seen_at TEXT NOT NULL
last_seen_at TEXT NOT NULL
REFERENCES tenant_id -> tenants(id) ON DELETE CASCADE
UNIQUE (tenant_id, host_id, pid, first_seen_at)
INDEX idx_agent_processes_host (tenant_id, host_id)
INDEX idx_agent_processes_tenant_last_seen (tenant_id, last_seen_at DESC)
)"},
    {"settings", R"(key TEXT PK
value TEXT NOT NULL
updated_at TEXT NOT NULL DEFAULT strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
)"},
};

// Version rows expected after a full up: a row 0 that the version table holds as soon as it
// exists, then one row per embedded file, 16 in all, in file order.
const std::vector<int64_t> kAllVersions = {0, 1, 2, 4, 5, 7, 8, 9, 17, 18, 19, 20, 21, 22, 23, 24, 25};

// Each test gets its own temporary directory and database. dir_ is declared before db_, so members
// are destroyed in reverse order and the database closes before the directory goes.
class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ASSERT in SetUp stops the test before its body runs if the database cannot be opened.
    db_ = testing::OpenDB(dir_);
    ASSERT_NE(db_, nullptr);
  }

  // Every helper and every migration run in the fixture goes through this one Handle from the
  // pool.
  Handle& h() { return db_->Pool(); }

  // An empty arg selects the overload without a bound parameter, so passing an empty string is the
  // same as passing none. The result is the first column of each row as text.
  std::vector<std::string> Strings(std::string_view sql, std::string_view arg = {}) {
    return testing::TextColumn(arg.empty() ? h().Query(kCtx, sql) : h().Query(kCtx, sql, arg));
  }

  // version_id comes back as text through Strings and is parsed with std::stoll. Ordering by
  // version_id makes the row 0 come first.
  std::vector<int64_t> Versions() {
    std::vector<int64_t> out;
    for (const std::string& v : Strings("SELECT version_id FROM orvel_db_version ORDER BY version_id")) {
      out.push_back(std::stoll(v));
    }
    return out;
  }

  // SQLite's own tables are left out, so the list holds only tables that migrations or tests
  // created, sorted by name.
  std::vector<std::string> Tables() {
    return Strings("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  }

  // Every schema object's definition, for before/after comparisons.
  std::vector<std::string> SchemaDump() {
    // Tables and indexes both appear, keyed by type and name, so two dumps compare equal only if
    // no object was added, dropped or redefined. Indexes that SQLite creates for PRIMARY KEY or
    // UNIQUE have a NULL sql, which coalesce turns into an empty string so the concatenation does
    // not become NULL.
    return Strings("SELECT type || ' ' || name || ': ' || coalesce(sql, '') FROM sqlite_master ORDER BY type, name");
  }

  // Returns the stored CREATE TABLE text, or an empty string when no table has that name.
  std::string TableSql(std::string_view table) {
    auto sql = Strings("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", table);
    return sql.empty() ? "" : sql[0];
  }

  // A table in the form of kSchema, read back through SQLite's pragmas.
  std::string Describe(const std::string& table) {
    std::string out;
    {
      auto rows = h().Query(
          kCtx, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?) ORDER BY cid", table);
      // EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
      // returning void, and this one returns a string.
      EXPECT_TRUE(rows.ok());
      while (rows.ok() && rows->Next()) {
        out += rows->Text(0) + " " + rows->Text(1);
        if (rows->Bool(2)) out += " NOT NULL";
        if (rows->Int64(4) > 0) out += " PK";
        if (!rows->IsNull(3)) out += " DEFAULT " + rows->Text(3);
        out += "\n";
      }
    }
    // References, unique constraints and indexes are gathered here and sorted at the end, so their
    // order never depends on the order SQLite lists them in.
    std::vector<std::string> extra;
    {
      auto rows =
          h().Query(kCtx, "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?)", table);
      EXPECT_TRUE(rows.ok());
      while (rows.ok() && rows->Next()) {
        std::string line = "REFERENCES " + rows->Text(0) + " -> " + rows->Text(1) + "(" + rows->Text(2) + ")";
        // Only a non-default delete action is written, so of all the tables in kSchema only
        // agent_processes shows ON DELETE CASCADE.
        if (rows->Text(3) != "NO ACTION") line += " ON DELETE " + rows->Text(3);
        extra.push_back(line);
      }
    }
    {
      // The join fetches each index's CREATE text, which is needed only to copy the WHERE clause
      // of a partial index. Indexes SQLite creates itself have no text and get an empty string.
      auto rows = h().Query(kCtx,
                            "SELECT l.name, l.origin, l.partial, coalesce(m.sql, '') FROM pragma_index_list(?) l "
                            "LEFT JOIN sqlite_master m ON m.type = 'index' AND m.name = l.name",
                            table);
      EXPECT_TRUE(rows.ok());
      while (rows.ok() && rows->Next()) {
        const std::string name = rows->Text(0), origin = rows->Text(1), sql = rows->Text(3);
        // The index backing the TEXT primary key is skipped, since PK is already shown on its
        // column.
        if (origin == "pk") continue;
        std::string cols;
        for (const std::string& c :
             Strings("SELECT coalesce(name, 'expr') || CASE WHEN \"desc\" THEN ' DESC' ELSE '' END FROM "
                     "pragma_index_xinfo(?) "
                     "WHERE key ORDER BY seqno",
                     name)) {
          cols += (cols.empty() ? "" : ", ") + c;
        }
        // An index with origin u backs a UNIQUE constraint and is printed by its columns only,
        // e.g. "UNIQUE (tenant_id, email)", since its automatic name is not part of the schema.
        if (origin == "u") {
          extra.push_back("UNIQUE (" + cols + ")");
          continue;
        }
        std::string line = "INDEX " + name + " (" + cols + ")";
        // For a partial index, everything after the first " WHERE " (7 characters) in its CREATE
        // text is copied as the condition, e.g. "event_key IS NOT NULL".
        if (rows->Bool(2)) line += " WHERE " + sql.substr(sql.find(" WHERE ") + 7);
        extra.push_back(line);
      }
    }
    // Sorting by the pair (rank, text) puts references first, unique constraints next and indexes
    // last, each group alphabetical, which is the order kSchema uses.
    std::sort(extra.begin(), extra.end(), [](const std::string& a, const std::string& b) {
      auto rank = [](const std::string& s) {
        return s.starts_with("REFERENCES") ? 0 : s.starts_with("UNIQUE") ? 1 : 2;
      };
      return std::make_pair(rank(a), a) < std::make_pair(rank(b), b);
    });
    for (const std::string& line : extra) out += line + "\n";
    return out;
  }

  // ExecScript takes several semicolon-separated statements, which the tests use to insert rows
  // into several tables at once. A failing ASSERT here returns from this helper only; the calling
  // test goes on.
  void Exec(std::string_view sql) {
    auto st = h().ExecScript(kCtx, sql);
    ASSERT_TRUE(st.ok()) << st.error().message();
  }

  // Host, executable and both timestamps are fixed, so the running next_pid_ is what keeps each
  // row distinct under UNIQUE (tenant_id, host_id, pid, first_seen_at). The default classification
  // is the column's own default. On failure the status carries SQLite's message, so tests can
  // check its "CHECK constraint failed" prefix.
  base::Status InsertProcess(std::string_view id, std::string_view tenant, std::string_view os,
                             std::string_view classification = "shadow_agent") {
    auto r = h().Exec(kCtx,
                      "INSERT INTO agent_processes (id, tenant_id, host_id, host_name, host_os, pid, executable, "
                      "cmdline, classification, first_seen_at, last_seen_at) "
                      "VALUES (?, ?, 'h1', 'host', ?, ?, '/bin/agent', 'agent', ?, ?, ?)",
                      id, tenant, os, next_pid_++, classification, "2026-06-02T09:16:21Z", "2026-06-02T09:16:22Z");
    return r.ok() ? base::OkStatus() : base::Status(r.error());
  }

  testing::TempDir dir_;
  std::unique_ptr<DB> db_;
  // Starts at 100 and goes up by one per InsertProcess call, within one test only.
  int next_pid_ = 100;
};

// A full up must record every version and leave exactly the tables named in kSchema plus the
// version table. std::map already keeps the names sorted, but appending orvel_db_version breaks
// that order, hence the sort to match Tables(). SCOPED_TRACE names the table whose description
// differs.
TEST_F(MigrateTest, UpBuildsTheWholeSchema) {
  ASSERT_TRUE(sqlite::Run(kCtx, h(), kDirectionUp).ok());
  EXPECT_EQ(Versions(), kAllVersions);
  std::vector<std::string> want_tables;
  for (const auto& [name, spec] : kSchema) want_tables.push_back(name);
  want_tables.push_back("orvel_db_version");
  std::sort(want_tables.begin(), want_tables.end());
  EXPECT_EQ(Tables(), want_tables);
  for (const auto& [name, spec] : kSchema) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Describe(name), spec);
  }
}

// Status on a new database must not create anything, not even the version table. An empty
// direction means up. After that, a second up and a status must leave both the schema and the
// version rows (id and version) untouched, so a rerun inserts no rows.
TEST_F(MigrateTest, SecondUpAndStatusChangeNothing) {
  ASSERT_TRUE(sqlite::Run(kCtx, h(), kDirectionStatus).ok());
  EXPECT_TRUE(SchemaDump().empty());  // not even the version table

  ASSERT_TRUE(sqlite::Run(kCtx, h(), "").ok());  // empty: up
  const auto schema = SchemaDump();
  const auto rows = Strings("SELECT id || ':' || version_id FROM orvel_db_version ORDER BY id");
  ASSERT_TRUE(sqlite::Run(kCtx, h(), kDirectionUp).ok());
  ASSERT_TRUE(sqlite::Run(kCtx, h(), kDirectionStatus).ok());
  EXPECT_EQ(SchemaDump(), schema);
  EXPECT_EQ(Strings("SELECT id || ':' || version_id FROM orvel_db_version ORDER BY id"), rows);

  // One entry per embedded file. Each applied time has SQLite's "YYYY-MM-DD HH:MM:SS" form,
  // without a T or fraction.
  auto status = ReadMigrationStatus(kCtx, h(), EmbeddedMigrations());
  ASSERT_TRUE(status.ok()) << status.error().message();
  ASSERT_EQ(status->size(), 16u);
  const RE2 sqlite_form(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
  for (const MigrationState& s : *status) {
    SCOPED_TRACE(s.name);
    EXPECT_TRUE(s.applied);
    EXPECT_TRUE(RE2::FullMatch(s.applied_at, sqlite_form)) << s.applied_at;
  }
  EXPECT_EQ(status->front().name, "001_init.sql");
  EXPECT_EQ(status->back().version, 25);
}

// Exercises the checks, unique keys, defaults and foreign keys that the full schema enforces. The
// foreign key failures below show that the database enforces foreign keys.
TEST_F(MigrateTest, ConstraintsHoldAfterUp) {
  ASSERT_TRUE(sqlite::Run(kCtx, h(), kDirectionUp).ok());
  Exec("INSERT INTO tenants (id, name, slug) VALUES ('t1', 'One', 'one'), ('t2', 'Two', 'two')");

  EXPECT_TRUE(InsertProcess("p-linux", "t1", "linux").ok());
  EXPECT_TRUE(InsertProcess("p-windows", "t1", "windows").ok());
  // freebsd is not among the operating systems the host_os check allows, while linux, windows and
  // darwin pass.
  auto bsd = InsertProcess("p-bsd", "t1", "freebsd");
  EXPECT_TRUE(bsd.error().message().starts_with("CHECK constraint failed")) << bsd.error().message();
  auto odd = InsertProcess("p-odd", "t1", "linux", "friendly");
  EXPECT_TRUE(odd.error().message().starts_with("CHECK constraint failed")) << odd.error().message();
  // Copies p-linux under a new id: same tenant, host, pid and first_seen_at, so the four-column
  // unique key rejects it. InsertProcess avoids this by giving every row a new pid.
  auto again = h().Exec(kCtx,
                        "INSERT INTO agent_processes (id, tenant_id, host_id, host_name, host_os, pid, executable, "
                        "cmdline, first_seen_at, last_seen_at) SELECT 'p-again', tenant_id, host_id, host_name, "
                        "host_os, pid, executable, cmdline, first_seen_at, last_seen_at FROM agent_processes "
                        "WHERE id = 'p-linux'");
  EXPECT_TRUE(again.error().message().starts_with("UNIQUE constraint failed")) << again.error().message();
  // p-linux was inserted without these columns, so each holds its column default.
  auto defaults = h().QueryRow(kCtx,
                               "SELECT ppid, parent_executable, detection_signals, established_endpoints, "
                               "classification FROM agent_processes WHERE id = 'p-linux'");
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->Int64(0), 0);
  EXPECT_EQ(defaults->Text(1), "");
  EXPECT_EQ(defaults->Text(2), "[]");
  EXPECT_EQ(defaults->Text(3), "[]");
  EXPECT_EQ(defaults->Text(4), "shadow_agent");

  // Deleting a tenant takes its processes along; nothing else cascades.
  EXPECT_TRUE(InsertProcess("p-other", "t2", "darwin").ok());
  // t2's only dependent row is a process, which the cascade removes along with the tenant; t1's
  // processes are untouched.
  Exec("DELETE FROM tenants WHERE id = 't2'");
  EXPECT_EQ(Strings("SELECT id FROM agent_processes ORDER BY id"), (std::vector<std::string>{"p-linux", "p-windows"}));
  Exec("INSERT INTO agents (id, tenant_id, name, kind) VALUES ('a1', 't1', 'agent', 'desktop')");
  // Agents reference tenants without a cascade, so one agent row is enough to block deleting t1.
  auto blocked = h().Exec(kCtx, "DELETE FROM tenants WHERE id = 't1'");
  EXPECT_EQ(blocked.error().message(), "FOREIGN KEY constraint failed");

  // decided_by is free text now.
  Exec(
      "INSERT INTO approvals (id, tenant_id, expires_at, decided_by) VALUES ('ap1', 't1', '2026-06-02T10:00:00Z', "
      "'local')");
  // A call needs its session.
  auto call =
      h().Exec(kCtx, "INSERT INTO calls (id, session_id, tenant_id, method) VALUES ('c1', 'nope', 't1', 'tools/call')");
  // No session 'nope' exists, so the insert fails on the session reference.
  EXPECT_EQ(call.error().message(), "FOREIGN KEY constraint failed");

  // Column defaults write SQLite's form; settings write milliseconds.
  Exec("INSERT INTO settings (key, value) VALUES ('demo.enabled', '1')");
  // tenants.created_at uses CURRENT_TIMESTAMP, which gives seconds with a space;
  // settings.updated_at uses strftime with %f and a T and Z, giving three fractional digits.
  auto times = h().QueryRow(kCtx,
                            "SELECT (SELECT created_at FROM tenants WHERE id = 't1'), "
                            "(SELECT updated_at FROM settings WHERE key = 'demo.enabled')");
  ASSERT_TRUE(times.ok());
  EXPECT_TRUE(RE2::FullMatch(times->Text(0), R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")) << times->Text(0);
  EXPECT_TRUE(RE2::FullMatch(times->Text(1), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")) << times->Text(1);
}

// The files up to (not including) `version`.
std::vector<MigrationFile> FilesBefore(int64_t version) {
  std::vector<MigrationFile> out;
  for (const MigrationFile& f : EmbeddedMigrations()) {
    if (std::stoll(std::string(f.name.substr(0, 3))) < version) out.push_back(f);
  }
  return out;
}

// Removes every occurrence, searching again from the start after each erase, so text that joins up
// into part after a removal goes too: Without("aabb", "ab") gives "ab" and then "".
std::string Without(std::string s, const std::string& part) {
  for (size_t pos; (pos = s.find(part)) != std::string::npos;) s.erase(pos, part.size());
  return s;
}

// Migrations 19 and 20 rebuild agent_processes and approvals. The test records both tables as of
// 018, runs up to 022, and checks that only the intended change happened. approvals starts with a
// reference from decided_by to users.
TEST_F(MigrateTest, TableRebuildsKeepEveryConstraintOfTheTablesTheyReplace) {
  const auto before = FilesBefore(19);
  ASSERT_TRUE(RunMigrations(kCtx, h(), kDirectionUp, before).ok());
  const std::string processes_before = Describe("agent_processes");
  const std::string approvals_before = Describe("approvals");
  const std::string processes_sql = TableSql("agent_processes");
  const std::string approvals_sql = TableSql("approvals");
  EXPECT_NE(approvals_before.find("REFERENCES decided_by -> users(id)\n"), std::string::npos);

  // Up to the rebuilds and the indexes of times, before 23 replaced an
  // index of approvals.
  ASSERT_TRUE(RunMigrations(kCtx, h(), kDirectionUp, FilesBefore(23)).ok());
  EXPECT_EQ(Describe("agent_processes"), processes_before);
  EXPECT_EQ(Describe("approvals"), Without(approvals_before, "REFERENCES decided_by -> users(id)\n"));
  // The definitions differ only in what the rebuild meant to change (checks
  // and defaults included).
  EXPECT_EQ(Without(TableSql("agent_processes"), ", 'windows'"),
            "CREATE TABLE \"agent_processes\"" + processes_sql.substr(processes_sql.find(" (")));
  // The offset of " (" is taken from the old text, and it still fits after Without because the
  // removed reference comes later in the text.
  EXPECT_EQ(
      TableSql("approvals"),
      "CREATE TABLE \"approvals\"" + Without(approvals_sql, " REFERENCES users (id)").substr(approvals_sql.find(" (")));
}

// Records the schema as of 024 and again after a full up. One down must remove exactly version 25
// and give back the 024 schema. The status must then show 25 as not applied, with an empty time,
// and a second up must rebuild the same full schema.
TEST_F(MigrateTest, DownRollsBackOnlyTheLatestAndUpAppliesItAgain) {
  const auto before_latest = FilesBefore(25);
  ASSERT_TRUE(RunMigrations(kCtx, h(), kDirectionUp, before_latest).ok());
  const auto schema_24 = SchemaDump();
  ASSERT_TRUE(sqlite::Run(kCtx, h(), kDirectionUp).ok());
  const auto schema = SchemaDump();
  ASSERT_TRUE(sqlite::Run(kCtx, h(), kDirectionDown).ok());
  auto want = kAllVersions;
  want.pop_back();
  EXPECT_EQ(Versions(), want);
  // 25's rollback drops the indexes of the events' keys, and nothing else.
  EXPECT_EQ(SchemaDump(), schema_24);

  auto status = ReadMigrationStatus(kCtx, h(), EmbeddedMigrations());
  ASSERT_TRUE(status.ok());
  EXPECT_FALSE(status->back().applied);
  EXPECT_EQ(status->back().applied_at, "");

  ASSERT_TRUE(sqlite::Run(kCtx, h(), kDirectionUp).ok());
  EXPECT_EQ(Versions(), kAllVersions);
  EXPECT_EQ(SchemaDump(), schema);
}

// Rows that share an event's key (given it by a tool outside the daemon)
// are all kept when the key becomes unique, the first of them keeping it.
TEST_F(MigrateTest, RowsSharingAnEventKeyAreKeptTheFirstKeepingIt) {
  // Stops before 25, so event_key has no unique index yet and rows can share a key. a1 and a2
  // share one key, a3 has another, and a4 has none.
  ASSERT_TRUE(RunMigrations(kCtx, h(), kDirectionUp, FilesBefore(25)).ok());
  Exec(
      "INSERT INTO tenants (id, name, slug) VALUES ('t1', 'One', 'one');"
      "INSERT INTO audit_events (id, tenant_id, action, event_key) VALUES "
      "('a1', 't1', 'x.y', x'01'), ('a2', 't1', 'x.y', x'01'), ('a3', 't1', 'x.y', x'02'), ('a4', 't1', 'x.y', NULL)");
  ASSERT_TRUE(sqlite::Run(kCtx, h(), kDirectionUp).ok());
  EXPECT_EQ(Versions(), kAllVersions);
  // After 25, a1 keeps the shared key and a2's becomes NULL; a3 and a4 are unchanged, so no row is
  // deleted.
  EXPECT_EQ(Strings("SELECT id || ':' || CASE WHEN event_key IS NULL THEN '-' ELSE hex(event_key) END FROM "
                    "audit_events ORDER BY id"),
            (std::vector<std::string>{"a1:01", "a2:-", "a3:02", "a4:-"}));
  // The unique index now rejects a second row with a3's key.
  auto again =
      h().Exec(kCtx, "INSERT INTO audit_events (id, tenant_id, action, event_key) VALUES ('a5', 't1', 'x.y', x'02')");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "UNIQUE constraint failed: audit_events.event_key");
}

// Nothing in the schema may need a function that only this program
// defines: any SQLite tool must be able to check, write, vacuum and reindex
// the file. A connection of the SQLite library alone (no time_key) does
// all of it, also on a file restored without 21's indexes.
TEST_F(MigrateTest, TheSchemaNeedsNoFunctionOfItsOwn) {
  // Stops before 022, so the indexes that 021 created are present and can be dropped.
  ASSERT_TRUE(RunMigrations(kCtx, h(), kDirectionUp, FilesBefore(22)).ok());
  // What a dump restored by another tool leaves: 21's indexes missing.
  Exec("DROP INDEX idx_calls_called_key; DROP INDEX idx_detections_created_key;");
  ASSERT_TRUE(sqlite::Run(kCtx, h(), kDirectionUp).ok());
  EXPECT_EQ(Versions(), kAllVersions);
  // After the full up, no table, index or trigger definition mentions time_key.
  EXPECT_EQ(Strings("SELECT name FROM sqlite_master WHERE sql LIKE '%time_key%'"), std::vector<std::string>{});
  Exec(
      "INSERT INTO tenants (id, name, slug) VALUES ('t1', 'One', 'one');"
      "INSERT INTO agents (id, tenant_id, name, kind) VALUES ('a1', 't1', 'agent', 'cli');"
      "INSERT INTO sessions (id, tenant_id, agent_id, external_id) VALUES ('s1', 't1', 'a1', 'e1');"
      "INSERT INTO calls (id, session_id, tenant_id, method, called_at) VALUES ('c1', 's1', 't1', 'tools/call', "
      "'2026-06-02T09:16:21.5Z');");
  // The program's own DB is closed first, so the raw connection below uses only what the SQLite
  // library provides. SQLITE_OPEN_READWRITE without CREATE fails if the file is missing instead of
  // making an empty one.
  const std::string path = testing::DBFile(dir_);
  db_.reset();

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // Joins every value of every result row into one string, with NULL written as "NULL", and
  // returns "error: " plus SQLite's message when the statement fails, so a failed step shows its
  // cause in the comparison. sqlite3_free accepts the null err left by a success.
  auto run = [&](const char* sql) {
    std::string out;
    char* err = nullptr;
    const int rc = sqlite3_exec(
        raw, sql,
        [](void* o, int n, char** values, char**) {
          for (int i = 0; i < n; ++i) *static_cast<std::string*>(o) += values[i] ? values[i] : "NULL";
          return 0;
        },
        &out, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    return rc == SQLITE_OK ? out : "error: " + msg;
  };
  // The writes use a space-separated time and one with an offset, so the indexed time columns are
  // fed forms other than the program's own. VACUUM and REINDEX rebuild every index, and
  // integrity_check runs before and after.
  const struct {
    const char* sql;
    std::string want;
  } steps[] = {
      {"PRAGMA integrity_check", "ok"},
      {"INSERT INTO calls (id, session_id, tenant_id, method, called_at) VALUES ('c2', 's1', 't1', 'tools/call', "
       "'2026-06-02 09:16:22')",
       ""},
      {"INSERT INTO detections (id, call_id, tenant_id, severity, created_at) VALUES ('d1', 'c2', 't1', 'high', "
       "'2026-06-02T11:16:23+02:00')",
       ""},
      {"UPDATE calls SET called_at = '2026-06-02T09:16:20Z' WHERE id = 'c1'", ""},
      {"DELETE FROM detections WHERE id = 'd1'", ""},
      {"VACUUM", ""},
      {"REINDEX", ""},
      {"PRAGMA integrity_check", "ok"},
      {"SELECT group_concat(id) FROM (SELECT id FROM calls ORDER BY julianday(called_at) DESC, rowid DESC)", "c2,c1"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.sql);
    EXPECT_EQ(run(step.sql), step.want);
  }
  // Closes the raw connection; the fixture's db_ is already gone.
  sqlite3_close_v2(raw);
}

// Rolls back one migration at a time from 25 down to 19, then resets, then applies everything
// again, checking the process rows at each stage.
TEST_F(MigrateTest, RollingBackTheWindowsRebuildDropsWindowsRowsAndResetDropsTheRest) {
  ASSERT_TRUE(sqlite::Run(kCtx, h(), kDirectionUp).ok());
  Exec("INSERT INTO tenants (id, name, slug) VALUES ('t1', 'One', 'one')");
  ASSERT_TRUE(InsertProcess("p-linux", "t1", "linux").ok());
  ASSERT_TRUE(InsertProcess("p-darwin", "t1", "darwin").ok());
  ASSERT_TRUE(InsertProcess("p-windows", "t1", "windows").ok());

  ASSERT_TRUE(sqlite::Run(kCtx, h(), kDirectionDown).ok());  // 25
  ASSERT_TRUE(sqlite::Run(kCtx, h(), kDirectionDown).ok());  // 24
  ASSERT_TRUE(sqlite::Run(kCtx, h(), kDirectionDown).ok());  // 23
  ASSERT_TRUE(sqlite::Run(kCtx, h(), kDirectionDown).ok());  // 22
  ASSERT_TRUE(sqlite::Run(kCtx, h(), kDirectionDown).ok());  // 21
  ASSERT_TRUE(sqlite::Run(kCtx, h(), kDirectionDown).ok());  // 20
  ASSERT_TRUE(sqlite::Run(kCtx, h(), kDirectionDown).ok());  // 19
  // 19's rollback drops the windows row, since the table it goes back to does not allow that
  // operating system, and keeps the others.
  EXPECT_EQ(Strings("SELECT id FROM agent_processes ORDER BY id"), (std::vector<std::string>{"p-darwin", "p-linux"}));
  EXPECT_TRUE(InsertProcess("p-windows-2", "t1", "windows").error().message().starts_with("CHECK constraint failed"));
  // The table is back as migration 17 made it, cascade and all.
  EXPECT_EQ(Describe("agent_processes"), kSchema.at("agent_processes"));

  // Reset rolls back every applied migration and leaves only the version table with its row 0. A
  // second reset with nothing applied still succeeds, unlike down.
  ASSERT_TRUE(sqlite::Run(kCtx, h(), kDirectionReset).ok());
  EXPECT_EQ(Versions(), std::vector<int64_t>{0});
  EXPECT_EQ(Tables(), std::vector<std::string>{"orvel_db_version"});
  ASSERT_TRUE(sqlite::Run(kCtx, h(), kDirectionReset).ok());  // nothing left to roll back

  ASSERT_TRUE(sqlite::Run(kCtx, h(), kDirectionUp).ok());
  EXPECT_EQ(Versions(), kAllVersions);
  // The rows were lost with the tables, so the fresh tables are empty.
  EXPECT_TRUE(Strings("SELECT id FROM agent_processes").empty());
}

// Redo rolls back and reapplies 25 only. The version list and schema stay the same, but 25's row
// gets a larger id, so the row was deleted and inserted again rather than kept.
TEST_F(MigrateTest, RedoAppliesTheLatestMigrationAgain) {
  ASSERT_TRUE(sqlite::Run(kCtx, h(), kDirectionUp).ok());
  const auto schema = SchemaDump();
  const auto before = Strings("SELECT id FROM orvel_db_version WHERE version_id = 25");
  ASSERT_TRUE(sqlite::Run(kCtx, h(), kDirectionRedo).ok());
  EXPECT_EQ(Versions(), kAllVersions);
  EXPECT_EQ(SchemaDump(), schema);
  const auto after = Strings("SELECT id FROM orvel_db_version WHERE version_id = 25");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_GT(std::stoll(after[0]), std::stoll(before.at(0)));
}

// On an empty database redo and down both fail, each with its own message prefix. The version
// table is still created with its row 0.
TEST_F(MigrateTest, NothingToRollBackAndUnknownDirectionsFail) {
  base::Status st = sqlite::Run(kCtx, h(), kDirectionRedo);
  EXPECT_EQ(st.error().message(), "sqlite migrations: redo (down): no migration to roll back");
  st = sqlite::Run(kCtx, h(), kDirectionDown);
  EXPECT_EQ(st.error().message(), "sqlite migrations: down failed: no migration to roll back");
  EXPECT_EQ(Versions(), std::vector<int64_t>{0});

  // Direction names match exactly: no case folding and no trimming. The error quotes the name as
  // given.
  for (const char* direction : {"Up", "DOWN", "sideways", " up"}) {
    SCOPED_TRACE(direction);
    st = sqlite::Run(kCtx, h(), direction);
    EXPECT_EQ(st.error().message(), "sqlite migrations: unknown direction " + base::Quote(direction));
  }
  EXPECT_EQ(Versions(), std::vector<int64_t>{0});
}

// The smallest valid migration text: a "-- +orvel Up" line, the up statements, a "-- +orvel Down"
// line, then the down statements.
constexpr std::string_view kCreateA = "-- +orvel Up\nCREATE TABLE a (x);\n-- +orvel Down\nDROP TABLE a;\n";
// The up section creates b and then fails on a table that does not exist.
constexpr std::string_view kBrokenB =
    "-- +orvel Up\nCREATE TABLE b (x);\nINSERT INTO missing VALUES (1);\n-- +orvel Down\nDROP TABLE b;\n";
constexpr std::string_view kFixedB = "-- +orvel Up\nCREATE TABLE b (x);\n-- +orvel Down\nDROP TABLE b;\n";
// The down section drops c and then fails on a table that does not exist.
constexpr std::string_view kCreateC =
    "-- +orvel Up\nCREATE TABLE c (x);\n-- +orvel Down\nDROP TABLE c;\nSELECT * FROM missing;\n";

// 001 applies, and 002 fails after creating b. The CREATE TABLE b is undone with it, so only a
// remains, and 003 is never tried.
TEST_F(MigrateTest, AFailingMigrationIsUndoneWholeAndEarlierOnesStay) {
  const MigrationFile broken[] = {{"001_a.sql", kCreateA}, {"002_b.sql", kBrokenB}, {"003_c.sql", kCreateC}};
  base::Status st = RunMigrations(kCtx, h(), kDirectionUp, broken);
  EXPECT_EQ(st.error().message(), "sqlite migrations: up failed: 002_b.sql: no such table: missing");
  EXPECT_EQ(Versions(), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(Tables(), (std::vector<std::string>{"a", "orvel_db_version"}));

  const MigrationFile fixed[] = {{"001_a.sql", kCreateA}, {"002_b.sql", kFixedB}, {"003_c.sql", kCreateC}};
  // Versions come from file names: 001 is already applied and skipped, so only 002 and 003 run.
  ASSERT_TRUE(RunMigrations(kCtx, h(), kDirectionUp, fixed).ok());
  EXPECT_EQ(Versions(), (std::vector<int64_t>{0, 1, 2, 3}));

  // A failing rollback leaves the migration applied.
  st = RunMigrations(kCtx, h(), kDirectionDown, fixed);
  EXPECT_EQ(st.error().message(), "sqlite migrations: down failed: 003_c.sql: no such table: missing");
  EXPECT_EQ(Versions(), (std::vector<int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(Tables(), (std::vector<std::string>{"a", "b", "c", "orvel_db_version"}));
}

// Each case must fail while the files are being read, before any migration runs; Tables() being
// empty at the end shows that not even the version table was created.
TEST_F(MigrateTest, MalformedFilesFailToBuildTheProvider) {
  struct Case {
    std::vector<MigrationFile> files;
    std::string want;
  } cases[] = {
      {{{"init.sql", kCreateA}}, "migration file \"init.sql\": name is not <version>_<name>.sql"},
      {{{"001-init.sql", kCreateA}}, "migration file \"001-init.sql\": name is not <version>_<name>.sql"},
      {{{"000_zero.sql", kCreateA}}, "migration file \"000_zero.sql\": name is not <version>_<name>.sql"},
      {{{"001_a.txt", kCreateA}}, "migration file \"001_a.txt\": name is not <version>_<name>.sql"},
      {{{"001_a.sql", "CREATE TABLE a (x);"}}, "001_a.sql: no \"-- +orvel Up\" line"},
      {{{"001_a.sql", "-- +orvel Up\nCREATE TABLE a (x);\n"}}, "001_a.sql: no \"-- +orvel Down\" line"},
      {{{"001_a.sql", "-- +orvel Down\n-- +orvel Up\n"}},
       "001_a.sql: the up section must come before the down section"},
      {{{"001_a.sql", kCreateA}, {"1_b.sql", kFixedB}}, "duplicate migration version 1 (001_a.sql, 1_b.sql)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    base::Status st = RunMigrations(kCtx, h(), kDirectionUp, c.files);
    EXPECT_EQ(st.error().message(), "sqlite migrations: build provider: " + c.want);
  }
  EXPECT_TRUE(Tables().empty());
}

// 16 files, their name order matching version order, with gaps in the numbers, each holding an up
// marker.
TEST(EmbeddedMigrationsTest, HoldsTheSixteenFilesInVersionOrder) {
  std::vector<std::string> names;
  for (const MigrationFile& f : EmbeddedMigrations()) {
    names.emplace_back(f.name);
    EXPECT_NE(f.text.find("-- +orvel Up\n"), std::string_view::npos) << f.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "001_init.sql", "002_sessions.sql", "004_policy_rules.sql", "005_detections.sql",
                       "007_approvals.sql", "008_graph.sql", "009_audit.sql", "017_agent_processes.sql",
                       "018_settings.sql", "019_agent_processes_windows.sql", "020_approvals_drop_decided_by_fk.sql",
                       "021_time_key_indexes.sql", "022_instant_indexes.sql", "023_approvals_pending_instant_index.sql",
                       "024_event_keys.sql", "025_event_key_indexes.sql"}));
}

}  // namespace
}  // namespace orvel::sqlite
