/*
 * Counts requests per tenant in UTC day and month buckets, and decides them against the limits of
 * the tenant's plan. Manager resolves a plan to its limits, asks a Store to count the request, and
 * compares both counts. InMemoryStore keeps one bucket per tenant under a mutex; a bucket restarts
 * when its recorded day or month differs from the current one. The middleware extracts the tenant,
 * calls Check, sets the limit headers and then passes the request on, refuses it with 429, or
 * answers 503 when the store fails.
 */
#include "internal/quota/quota.h"

#include <chrono>

namespace orvel::quota {
namespace {

constexpr base::Duration kDay = std::chrono::hours(24);

struct Period {
  std::string day;
  std::string month;
  base::Time day_reset;
  base::Time month_reset;
};

// Derives the period keys from the RFC 3339 text: for 2026-03-09T18:00Z, day is "2026-03-09" and
// month is "2026-03". A December date rolls the month reset over to 1 January of the next year.
Period PeriodOf(base::Time now) {
  const std::string text = now.FormatRFC3339();  // "2026-03-09T..."
  Period p;
  p.day = text.substr(0, 10);
  p.month = text.substr(0, 7);
  // Truncating to a whole day and adding one gives the next midnight; from 18:00 on the 9th that
  // is 00:00 on the 10th, six hours ahead.
  p.day_reset = now.Truncate(kDay).Add(kDay);
  const int year = std::stoi(text.substr(0, 4));
  const int month = std::stoi(text.substr(5, 2));
  p.month_reset = month == 12 ? base::Time::FromCivil(year + 1, 1, 1) : base::Time::FromCivil(year, month + 1, 1);
  return p;
}

// duration_cast truncates toward zero, so 0.4 s gives 0; a reset that is already past gives a
// negative value. Both are raised to 1, so a client is always told to wait at least a second.
int64_t WholeSecondsUntil(base::Time t, base::Time now) {
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(t.Sub(now)).count();
  return s < 1 ? 1 : s;
}

}  // namespace

// A function-local static is built once, on first use. Enterprise's zeros mean unlimited for both
// periods.
const std::map<std::string, Limit, std::less<>>& BuiltinPlans() {
  static const std::map<std::string, Limit, std::less<>> kPlans{
      {"free", {10000, 100000}},
      {"pro", {250000, 5000000}},
      {"enterprise", {0, 0}},
  };
  return kPlans;
}

// ---- InMemoryStore ----

base::Result<Usage> InMemoryStore::Get(const base::Context&, std::string_view tenant, base::Time now) {
  // The reset times come from now, not from the bucket, and the period is computed before the lock
  // to keep the locked section short.
  const Period p = PeriodOf(now);
  Usage u{0, 0, p.day_reset, p.month_reset};
  std::lock_guard lock(mu_);
  if (auto it = tenants_.find(tenant); it != tenants_.end()) {
    // A bucket from an earlier day or month reads as zero; it is not reset here, because only
    // Increment writes.
    if (it->second.day == p.day) u.daily = it->second.daily;
    if (it->second.month == p.month) u.monthly = it->second.monthly;
  }
  return u;
}

base::Result<Usage> InMemoryStore::Increment(const base::Context&, std::string_view tenant, base::Time now) {
  const Period p = PeriodOf(now);
  std::lock_guard lock(mu_);
  // The sweep runs only in the first Increment of a new month; Get never sweeps, so stale buckets
  // can stay until the next count.
  if (swept_month_ != p.month) {
    // A new month: buckets of ended months would restart on their next use.
    std::erase_if(tenants_, [&](const auto& entry) { return entry.second.month != p.month; });
    swept_month_ = p.month;
  }
  auto it = tenants_.find(tenant);
  // A new bucket has an empty day and month, so both checks below set its keys and resets before
  // the first count.
  if (it == tenants_.end()) it = tenants_.emplace(std::string(tenant), Bucket{}).first;
  Bucket& b = it->second;
  if (b.day != p.day) {
    b.day = p.day;
    b.daily = 0;
    b.day_reset = p.day_reset;
  }
  if (b.month != p.month) {
    b.month = p.month;
    b.monthly = 0;
    b.month_reset = p.month_reset;
  }
  // The count rises even when the request will be refused, so a tenant that keeps sending past its
  // limit keeps raising its counts.
  ++b.daily;
  ++b.monthly;
  return Usage{b.daily, b.monthly, b.day_reset, b.month_reset};
}

size_t InMemoryStore::buckets() const {
  std::lock_guard lock(mu_);
  return tenants_.size();
}

std::shared_ptr<InMemoryStore> NewInMemoryStore() { return std::make_shared<InMemoryStore>(); }

// ---- Manager ----

Manager::Manager(std::shared_ptr<Store> store, std::map<std::string, Limit, std::less<>> overrides,
                 std::string default_plan, const base::Clock* clock)
    : store_(std::move(store)),
      plans_(BuiltinPlans()),
      default_plan_(std::move(default_plan)),
      clock_(clock != nullptr ? clock : &base::RealClock()) {
  // An override replaces a built-in plan of the same name whole, and may add new plan names.
  for (auto& [name, limit] : overrides) plans_.insert_or_assign(name, limit);
}

// Falls back in steps: an empty plan becomes the default, an unknown plan takes the default's
// limits, and a missing default gives a zero Limit, which means unlimited.
Limit Manager::LimitOf(std::string_view plan) const {
  if (plan.empty()) plan = default_plan_;
  if (auto it = plans_.find(plan); it != plans_.end()) return it->second;
  if (auto it = plans_.find(default_plan_); it != plans_.end()) return it->second;
  return {};
}

CheckResult Manager::Check(const base::Context& ctx, std::string_view tenant, std::string_view plan) {
  if (tenant.empty()) return {true, {}, {}, {}};
  const Limit limit = LimitOf(plan);
  // Counting comes before the decision, so the count returned already includes this request.
  auto usage = store_->Increment(ctx, tenant, clock_->Now());
  if (!usage.ok()) return {false, {}, limit, usage.error()};
  // The comparison uses <=, so with a daily limit of 10000 the 10000th request is allowed and the
  // 10001st is refused.
  const bool daily_ok = limit.daily <= 0 || usage->daily <= limit.daily;
  const bool monthly_ok = limit.monthly <= 0 || usage->monthly <= limit.monthly;
  return {daily_ok && monthly_ok, *usage, limit, {}};
}

base::Result<std::pair<Usage, Limit>> Manager::Get(const base::Context& ctx, std::string_view tenant,
                                                   std::string_view plan) {
  const Limit limit = LimitOf(plan);
  auto usage = store_->Get(ctx, tenant, clock_->Now());
  // Unlike Check, Get gives an empty tenant no special treatment and passes it to the store.
  if (!usage.ok()) return usage.error();
  return std::pair<Usage, Limit>{*usage, limit};
}

std::shared_ptr<Manager> NewManager(std::shared_ptr<Store> store, std::map<std::string, Limit, std::less<>> overrides,
                                    std::string default_plan, const base::Clock* clock) {
  return std::make_shared<Manager>(std::move(store), std::move(overrides), std::move(default_plan), clock);
}

// ---- Middleware ----

httpserver::Middleware Middleware(TenantExtractor extract, std::shared_ptr<Manager> manager, base::Logger logger) {
  return [extract = std::move(extract), manager = std::move(manager),
          logger = std::move(logger)](httpserver::Handler next) -> httpserver::Handler {
    return [extract, manager, logger, next = std::move(next)](httpserver::Request& req, httpserver::Response& res) {
      const auto [tenant, plan] = extract(req);
      // A request with no tenant gets no quota headers and is never counted.
      if (tenant.empty()) return next(req, res);
      const CheckResult r = manager->Check(base::Context(), tenant, plan);
      // A period with no limit gets no headers. Remaining is clamped at zero: a limit of 10000
      // with 10001 used reports 0, not -1.
      auto headers = [&](std::string_view period, int64_t limit, int64_t used, base::Time reset) {
        if (limit <= 0) return;
        const std::string prefix = "X-Quota-" + std::string(period) + "-";
        res.headers.Set(prefix + "Limit", std::to_string(limit));
        res.headers.Set(prefix + "Remaining", std::to_string(used > limit ? 0 : limit - used));
        if (!reset.IsZero()) res.headers.Set(prefix + "Reset", std::to_string(reset.UnixSeconds()));
      };
      // The headers are set before the error and limit checks, so 503 and 429 responses carry them
      // as well.
      headers("Daily", r.limit.daily, r.usage.daily, r.usage.reset_daily);
      headers("Monthly", r.limit.monthly, r.usage.monthly, r.usage.reset_monthly);
      if (!r.error.ok()) {
        logger.Warn("quota: store failure, denying request", {{"tenant", tenant}, {"error", r.error}});
        return httpserver::WriteTextError(res, 503, "{\"error\":\"quota unavailable\"}");
      }
      if (!r.allowed) {
        const bool day_over = r.limit.daily > 0 && r.usage.daily > r.limit.daily;
        const bool month_over = r.limit.monthly > 0 && r.usage.monthly > r.limit.monthly;
        base::Time reset;
        // When both periods are exceeded, the client waits for the earlier reset. On the 10th at
        // noon, midnight comes before 1 April, giving 12 hours.
        if (day_over && month_over) {
          reset = std::min(r.usage.reset_daily, r.usage.reset_monthly);
        } else if (day_over) {
          reset = r.usage.reset_daily;
        } else if (month_over) {
          reset = r.usage.reset_monthly;
        }
        // Uses the manager's clock, the same clock that dated the reset, so a manual clock in
        // tests gives exact values.
        res.headers.Set("Retry-After", std::to_string(WholeSecondsUntil(reset, manager->clock().Now())));
        return httpserver::WriteTextError(res, 429, "{\"error\":\"quota exceeded\"}");
      }
      next(req, res);
    };
  };
}

}  // namespace orvel::quota
