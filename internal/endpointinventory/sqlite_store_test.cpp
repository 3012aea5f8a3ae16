/*
 * Runs SQLiteStore against a real migrated database in a temporary directory. Each test starts
 * with two tenant rows and a manual clock fixed at kT0. Rows are written through UpsertReport or
 * inserted directly with InsertRaw to mimic other writers and odd time formats. Results are
 * checked through ListActiveByTenant, AgeOut and CountActive, and also through raw queries on
 * agent_processes. Together the tests pin down validation order, the conflict key and which
 * columns an update replaces, transaction rollback, time comparison by instant, and strict JSON
 * decoding.
 */
#include "internal/endpointinventory/sqlite_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "internal/base/uuid.h"
#include "internal/storage/sqlite/test_util.h"

namespace orvel::endpointinventory {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// An uncancelled context shared by the tests. Only the cancellation test derives its own.
const base::Context kCtx;

constexpr const char* kTenant = "00000000-0000-0000-0000-000000000001";
constexpr const char* kOtherTenant = "11111111-1111-1111-1111-111111111111";

// A whole second, so times stored from it carry no fraction. Offsets from it produce the
// fractional cases.
const base::Time kT0 = base::Time::FromCivil(2026, 6, 2, 9, 16, 21);

class StoreTest : public ::testing::Test {
 protected:
  // Each test gets a fresh migrated database, so rows never leak between tests.
  void SetUp() override {
    db_ = sqlite::testing::OpenMigratedDB(dir_);
    ASSERT_NE(db_, nullptr);
    // Both tenant rows are needed because agent_processes has a foreign key to tenants. A report
    // for an unknown tenant fails on insert.
    auto st = db().ExecScript(kCtx, std::string("INSERT INTO tenants (id, name, slug) VALUES ('") + kTenant +
                                        "', 'Default', 'default'), ('" + kOtherTenant + "', 'Demo', 'demo');");
    ASSERT_TRUE(st.ok()) << st.error().message();
    // The store shares the test's manual clock, so AgeOut's "now" is whatever the test sets.
    store_ = NewSQLiteStore(db(), clock_);
  }

  sqlite::Handle& db() { return db_->Pool(); }

  // This gives a process with fixed executable and command line, ppid 1 and no signals or
  // endpoints. Tests adjust only the fields they examine.
  static ReportedProcess Process(int32_t pid, base::Time first, base::Time last) {
    ReportedProcess p;
    p.pid = pid;
    p.ppid = 1;
    p.executable = "/usr/bin/claude";
    p.cmdline = "claude --resume";
    p.first_seen = first;
    p.last_seen = last;
    return p;
  }

  static Report ReportOf(std::vector<ReportedProcess> processes, std::string tenant = kTenant) {
    // Every report from this helper uses host-1 on windows, so two reports for the same pid and
    // first-seen time conflict into one row.
    return Report{std::move(tenant), "host-1", "workstation", "windows", std::move(processes)};
  }

  // Counts rows of all tenants. It returns -1 when the query fails, which never matches an
  // expected count.
  int64_t Rows() {
    auto row = db().QueryRow(kCtx, "SELECT COUNT(*) FROM agent_processes");
    EXPECT_TRUE(row.ok());
    return row.ok() ? row->Int64(0) : -1;
  }

  // Inserts a row with the given last-seen text as another writer would.
  void InsertRaw(int32_t pid, const std::string& last_seen, std::string tenant = kTenant) {
    // This bypasses the store and its time formatting, so any last-seen text can be stored as
    // given. The first-seen time is set to the same text.
    auto res = db().Exec(kCtx,
                         "INSERT INTO agent_processes (id, tenant_id, host_id, host_name, host_os, pid, executable, "
                         "cmdline, first_seen_at, last_seen_at) VALUES (?, ?, 'h', 'n', 'linux', ?, 'e', 'c', ?, ?)",
                         base::NewUUID(), tenant, pid, last_seen, last_seen);
    ASSERT_TRUE(res.ok()) << res.error().message();
  }

