// Reports from many hosts at once, beside listing, counting and age-out:
// each report is its own write transaction, and writers wait for each other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/endpointinventory/sqlite_store.h"
#include "internal/storage/sqlite/test_util.h"

namespace orvel::endpointinventory {
namespace {

// One default context is shared by every thread; nothing in this test cancels it or sets a
// deadline.
const base::Context kCtx;
constexpr const char* kTenant = "00000000-0000-0000-0000-000000000001";

// Eight writer threads each send ten reports of the same five pids with the same first_seen, so
// each report updates its host's five incarnations rather than adding rows. One more thread lists,
// counts and ages out while the writers run.
TEST(StoreConcurrencyTest, ConcurrentReportsAllLandBesideReadersAndAgeOut) {
  sqlite::testing::TempDir dir;
  auto db = sqlite::testing::OpenMigratedDB(dir);
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(
      db->Pool().Exec(kCtx, "INSERT INTO tenants (id, name, slug) VALUES (?, 'Default', 'default')", kTenant).ok());
  const base::Time t0 = base::Time::FromCivil(2026, 6, 2, 9, 16, 21);
  // The clock stays at t0 and every last_seen is t0 plus at most 9 ms, so the 60-second age-out
  // that races the writers has nothing old enough to delete; the final count of 40 checks this.
  base::ManualClock clock(t0);
  auto store = NewSQLiteStore(db->Pool(), clock);

  constexpr int kHosts = 8;
  constexpr int kRounds = 10;
  constexpr int kProcesses = 5;
  std::atomic<int> failures{0};
  std::vector<std::jthread> threads;
  for (int h = 0; h < kHosts; ++h) {
    threads.emplace_back([&, h] {
      for (int round = 0; round < kRounds; ++round) {
        Report r{kTenant, "host-" + std::to_string(h), "n", "linux", {}};
        for (int p = 1; p <= kProcesses; ++p) {
          ReportedProcess proc;
          proc.pid = p;
          proc.executable = "/usr/bin/tool";
          proc.cmdline = "round " + std::to_string(round);
          proc.first_seen = t0;
          // last_seen grows by 1 ms per round, so the last report differs from the earlier ones in
          // both cmdline and time.
          proc.last_seen = t0.Add(std::chrono::milliseconds(round));
          r.processes.push_back(proc);
        }
        if (!store->UpsertReport(kCtx, r).ok()) failures++;
      }
    });
  }
  // Readers and the age-out worker run beside the writers.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (!store->ListActiveByTenant(kCtx, kTenant, t0).ok()) failures++;
      if (!store->CountActive(kCtx, kTenant).ok()) failures++;
      if (!store->AgeOut(kCtx, std::chrono::seconds(60)).ok()) failures++;
    }
  });
  // Destroying the jthreads joins them, so every writer and the reader have finished before the
  // checks below.
  threads.clear();

  EXPECT_EQ(failures.load(), 0);
  auto n = store->CountActive(kCtx, kTenant);
  ASSERT_TRUE(n.ok());
  // 8 hosts × 5 pids = 40 rows. Ten reports per host leave no duplicates because each one carries
  // the same (host, pid, first_seen) key.
  EXPECT_EQ(*n, kHosts * kProcesses);
  // Every last_seen is at or after t0, so this `since` includes every row.
  auto list = store->ListActiveByTenant(kCtx, kTenant, t0);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), static_cast<size_t>(kHosts * kProcesses));
  // Each host's reports come from one thread in order, so its last write is round 9 (kRounds - 1),
  // and every row must show it.
  for (const AgentProcess& p : *list) EXPECT_EQ(p.cmdline, "round " + std::to_string(kRounds - 1));
}

}  // namespace
}  // namespace orvel::endpointinventory
