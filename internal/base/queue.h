// A bounded first-in first-out queue with close, shared between threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace orvel::base {

// The error of a push onto a closed queue ("queue closed").
const Error& QueueClosed();

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Adds `v` when there is room; false when full or closed.
  bool TryPush(T v) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
    }
    not_empty_.notify_one();
    return true;
  }

  // Waits for room. Fails with QueueClosed() or the context's error.
  Status Push(const Context& ctx, T v) {
    std::unique_lock lock(mu_);
    bool pushed = false;
    auto room = [&] {
      if (!closed_ && items_.size() < capacity_) {
        items_.push_back(std::move(v));
        pushed = true;
      }
      return pushed || closed_;
    };
    if (WaitOn(lock, not_full_, ctx, room) != WaitResult::kReady) return ctx.Err();
    if (!pushed) return QueueClosed();
    lock.unlock();
    not_empty_.notify_one();
    return {};
  }

  std::optional<T> TryPop() {
    std::optional<T> out;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    not_full_.notify_one();
    return out;
  }

  // Waits for an item. Empty when the queue is closed and drained, or the
  // context is done.
  std::optional<T> Pop(const Context& ctx) {
    std::unique_lock lock(mu_);
    std::optional<T> out;
    auto item = [&] {
      if (!items_.empty()) {
        out.emplace(std::move(items_.front()));
        items_.pop_front();
      }
      return out.has_value() || closed_;
    };
    if (WaitOn(lock, not_empty_, ctx, item) != WaitResult::kReady || !out) return std::nullopt;
    lock.unlock();
    not_full_.notify_one();
    return out;
  }

  // No more pushes; waiting pops drain what is left, then end.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  const size_t capacity_;
  bool closed_ = false;
};

}  // namespace orvel::base
