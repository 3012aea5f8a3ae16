// The workflow's fast path: a key/value cache with optional expiry and a
// publish/subscribe service of byte messages (Bus), and the hook that tells
// someone outside that a new request exists (Notifier).
//
// InProcBus keeps both in the memory of the one process; nothing of it
// survives a restart (the store is the durable record).
//
//   auto bus = approvals::NewInProcBus(&clock);
//   auto sub = bus->Subscribe(ctx, approvals::ApprovalDecisionChannel(id));
//   bus->Publish(ctx, approvals::ApprovalDecisionChannel(id), json);
//   if (auto msg = sub->Channel().Pop(ctx)) Use(**msg);
//   // sub closes when destroyed (or by Close()).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/approvals/approvals.h"
#include "internal/base/context.h"
#include "internal/base/queue.h"
#include "internal/base/result.h"
#include "internal/base/time.h"

namespace orvel::approvals {

// A published message. Every subscriber of a publication shares the same
// bytes, read-only.
using BusMessage = std::shared_ptr<const std::string>;
// Takes a subscription's messages in place of its queue (SubscribeFunc).
using BusHandler = std::function<void(const BusMessage&)>;

class BusSubscription {
 public:
  virtual ~BusSubscription() = default;
  // The subscription's message queue, the same on every call. Read it with
  // Pop(ctx) or TryPop(); once the subscription is closed, a reader drains
  // what was queued and then sees the end (Pop returns none).
  virtual base::BoundedQueue<BusMessage>& Channel() = 0;
  // Stops delivery and ends the queue; later calls do nothing.
  virtual base::Status Close() = 0;
};

class Bus {
 public:
  virtual ~Bus() = default;
  // The bytes stored under `key`; none when missing or expired.
  virtual base::Result<std::optional<std::string>> GetJSON(const base::Context& ctx, std::string_view key) = 0;
  // Sends `payload` to the channel's current subscribers.
  virtual base::Status Publish(const base::Context& ctx, std::string_view channel, std::string_view payload) = 0;
  // Stores `value` under `key`, replacing any earlier entry; a positive `ttl`
  // makes it expire that long from now, zero or less never.
  virtual base::Status SetJSON(const base::Context& ctx, std::string_view key, std::string_view value,
                               base::Duration ttl) = 0;
  // A new subscription that receives every message published on `channel`
  // from now until it is closed (closed at the latest when destroyed).
  virtual std::unique_ptr<BusSubscription> Subscribe(const base::Context& ctx, std::string_view channel) = 0;
  // The same with every message handed to `handler` on the publishing
  // thread instead of a queue (Channel() stays empty and closed), so that a
  // waiter holds no thread. The handler must be short, must not use the bus
  // and must not close its own subscription; once Close has returned it is
  // not running and will not run again.
  virtual std::unique_ptr<BusSubscription> SubscribeFunc(const base::Context& ctx, std::string_view channel,
                                                         BusHandler handler) = 0;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual base::Status Notify(const base::Context& ctx, const Request& request) = 0;
};

// Does nothing.
class NoOpNotifier final : public Notifier {
 public:
  base::Status Notify(const base::Context& ctx, const Request& request) override;
};

// The in-memory bus. No operation fails or waits: a subscriber whose queue
// already holds 16 unread messages loses newer ones, silently. An expired
// cache entry goes when a read finds it, or at the latest with the first
// store a sweep interval after the last sweep, which drops every expired
// entry: the cache holds no more than what was stored within the longest
// time-to-live and one interval.
class InProcBus final : public Bus {
 public:
  // Room for unread messages per subscription.
  static constexpr size_t kQueueCapacity = 16;
  // How often a store sweeps the expired cache entries out.
  static constexpr base::Duration kSweepInterval = std::chrono::minutes(1);

  // `clock` reads the time for expiries; null means the real clock.
  explicit InProcBus(const base::Clock* clock = nullptr);
  ~InProcBus() override;
  InProcBus(const InProcBus&) = delete;
  InProcBus& operator=(const InProcBus&) = delete;

  base::Result<std::optional<std::string>> GetJSON(const base::Context& ctx, std::string_view key) override;
  base::Status Publish(const base::Context& ctx, std::string_view channel, std::string_view payload) override;
  base::Status SetJSON(const base::Context& ctx, std::string_view key, std::string_view value,
                       base::Duration ttl) override;
  std::unique_ptr<BusSubscription> Subscribe(const base::Context& ctx, std::string_view channel) override;
  // Handlers run under the subscriptions' read lock, which Close takes for
  // writing.
  std::unique_ptr<BusSubscription> SubscribeFunc(const base::Context& ctx, std::string_view channel,
                                                 BusHandler handler) override;

  // The cache entries held, expired ones not yet dropped included.
  size_t CacheSize();

 private:
  struct CacheEntry {
    std::string value;
    base::Time expires_at;  // the zero time: never
  };
  class Sub;
  // The subscriptions, shared with each of them so that a subscription may
  // outlive the bus.
  struct Subs {
    std::shared_mutex mu;  // guards `channels`, delivery and the closing of queues
    std::map<std::string, std::set<Sub*>, std::less<>> channels;
  };

  const base::Clock& clock_;
  std::shared_mutex cache_mu_;
  std::unordered_map<std::string, CacheEntry> cache_;  // guarded by cache_mu_, as is next_sweep_
  base::Time next_sweep_;
  std::shared_ptr<Subs> subs_;
};

std::unique_ptr<InProcBus> NewInProcBus(const base::Clock* clock = nullptr);

}  // namespace orvel::approvals