  // Returns the pids in the store's order, newest last-seen first. A failed list yields an empty
  // vector after a failed expectation.
  std::vector<int32_t> ListedPids(base::Time since) {
    auto list = store_->ListActiveByTenant(kCtx, kTenant, since);
    EXPECT_TRUE(list.ok()) << list.error().message();
    std::vector<int32_t> pids;
    if (list.ok()) {
      for (const AgentProcess& p : *list) pids.push_back(p.pid);
    }
    return pids;
  }

  // A set, because these checks care which rows survive and not their order or tenant.
  std::set<int32_t> StoredPids() {
    std::set<int32_t> pids;
    auto rows = db().Query(kCtx, "SELECT pid FROM agent_processes");
    EXPECT_TRUE(rows.ok());
    while (rows.ok() && rows->Next()) pids.insert(static_cast<int32_t>(rows->Int64(0)));
    return pids;
  }

  sqlite::testing::TempDir dir_;
  std::unique_ptr<sqlite::DB> db_;
  // The clock starts at kT0, and tests move it with Set or Advance before calling AgeOut.
  base::ManualClock clock_{kT0};
  std::unique_ptr<SQLiteStore> store_;
};

// ---- UpsertReport

TEST_F(StoreTest, ReportIsCheckedBeforeAnythingIsWritten) {
  // Without processes nothing is checked.
  EXPECT_TRUE(store_->UpsertReport(kCtx, Report{}).ok());

  // Each case fails a different check, and the order of checks shows in which message wins. The
  // tenant comes first, then the host, then the host OS, which is matched case-sensitively.
  const struct {
    Report report;
    const char* want;
  } cases[] = {
      {ReportOf({Process(1, kT0, kT0)}, ""), "endpoint_inventory sqlite: tenant_id required"},
      {Report{kTenant, "", "n", "linux", {Process(1, kT0, kT0)}}, "endpoint_inventory sqlite: host_id required"},
      {Report{kTenant, "h", "n", "Windows", {Process(1, kT0, kT0)}},
       R"(endpoint_inventory sqlite: unsupported host_os "Windows" (linux|darwin|windows))"},
      {Report{kTenant, "h", "n", "freebsd", {Process(1, kT0, kT0)}},
       R"(endpoint_inventory sqlite: unsupported host_os "freebsd" (linux|darwin|windows))"},
      {Report{kTenant, "h", "n", "", {Process(1, kT0, kT0)}},
       R"(endpoint_inventory sqlite: unsupported host_os "" (linux|darwin|windows))"},
  };
  for (const auto& c : cases) {
    auto st = store_->UpsertReport(kCtx, c.report);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.want);
  }
  // No case got as far as the transaction, so the table stays empty.
  EXPECT_EQ(Rows(), 0);
}

