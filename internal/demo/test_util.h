// Test helpers: a migrated database with the default tenant, pauses that
// take no real time, and waits for a run's state.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/demo/runner.h"
#include "internal/demo/script.h"
#include "internal/storage/sqlite/db.h"
#include "internal/storage/sqlite/test_util.h"

namespace orvel::demo::testing {

// The context of the calls that nothing cancels.
inline const base::Context kCtx;
// The moment the tests' scenarios start.
inline const base::Time kStart = base::Time::FromCivil(2026, 3, 4, 5, 6, 7);

inline constexpr std::string_view kDefaultTenantID = "00000000-0000-0000-0000-000000000001";

// A migrated database in a temporary folder, holding the default tenant.
class TestDB {
 public:
  TestDB() {
    db_ = sqlite::testing::OpenMigratedDB(dir_);
    if (!db_) return;
    Exec("INSERT INTO tenants (id, name, slug) VALUES (?, 'default', 'default')", kDefaultTenantID);
  }

  sqlite::Handle& h() { return db_->Pool(); }
  sqlite::DB& db() { return *db_; }

  template <typename... Args>
  void Exec(std::string_view sql, const Args&... args) {
    auto r = h().Exec(base::Context(), sql, args...);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
  }

  // The first column of the first row as an integer (-1 on error).
  template <typename... Args>
  int64_t Int(std::string_view sql, const Args&... args) {
    auto row = h().QueryRow(base::Context(), sql, args...);
    EXPECT_TRUE(row.ok()) << sql << ": " << row.error().message();
    return row.ok() ? row->Int64(0) : -1;
  }

  // Rows of `table` whose tenant_id is `tenant`.
  int64_t Count(std::string_view table, std::string_view tenant) {
    return Int("SELECT COUNT(*) FROM " + std::string(table) + " WHERE tenant_id = ?", tenant);
  }

 private:
  sqlite::testing::TempDir dir_;
  std::unique_ptr<sqlite::DB> db_;
};

// The tables a script writes to, besides tenants.
inline const std::vector<std::string_view>& DemoTables() {
  static const std::vector<std::string_view> tables = {"audit_events",    "approvals", "detections",  "calls",
                                                       "agent_processes", "sessions",  "mcp_servers", "agents"};
  return tables;
}

// Pauses that take no real time: each is recorded and moves the clock on by
// its length. One pause (by its index among all pauses) can be held: either
// until the run's context ends (then it returns the context's error, after
// `linger`) or until Open() (then it goes on as usual).
class FakeSleeper final : public Sleeper {
 public:
  enum class Hold { kUntilDone, kUntilOpened };

  explicit FakeSleeper(base::ManualClock* clock) : clock_(clock) {}

  base::Status Sleep(const base::Context& ctx, base::Duration pause) override {
    std::unique_lock lock(mu_);
    const size_t index = pauses_.size();
    pauses_.push_back(pause);
    if (ctx.Deadline() && !first_deadline_left_) {
      first_deadline_left_ = *ctx.Deadline() - std::chrono::steady_clock::now();
    }
    if (fail_with_) return *fail_with_;
    if (hold_at_ == index) {
      ++held_;
      cv_.notify_all();
      if (hold_ == Hold::kUntilDone) {
        lock.unlock();
        ctx.Wait();
        std::this_thread::sleep_for(linger_);
        lock.lock();
        ++released_;
        cv_.notify_all();
        return ctx.Err();
      }
      cv_.wait(lock, [&] { return opened_; });
      ++released_;
      cv_.notify_all();
    }
    lock.unlock();
    if (ctx.Done()) return ctx.Err();
    clock_->Advance(pause);
    return base::OkStatus();
  }

  void HoldAt(size_t index, Hold hold = Hold::kUntilDone, base::Duration linger = base::Duration(0)) {
    std::lock_guard lock(mu_);
    hold_at_ = index;
    hold_ = hold;
    linger_ = linger;
  }
  void Open() {
    std::lock_guard lock(mu_);
    opened_ = true;
    cv_.notify_all();
  }
  // Every pause fails with `err` from now on.
  void FailWith(base::Error err) {
    std::lock_guard lock(mu_);
    fail_with_ = std::move(err);
  }
  // Waits (up to 10 s) until the held pause has been reached.
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return held_ > 0; });
  }
  int released() const {
    std::lock_guard lock(mu_);
    return released_;
  }
  size_t count() const {
    std::lock_guard lock(mu_);
    return pauses_.size();
  }
  std::vector<base::Duration> pauses() const {
    std::lock_guard lock(mu_);
    return pauses_;
  }
  // How far the first pause's run context was from its deadline.
  std::optional<base::Duration> first_deadline_left() const {
    std::lock_guard lock(mu_);
    return first_deadline_left_;
  }

 private:
  base::ManualClock* clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::Duration> pauses_;
  std::optional<size_t> hold_at_;
  Hold hold_ = Hold::kUntilDone;
  base::Duration linger_{0};
  bool opened_ = false;
  int held_ = 0;
  int released_ = 0;
  std::optional<base::Error> fail_with_;
  std::optional<base::Duration> first_deadline_left_;
};

// The scenario's state as Status reports it.
inline std::string StateOf(const Runner& runner, std::string_view id) {
  for (const ScenarioStatus& s : runner.Status()) {
    if (s.id == id) return s.state;
  }
  return "";
}

// Waits (up to 10 s) until the scenario reads `state`.
inline bool WaitForState(const Runner& runner, std::string_view id, std::string_view state) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (StateOf(runner, id) != state) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace orvel::demo::testing
