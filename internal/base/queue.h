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
    if (!Await(lock, ctx, not_full_, [&] { return closed_ || items_.size() < capacity_; })) return ctx.Err();
    if (closed_) return QueueClosed();
    items_.push_back(std::move(v));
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
    if (!Await(lock, ctx, not_empty_, [&] { return closed_ || !items_.empty(); })) return std::nullopt;
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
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
  // Waits on `cv` until `ready` holds; false when the context ends first.
  template <typename Pred>
  bool Await(std::unique_lock<std::mutex>& lock, const Context& ctx, std::condition_variable& cv, Pred ready) {
    if (ready()) return true;
    // The callback takes mu_, and OnCancel runs it at once on a cancelled
    // context: register it without holding the lock.
    lock.unlock();
    uint64_t handle = ctx.OnCancel([this, &cv] {
      std::lock_guard l(mu_);
      cv.notify_all();
    });
    lock.lock();
    bool ok = true;
    while (!ready()) {
      if (ctx.Done()) {
        ok = false;
        break;
      }
      if (auto dl = ctx.Deadline()) {
        cv.wait_until(lock, *dl);
      } else {
        cv.wait(lock);
      }
    }
    lock.unlock();
    ctx.RemoveCallback(handle);
    lock.lock();
    return ok || ready();
  }

  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  const size_t capacity_;
  bool closed_ = false;
};

}  // namespace orvel::base
