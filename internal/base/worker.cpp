/*
 * Runs posted tasks on one thread started by the first Post; Post starts it and queues under mu_,
 * and Close marks the worker closed, closes the queue and joins.
 */
#include "internal/base/worker.h"

#include <system_error>
#include <utility>

namespace orvel::base {

Status Worker::Post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (closed_) return Error::New("worker: closed");
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] {
        while (auto next = queue_.Pop(Context())) (*next)();
      });
    } catch (const std::system_error& e) {
      return Error::New(std::string("worker: start thread: ") + e.what());
    }
  }
  if (!queue_.TryPush(std::move(task))) return Error::New("worker: backlog full");
  return {};
}

void Worker::Close() {
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.Close();
    thread.swap(thread_);
  }
  // Joining outside mu_ lets a running task still call Post without deadlock.
  if (thread.joinable()) thread.join();
}

}  // namespace orvel::base