TEST_F(StoreTest, NewProcessStoresEveryColumn) {
  // The first-seen time lands on the whole second and the last-seen time half a second later. This
  // covers both the no-fraction and the trimmed-fraction forms.
  ReportedProcess p = Process(4242, kT0.Add(milliseconds(0)), kT0.Add(milliseconds(500)));
  p.parent_executable = "C:\\Windows\\explorer.exe";
  p.detection_signals = {"exe:claude", "cmdline:mcp"};
  p.established_endpoints = {{"api.orvel.example", 443, "tcp"}, {"127.0.0.1", 8080, "tcp"}};
  ASSERT_TRUE(store_->UpsertReport(kCtx, ReportOf({p})).ok());

  auto row = db().QueryRow(kCtx,
                           "SELECT id, tenant_id, host_id, host_name, host_os, pid, ppid, executable, cmdline, "
                           "parent_executable, detection_signals, established_endpoints, classification, "
                           "first_seen_at, last_seen_at FROM agent_processes");
  ASSERT_TRUE(row.ok()) << row.error().message();
  // The id must parse as a version-4 UUID generated by the store, not one taken from the report.
  auto id = base::Uuid::Parse(row->Text(0));
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->Version(), 4);
  EXPECT_EQ(row->Text(1), kTenant);
  EXPECT_EQ(row->Text(2), "host-1");
  EXPECT_EQ(row->Text(3), "workstation");
  EXPECT_EQ(row->Text(4), "windows");
  EXPECT_EQ(row->Int64(5), 4242);
  EXPECT_EQ(row->Int64(6), 1);
  EXPECT_EQ(row->Text(7), "/usr/bin/claude");
  EXPECT_EQ(row->Text(8), "claude --resume");
  EXPECT_EQ(row->Text(9), "C:\\Windows\\explorer.exe");
  EXPECT_EQ(row->Text(10), R"(["exe:claude","cmdline:mcp"])");
  EXPECT_EQ(row->Text(11), R"([{"remote_host":"api.orvel.example","remote_port":443,"protocol":"tcp"},)"
                           R"({"remote_host":"127.0.0.1","remote_port":8080,"protocol":"tcp"}])");
  // There was no classification hint, so the store's default classification is written.
  EXPECT_EQ(row->Text(12), "shadow_agent");
  EXPECT_EQ(row->Text(13), "2026-06-02T09:16:21Z");  // a whole second has no fraction
  EXPECT_EQ(row->Text(14), "2026-06-02T09:16:21.5Z");

  auto list = store_->ListActiveByTenant(kCtx, kTenant, kT0);
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  // Reading the row back must reproduce every reported value. The times must also round-trip to
  // the same instants.
  const AgentProcess want{row->Text(0),
                          kTenant,
                          "host-1",
                          "workstation",
                          "windows",
                          4242,
                          1,
                          p.executable,
                          p.cmdline,
                          p.parent_executable,
                          p.detection_signals,
                          p.established_endpoints,
                          "shadow_agent",
                          p.first_seen,
                          p.last_seen};
  EXPECT_EQ((*list)[0], want);
}

// This pins down the asymmetry: an empty signal list is stored as null while endpoints become an
// empty list, and both read back as empty.
TEST_F(StoreTest, EmptyListsStoreNullSignalsAndAnEmptyEndpointListAndReadBackEmpty) {
  ASSERT_TRUE(store_->UpsertReport(kCtx, ReportOf({Process(7, kT0, kT0)})).ok());
  auto row = db().QueryRow(kCtx, "SELECT detection_signals, established_endpoints FROM agent_processes");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Text(0), "null");
  EXPECT_EQ(row->Text(1), "[]");
  auto list = store_->ListActiveByTenant(kCtx, kTenant, kT0);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE((*list)[0].detection_signals.empty());
  EXPECT_TRUE((*list)[0].established_endpoints.empty());
}

// The second report keeps pid, tenant, host and first-seen time, so it hits the conflict key and
// updates the same row.
TEST_F(StoreTest, ReReportUpdatesTheIncarnationAndKeepsWhatWasFirstStored) {
  ReportedProcess first = Process(100, kT0, kT0);
  first.classification_hint = "malicious";
  first.detection_signals = {"a"};
  ASSERT_TRUE(store_->UpsertReport(kCtx, ReportOf({first})).ok());
  auto before = store_->ListActiveByTenant(kCtx, kTenant, kT0);
  ASSERT_TRUE(before.ok());
  ASSERT_EQ(before->size(), 1u);

  // Every other field is changed, so the assertions below show which columns the update replaces
  // and which it leaves alone.
  ReportedProcess again = first;
  again.ppid = 9;
  again.executable = "/opt/other";
  again.cmdline = "claude --new-flag";
  again.parent_executable = "/bin/zsh";
  again.detection_signals = {"b", "c"};
  again.established_endpoints = {{"h", 1, "udp"}};
  again.last_seen = kT0.Add(seconds(30));
  again.classification_hint = "";
  Report r = ReportOf({again});
  r.host_name = "renamed";
  r.host_os = "linux";
  ASSERT_TRUE(store_->UpsertReport(kCtx, r).ok());

  auto after = store_->ListActiveByTenant(kCtx, kTenant, kT0);
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(after->size(), 1u);
  const AgentProcess& got = (*after)[0];
  const AgentProcess& old = (*before)[0];
  // Replaced by the report.
  EXPECT_EQ(got.ppid, 9);
  EXPECT_EQ(got.cmdline, "claude --new-flag");
  EXPECT_EQ(got.parent_executable, "/bin/zsh");
  EXPECT_EQ(got.detection_signals, again.detection_signals);
  EXPECT_EQ(got.established_endpoints, again.established_endpoints);
  EXPECT_EQ(got.last_seen_at, again.last_seen);
  // Kept as first stored.
  EXPECT_EQ(got.id, old.id);
  EXPECT_EQ(got.host_name, "workstation");
  EXPECT_EQ(got.host_os, "windows");
  EXPECT_EQ(got.executable, "/usr/bin/claude");
  EXPECT_EQ(got.classification, "malicious");
  EXPECT_EQ(got.first_seen_at, kT0);

  // An operator's change is not overwritten by a report that gives a hint.
  ASSERT_TRUE(db().Exec(kCtx, "UPDATE agent_processes SET classification = 'enterprise_managed'").ok());
  // Classification is absent from the conflict update, so a hint on a re-report cannot replace the
  // operator's value.
  again.classification_hint = "suspicious";
  ASSERT_TRUE(store_->UpsertReport(kCtx, ReportOf({again})).ok());
  auto row = db().QueryRow(kCtx, "SELECT classification FROM agent_processes");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Text(0), "enterprise_managed");
}

