/*
 * Implements the in-memory bus as two independent parts: a cache map with its own shared mutex,
 * swept of expired entries during stores, and channel subscriptions kept in a Subs record that the
 * bus shares with every Sub. Subscribe and SubscribeFunc register a Sub under the write lock.
 * Publish delivers under the read lock, either to the handler or by a non-blocking push into the
 * subscription's bounded queue. Close removes the Sub under the write lock and then ends its
 * queue, so no publication lands after the end. Because Subs is shared, a Sub can still close
 * after the bus is gone.
 */
#include "internal/approvals/bus.h"

#include <mutex>
#include <utility>

namespace orvel::approvals {

base::Status NoOpNotifier::Notify(const base::Context&, const Request&) { return {}; }

class InProcBus::Sub final : public BusSubscription {
 public:
  Sub(std::shared_ptr<Subs> subs, std::string channel, BusHandler handler)
      : subs_(std::move(subs)), channel_(std::move(channel)), handler_(std::move(handler)), queue_(kQueueCapacity) {
    // A handler subscription ends its queue at once, so a reader of Channel() sees the end
    // straight away instead of waiting forever.
    if (handler_) queue_.Close();
  }
  // Unregistering on destruction keeps Publish from reaching a Sub pointer that no longer exists.
  ~Sub() override { (void)Close(); }

  base::BoundedQueue<BusMessage>& Channel() override { return queue_; }

  // Under the subscriptions' read lock.
  void Deliver(const BusMessage& message) {
    if (handler_) {
      handler_(message);
    } else {
      (void)queue_.TryPush(message);
    }
  }

  base::Status Close() override {
    // call_once makes every Close after the first do nothing, including the destructor's.
    std::call_once(close_once_, [this] {
      // Under the write side, so that a publication is either queued before
      // the queue ends or not offered at all.
      std::unique_lock lock(subs_->mu);
      if (auto it = subs_->channels.find(channel_); it != subs_->channels.end()) {
        it->second.erase(this);
        // The channel's empty set is removed so the map does not keep channels nobody listens to.
        if (it->second.empty()) subs_->channels.erase(it);
      }
      queue_.Close();
    });
    return {};
  }

 private:
  std::shared_ptr<Subs> subs_;
  const std::string channel_;
  const BusHandler handler_;  // empty: messages go to the queue
  base::BoundedQueue<BusMessage> queue_;
  std::once_flag close_once_;
};

InProcBus::InProcBus(const base::Clock* clock)
    : clock_(clock != nullptr ? *clock : base::RealClock()), subs_(std::make_shared<Subs>()) {}

InProcBus::~InProcBus() = default;

base::Status InProcBus::SetJSON(const base::Context&, std::string_view key, std::string_view value,
                                base::Duration ttl) {
  const base::Time now = clock_.Now();
  CacheEntry entry{std::string(value), base::Time()};
  if (ttl > base::Duration::zero()) entry.expires_at = now.Add(ttl);
  std::unique_lock lock(cache_mu_);
  cache_.insert_or_assign(std::string(key), std::move(entry));
  // With a one-minute interval, a store at t=0 sweeps and sets next_sweep_ to t=60s. A store at
  // t=30s skips the scan, and the first store at or after t=60s scans the whole map.
  if (now >= next_sweep_) {
    std::erase_if(cache_,
                  [now](const auto& kv) { return !kv.second.expires_at.IsZero() && now > kv.second.expires_at; });
    next_sweep_ = now.Add(kSweepInterval);
  }
  return {};
}

size_t InProcBus::CacheSize() {
  std::shared_lock lock(cache_mu_);
  return cache_.size();
}

base::Result<std::optional<std::string>> InProcBus::GetJSON(const base::Context&, std::string_view key) {
  const std::string k(key);
  CacheEntry entry;
  {
    std::shared_lock lock(cache_mu_);
    auto it = cache_.find(k);
    if (it == cache_.end()) return std::optional<std::string>();
    // The entry is copied so that the expiry check and the move of the value happen after the
    // shared lock is released.
    entry = it->second;
  }
  const base::Time now = clock_.Now();
  if (!entry.expires_at.IsZero() && now > entry.expires_at) {
    std::unique_lock lock(cache_mu_);
    // A store between the two locks may have replaced the entry: remove
    // only one that is still expired.
    auto it = cache_.find(k);
    if (it != cache_.end() && !it->second.expires_at.IsZero() && now > it->second.expires_at) cache_.erase(it);
    return std::optional<std::string>();
  }
  // An empty stored value reads as none, the same as a missing key.
  if (entry.value.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(entry.value));
}

std::unique_ptr<BusSubscription> InProcBus::Subscribe(const base::Context& ctx, std::string_view channel) {
  return SubscribeFunc(ctx, channel, nullptr);
}

std::unique_ptr<BusSubscription> InProcBus::SubscribeFunc(const base::Context&, std::string_view channel,
                                                          BusHandler handler) {
  auto sub = std::make_unique<Sub>(subs_, std::string(channel), std::move(handler));
  std::unique_lock lock(subs_->mu);
  auto it = subs_->channels.find(channel);
  // find works with the string_view through the transparent comparator, but emplace needs an owned
  // key.
  if (it == subs_->channels.end()) it = subs_->channels.emplace(std::string(channel), std::set<Sub*>()).first;
  it->second.insert(sub.get());
  return sub;
}

base::Status InProcBus::Publish(const base::Context&, std::string_view channel, std::string_view payload) {
  // The payload is copied once, before the lock is taken, and every subscriber shares that copy.
  auto message = std::make_shared<const std::string>(payload);
  std::shared_lock lock(subs_->mu);
  auto it = subs_->channels.find(channel);
  if (it == subs_->channels.end()) return {};
  // Deliver runs under the shared lock, so publishers may deliver concurrently while a Close waits
  // for all of them to finish.
  for (Sub* sub : it->second) sub->Deliver(message);
  return {};
}

std::unique_ptr<InProcBus> NewInProcBus(const base::Clock* clock) { return std::make_unique<InProcBus>(clock); }

}  // namespace orvel::approvals
