// Test helpers: a migrated database in a temporary folder with two tenants
// and an agent, a manual clock, and collaborators that fail on purpose.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "internal/approvals/bus.h"
#include "internal/approvals/store.h"
#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/storage/sqlite/db.h"
#include "internal/storage/sqlite/test_util.h"

namespace orvel::approvals::testing {

// The context of the calls that nothing cancels.
inline const base::Context kCtx;

inline constexpr char kTenantA[] = "00000000-0000-0000-0000-000000000001";
inline constexpr char kTenantB[] = "11111111-1111-1111-1111-111111111111";
inline constexpr char kAgent[] = "00000000-0000-0000-0000-000000000002";

// A migrated database holding the two tenants and the agent.
class TestDB {
 public:
  TestDB() : db_(sqlite::testing::OpenMigratedDB(dir_)) {
    const base::Context ctx;
    for (const char* t : {kTenantA, kTenantB}) {
      auto r = db_->Pool().Exec(ctx, "INSERT INTO tenants (id, name, slug) VALUES (?, ?, ?)", t, t, t);
      EXPECT_TRUE(r.ok()) << r.error().message();
    }
    auto r = db_->Pool().Exec(ctx, "INSERT INTO agents (id, tenant_id, name, kind) VALUES (?, ?, 'a', 'cli')", kAgent,
                              kTenantA);
    EXPECT_TRUE(r.ok()) << r.error().message();
  }

  sqlite::Handle& handle() { return db_->Pool(); }

  // A text column of one approvals row ("<null>" for NULL).
  std::string Column(const std::string& id, const std::string& column) {
    auto row = handle().QueryRow(base::Context(), "SELECT " + column + " FROM approvals WHERE id = ?", id);
    EXPECT_TRUE(row.ok()) << row.error().message();
    if (!row.ok()) return "";
    return row->IsNull(0) ? "<null>" : row->Text(0);
  }

 private:
  sqlite::testing::TempDir dir_;
  std::unique_ptr<sqlite::DB> db_;
};

// A store whose every operation fails.
class FailingStore final : public Store {
 public:
  static const base::Error& Failure() {
    static const base::Error err = base::Error::New("disk I/O error");
    return err;
  }
  base::Result<std::optional<Request>> GetRequest(const base::Context&, std::string_view) override { return Failure(); }
  base::Result<std::vector<Request>> ListPending(const base::Context&, std::string_view, int, int) override {
    return Failure();
  }
  base::Status SaveRequest(const base::Context&, const Request&) override { return Failure(); }
  base::Status UpdateDecision(const base::Context&, Decision&) override { return Failure(); }
};

// An in-process bus whose publications are lost on the way.
class LossyBus final : public Bus {
 public:
  explicit LossyBus(const base::Clock* clock) : inner_(clock) {}
  base::Result<std::optional<std::string>> GetJSON(const base::Context& ctx, std::string_view key) override {
    return inner_.GetJSON(ctx, key);
  }
  base::Status Publish(const base::Context&, std::string_view, std::string_view) override {
    ++lost;
    return {};
  }
  base::Status SetJSON(const base::Context& ctx, std::string_view key, std::string_view value,
                       base::Duration ttl) override {
    return inner_.SetJSON(ctx, key, value, ttl);
  }
  std::unique_ptr<BusSubscription> Subscribe(const base::Context& ctx, std::string_view channel) override {
    return inner_.Subscribe(ctx, channel);
  }
  std::unique_ptr<BusSubscription> SubscribeFunc(const base::Context& ctx, std::string_view channel,
                                                 BusHandler handler) override {
    return inner_.SubscribeFunc(ctx, channel, std::move(handler));
  }

  std::atomic<int> lost{0};

 private:
  InProcBus inner_;
};

// A store that counts the reads it has answered, so a test knows a waiter
// has looked its request up.
class CountingStore final : public Store {
 public:
  explicit CountingStore(std::shared_ptr<Store> inner) : inner_(std::move(inner)) {}
  base::Result<std::optional<Request>> GetRequest(const base::Context& ctx, std::string_view id) override {
    auto got = inner_->GetRequest(ctx, id);
    ++reads;
    return got;
  }
  base::Result<std::vector<Request>> ListPending(const base::Context& ctx, std::string_view tenant_id, int limit,
                                                 int offset) override {
    return inner_->ListPending(ctx, tenant_id, limit, offset);
  }
  base::Status SaveRequest(const base::Context& ctx, const Request& request) override {
    return inner_->SaveRequest(ctx, request);
  }
  base::Status UpdateDecision(const base::Context& ctx, Decision& decision) override {
    return inner_->UpdateDecision(ctx, decision);
  }
  // Waits (yielding) until `n` reads have been answered.
  void AwaitReads(int n) const {
    while (reads.load() < n) std::this_thread::yield();
  }

  std::atomic<int> reads{0};

 private:
  std::shared_ptr<Store> inner_;
};

}  // namespace orvel::approvals::testing