// Any change in first-seen time, host or tenant makes a new key, so four reports give four rows.
TEST_F(StoreTest, ReusedPidWithItsOwnFirstSeenIsASecondRow) {
  ASSERT_TRUE(store_->UpsertReport(kCtx, ReportOf({Process(300, kT0, kT0.Add(seconds(5)))})).ok());
  ASSERT_TRUE(store_->UpsertReport(kCtx, ReportOf({Process(300, kT0.Add(seconds(60)), kT0.Add(seconds(61)))})).ok());
  // The same pid on another host or for another tenant is another row too.
  Report other_host = ReportOf({Process(300, kT0, kT0)});
  other_host.host_id = "host-2";
  ASSERT_TRUE(store_->UpsertReport(kCtx, other_host).ok());
  ASSERT_TRUE(store_->UpsertReport(kCtx, ReportOf({Process(300, kT0, kT0)}, kOtherTenant)).ok());
  EXPECT_EQ(Rows(), 4);
  // Only three rows are listed, because the fourth belongs to kOtherTenant and the list is
  // filtered by tenant.
  EXPECT_EQ(ListedPids(kT0), (std::vector<int32_t>{300, 300, 300}));
}

// The existing row for pid 1 proves that the update in the failing report is undone as well, not
// just the inserts.
TEST_F(StoreTest, AFailingProcessRollsBackTheWholeReport) {
  ASSERT_TRUE(store_->UpsertReport(kCtx, ReportOf({Process(1, kT0, kT0)})).ok());

  // The third process breaks the classification check: neither the new row
  // nor the update of the existing one stays.
  ReportedProcess bad = Process(3, kT0, kT0);
  // This hint breaks the table's CHECK constraint on classification, which makes the third upsert
  // fail.
  bad.classification_hint = "friendly";
  ReportedProcess update = Process(1, kT0, kT0.Add(seconds(10)));
  auto st = store_->UpsertReport(kCtx, ReportOf({update, Process(2, kT0, kT0), bad}));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("endpoint_inventory sqlite: upsert pid=3: CHECK constraint failed", 0), 0u)
      << st.error().message();
  EXPECT_EQ(StoredPids(), std::set<int32_t>{1});
  auto row = db().QueryRow(kCtx, "SELECT last_seen_at FROM agent_processes");
  ASSERT_TRUE(row.ok());
  // last_seen_at still holds the original whole-second value, so the ten-second update of pid 1
  // was rolled back.
  EXPECT_EQ(row->Text(0), "2026-06-02T09:16:21Z");

  // A tenant without a row fails the foreign key on the first process.
  st = store_->UpsertReport(kCtx, ReportOf({Process(5, kT0, kT0), Process(6, kT0, kT0)}, "no-such-tenant"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "endpoint_inventory sqlite: upsert pid=5: FOREIGN KEY constraint failed");
  // The foreign key failure on pid 5 stops the report before pid 6 is tried, so the count is
  // unchanged.
  EXPECT_EQ(Rows(), 1);

  // The connection is usable afterwards: the next report goes through.
  ASSERT_TRUE(store_->UpsertReport(kCtx, ReportOf({Process(2, kT0, kT0)})).ok());
  EXPECT_EQ(Rows(), 2);
}

