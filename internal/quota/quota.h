// Requests per tenant per UTC day and month, against the limits of the
// tenant's plan.
//
//   auto mgr = quota::NewManager(quota::NewInMemoryStore(), {}, "free");
//   router.Use(quota::Middleware(tenant_and_plan, mgr, logger));
//
// Counting comes before the decision, so refused requests count too. A
// tenant's counts restart lazily with its first request of a new UTC day or
// month; the store drops the buckets of ended months when a month begins.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/httpserver/response.h"

namespace orvel::quota {

// 0 or less: unlimited for that period.
struct Limit {
  int64_t daily = 0;
  int64_t monthly = 0;
};

struct Usage {
  int64_t daily = 0;
  int64_t monthly = 0;
  base::Time reset_daily;    // the next UTC midnight
  base::Time reset_monthly;  // 00:00 UTC on the first of the next month
};

// "free" 10000 a day and 100000 a month, "pro" 250000 and 5000000,
// "enterprise" unlimited.
const std::map<std::string, Limit, std::less<>>& BuiltinPlans();

class Store {
 public:
  virtual ~Store() = default;
  // The tenant's counts at `now`, without counting.
  virtual base::Result<Usage> Get(const base::Context& ctx, std::string_view tenant, base::Time now) = 0;
  // Counts one request and gives the counts after it.
  virtual base::Result<Usage> Increment(const base::Context& ctx, std::string_view tenant, base::Time now) = 0;
};

class InMemoryStore final : public Store {
 public:
  base::Result<Usage> Get(const base::Context& ctx, std::string_view tenant, base::Time now) override;
  base::Result<Usage> Increment(const base::Context& ctx, std::string_view tenant, base::Time now) override;
  // Buckets held now (for tests and figures).
  size_t buckets() const;

 private:
  struct Bucket {
    std::string day;    // "2026-03-09"
    std::string month;  // "2026-03"
    int64_t daily = 0;
    int64_t monthly = 0;
    base::Time day_reset;
    base::Time month_reset;
  };
  mutable std::mutex mu_;
  std::map<std::string, Bucket, std::less<>> tenants_;  // guarded by mu_
  std::string swept_month_;                             // guarded by mu_
};

std::shared_ptr<InMemoryStore> NewInMemoryStore();

struct CheckResult {
  bool allowed = false;
  Usage usage;
  Limit limit;
  base::Error error;  // a failing store: not allowed
};

class Manager {
 public:
  // The built-in plans overlaid by `overrides`; a plan the table does not
  // hold (and the empty plan) takes `default_plan`'s limits.
  Manager(std::shared_ptr<Store> store, std::map<std::string, Limit, std::less<>> overrides, std::string default_plan,
          const base::Clock* clock = nullptr);

  // Counts one request of `tenant` and decides. An empty tenant is allowed
  // at once with zero usage and limits, and nothing is counted.
  CheckResult Check(const base::Context& ctx, std::string_view tenant, std::string_view plan);
  // The tenant's usage and limits, without counting.
  base::Result<std::pair<Usage, Limit>> Get(const base::Context& ctx, std::string_view tenant, std::string_view plan);

  const base::Clock& clock() const { return *clock_; }

 private:
  Limit LimitOf(std::string_view plan) const;

  const std::shared_ptr<Store> store_;
  std::map<std::string, Limit, std::less<>> plans_;
  const std::string default_plan_;
  const base::Clock* const clock_;
};

std::shared_ptr<Manager> NewManager(std::shared_ptr<Store> store, std::map<std::string, Limit, std::less<>> overrides,
                                    std::string default_plan, const base::Clock* clock = nullptr);

// A request's tenant and plan; an empty tenant is not counted.
using TenantExtractor = std::function<std::pair<std::string, std::string>(const httpserver::Request&)>;

// Counts each request of a tenant; sets "X-Quota-Daily-Limit",
// "X-Quota-Daily-Remaining", "X-Quota-Daily-Reset" and the three monthly
// headers for each limited period; refuses past a limit with 429,
// "Retry-After" and {"error":"quota exceeded"}, and answers 503
// {"error":"quota unavailable"} when the store fails (plain-text form).
httpserver::Middleware Middleware(TenantExtractor extract, std::shared_ptr<Manager> manager, base::Logger logger = {});

}  // namespace orvel::quota