// Cancellation is noticed when the transaction begins, before any row is written.
TEST_F(StoreTest, CancelledContextFailsAtTheTransaction) {
  base::Context ctx = base::Context::WithCancel(kCtx);
  ctx.Cancel();
  auto st = store_->UpsertReport(ctx, ReportOf({Process(1, kT0, kT0)}));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "endpoint_inventory sqlite: begin tx: context canceled");
}

// ---- ListActiveByTenant

TEST_F(StoreTest, ListOrdersByInstantWhateverTheFractionLength) {
  // As text, ".1Z" sorts after ".123Z" and the whole second after both.
  InsertRaw(1, "2026-06-02T09:16:21.1Z");
  // These texts mix fraction lengths, SQLite's space-separated form and an offset, so text order
  // and time order disagree.
  InsertRaw(2, "2026-06-02T09:16:21.123Z");
  InsertRaw(3, "2026-06-02T09:16:21Z");
  InsertRaw(4, "2026-06-02T09:16:21.9Z");
  InsertRaw(5, "2026-06-02 09:16:22");           // a column default's form
  InsertRaw(6, "2026-06-02T11:16:21.05+02:00");  // an offset: 09:16:21.05Z
  InsertRaw(7, "2026-06-02T09:16:21.5Z", kOtherTenant);
  // By instant: pid 5 at 09:16:22, then 4 at .9, 2 at .123, 1 at .1, 6 at .05 and 3 at .0. Pid 7
  // is left out because it belongs to the other tenant.
  EXPECT_EQ(ListedPids(kT0), (std::vector<int32_t>{5, 4, 2, 1, 6, 3}));

  // `since` is inclusive and compares as an instant, not as text.
  EXPECT_EQ(ListedPids(kT0.Add(milliseconds(100))), (std::vector<int32_t>{5, 4, 2, 1}));
  // A bound of kT0 plus 101 ms drops pid 1 at .1. With 100 ms it was kept because the bound is
  // inclusive.
  EXPECT_EQ(ListedPids(kT0.Add(milliseconds(101))), (std::vector<int32_t>{5, 4, 2}));
  // Only pid 5 at 09:16:22 is at or after the one-second bound. One nanosecond later, nothing is
  // left.
  EXPECT_EQ(ListedPids(kT0.Add(seconds(1))), (std::vector<int32_t>{5}));
  EXPECT_EQ(ListedPids(kT0.Add(seconds(1) + std::chrono::nanoseconds(1))), (std::vector<int32_t>{}));
}

// This row is inserted raw with column defaults for the JSON lists, one time without a zone and
// one that cannot be parsed.
TEST_F(StoreTest, ListReadsSQLiteFormAsUTCAndLeavesUnreadableTimesZero) {
  ASSERT_TRUE(db().Exec(kCtx,
                        "INSERT INTO agent_processes (id, tenant_id, host_id, host_name, host_os, pid, executable, "
                        "cmdline, first_seen_at, last_seen_at) VALUES ('r1', ?, 'h', 'n', 'darwin', 1, 'e', 'c', "
                        "'not a time', '2026-06-02 09:16:21.25')",
                        kTenant)
                  .ok());
  auto list = store_->ListActiveByTenant(kCtx, kTenant, kT0);
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  // The zone-less "09:16:21.25" is read as UTC, which gives kT0 plus 250 ms.
  EXPECT_EQ((*list)[0].last_seen_at, kT0.Add(milliseconds(250)));
  EXPECT_TRUE((*list)[0].first_seen_at.IsZero());
  // Written by column defaults and demo writers: "[]" and "null" read as empty.
  EXPECT_TRUE((*list)[0].detection_signals.empty());
  EXPECT_TRUE((*list)[0].established_endpoints.empty());
}

// One bad row among good ones fails the whole list. No partial result comes back.
TEST_F(StoreTest, ListFailsWholeOnAMalformedJsonColumn) {
  ASSERT_TRUE(store_->UpsertReport(kCtx, ReportOf({Process(1, kT0, kT0), Process(2, kT0, kT0)})).ok());
  const struct {
    const char* column;
    const char* value;
    const char* want;
  } cases[] = {
      {"detection_signals", "[\"a\",", "endpoint_inventory sqlite: unmarshal signals: unexpected end of JSON input"},
      {"detection_signals", "{\"a\":1}",
       "endpoint_inventory sqlite: unmarshal signals: json: cannot unmarshal object into value of type []string"},
      {"detection_signals", "[1]",
       "endpoint_inventory sqlite: unmarshal signals: json: cannot unmarshal number into value of type string"},
      {"established_endpoints", "x",
       "endpoint_inventory sqlite: unmarshal endpoints: invalid character 'x' in JSON input"},
      {"established_endpoints", R"([{"remote_port":"443"}])",
       "endpoint_inventory sqlite: unmarshal endpoints: json: cannot unmarshal string into field remote_port of "
       "type int64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Re-reporting the same key resets pid 2's JSON columns to null and "[]", so each case starts
    // from clean columns.
    ASSERT_TRUE(store_->UpsertReport(kCtx, ReportOf({Process(1, kT0, kT0), Process(2, kT0, kT0)})).ok());
    ASSERT_TRUE(
        db().Exec(kCtx, std::string("UPDATE agent_processes SET ") + c.column + " = ? WHERE pid = 2", c.value).ok());
    auto list = store_->ListActiveByTenant(kCtx, kTenant, kT0);
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error().message(), c.want);
  }

  // Endpoint members match without regard to case, unknown ones are ignored.
  ASSERT_TRUE(db().Exec(kCtx,
                        "UPDATE agent_processes SET detection_signals = '[\"a\",null]', established_endpoints = "
                        "'[{\"Remote_Host\":\"h\",\"remote_port\":22,\"extra\":true},null]'")
                  .ok());
  auto list = store_->ListActiveByTenant(kCtx, kTenant, kT0);
  ASSERT_TRUE(list.ok()) << list.error().message();
  // A null element in the signal list reads as an empty string.
  EXPECT_EQ((*list)[0].detection_signals, (std::vector<std::string>{"a", ""}));
  // Per this test, "Remote_Host" fills remote_host, the extra member is skipped and the null
  // element becomes a default Endpoint.
  EXPECT_EQ((*list)[0].established_endpoints, (std::vector<Endpoint>{{"h", 22, ""}, {}}));

  // 4294967296 does not fit in int32, so ReadPid fails the scan.
  ASSERT_TRUE(db().Exec(kCtx, "UPDATE agent_processes SET pid = 4294967296 WHERE pid = 2").ok());
  list = store_->ListActiveByTenant(kCtx, kTenant, kT0);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message(), "endpoint_inventory sqlite: scan: pid 4294967296 out of range for int32");
}

TEST_F(StoreTest, ListReturnsAtMostAThousandNewestRows) {
  // This inserts 1005 rows with last-seen fractions .0001 to .1005. A larger pid is therefore a
  // later time.
  ASSERT_TRUE(db().Exec(kCtx,
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1005) "
                        "INSERT INTO agent_processes (id, tenant_id, host_id, host_name, host_os, pid, executable, "
                        "cmdline, first_seen_at, last_seen_at) "
                        "SELECT 'id-' || i, ?, 'h', 'n', 'linux', i, 'e', 'c', '2026-06-02T09:16:21Z', "
                        "'2026-06-02T09:16:21.' || printf('%04d', i) || 'Z' FROM n",
                        kTenant)
                  .ok());
  auto list = store_->ListActiveByTenant(kCtx, kTenant, kT0);
  ASSERT_TRUE(list.ok());
  // The newest 1000 are pids 1005 down to 6. Pids 1 to 5 are beyond the limit.
  ASSERT_EQ(list->size(), 1000u);
  EXPECT_EQ(list->front().pid, 1005);
  EXPECT_EQ(list->back().pid, 6);
}

// ---- CountActive and AgeOut

TEST_F(StoreTest, CountCountsEveryRowOfTheTenantWhateverItsAge) {
  // Counting works on an empty table and gives zero.
  auto n = store_->CountActive(kCtx, kTenant);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
  InsertRaw(1, "2001-01-01T00:00:00Z");
  InsertRaw(2, "2026-06-02T09:16:21Z");
  InsertRaw(3, "2026-06-02T09:16:21Z", kOtherTenant);
  n = store_->CountActive(kCtx, kTenant);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2);
  // The count included the 2001 row, but a five-minute list window keeps only pid 2.
  EXPECT_EQ(ListedPids(kT0.Add(-std::chrono::minutes(5))), (std::vector<int32_t>{2}));
}

// Zero and negative thresholds both fail before any deletion happens.
TEST_F(StoreTest, AgeOutRefusesANonPositiveThreshold) {
  for (base::Duration d : {base::Duration(0), base::Duration(-seconds(1))}) {
    auto n = store_->AgeOut(kCtx, d);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().message(), "endpoint_inventory sqlite: age-out threshold must be > 0");
  }
}

TEST_F(StoreTest, AgeOutDeletesByInstantAtTheBoundary) {
  // Now 09:17:21.5; with a 60 s threshold the cut-off is 09:16:21.5.
  clock_.Set(kT0.Add(seconds(60) + milliseconds(500)));
  InsertRaw(1, "2026-06-02T09:16:21.5Z");                // exactly at the cut-off: kept
  InsertRaw(2, "2026-06-02T09:16:21.499999999Z");        // a nanosecond before: deleted
  InsertRaw(3, "2026-06-02T09:16:21Z");                  // earlier, but sorts after ".5Z" as text: deleted
  InsertRaw(4, "2026-06-02T09:16:21.50001Z");            // later, longer fraction: kept
  InsertRaw(5, "2026-06-02T09:17:21.5Z", kOtherTenant);  // just reported, another tenant: kept
  InsertRaw(6, "2026-06-02 09:17:00");  // fresh, in SQLite's form (sorts before RFC 3339 as text): kept
  InsertRaw(7, "2026-06-02 09:16:21");  // stale in SQLite's form: deleted
  auto n = store_->AgeOut(kCtx, seconds(60));
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(StoredPids(), (std::set<int32_t>{1, 4, 5, 6}));

  // A whole-second cut-off against a row with a fraction of the same second.
  clock_.Set(kT0.Add(seconds(61)));          // cut-off 09:16:22
  InsertRaw(8, "2026-06-02T09:16:22.001Z");  // sorts before "…:22Z" as text, yet a moment after: kept
  n = store_->AgeOut(kCtx, seconds(60));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2);  // 1 and 4
  EXPECT_EQ(StoredPids(), (std::set<int32_t>{5, 6, 8}));
}

// This checks the whole path: the time written by UpsertReport is compared against the cut-off
// AgeOut derives from the clock.
TEST_F(StoreTest, ReportedThenAgedOutWithTheClock) {
  ASSERT_TRUE(store_->UpsertReport(kCtx, ReportOf({Process(1, kT0, kT0.Add(milliseconds(100)))})).ok());
  // Now is 60.1 s after kT0, so the cut-off equals the stored last-seen time exactly.
  clock_.Set(kT0.Add(seconds(60) + milliseconds(100)));
  auto n = store_->AgeOut(kCtx, seconds(60));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);  // last seen exactly a threshold ago
  // One nanosecond more moves the cut-off past the last-seen time, so the row is deleted.
  clock_.Advance(std::chrono::nanoseconds(1));
  n = store_->AgeOut(kCtx, seconds(60));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Rows(), 0);
}

}  // namespace
}  // namespace orvel::endpointinventory
