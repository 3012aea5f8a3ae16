// One background thread that runs short tasks in the order they were
// posted, with a bounded backlog: a program posting a task per event never
// starts a thread per event, and a burst cannot grow without bound.
//
// The thread starts with the first task. Starting a thread can fail (the
// system's thread limit); Post then answers an error instead of throwing,
// and nothing is left that a later Close would wait for.
//
//   base::Worker worker(64);
//   if (base::Status st = worker.Post([] { Notify(); }); !st.ok()) ...
//   ...
//   worker.Close();  // runs what is queued, then joins; also in ~Worker
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/base/queue.h"
#include "internal/base/result.h"

namespace orvel::base {

class Worker {
 public:
  explicit Worker(size_t capacity) : queue_(capacity) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() { Close(); }

  // Queues `task`. Fails with "worker: backlog full" when `capacity` tasks
  // wait already, "worker: closed" after Close, or "worker: start thread:
  // <cause>" when the thread cannot start.
  Status Post(std::function<void()> task);

  // Takes no more tasks, lets the queued ones run, and joins the thread.
  void Close();

 private:
  BoundedQueue<std::function<void()>> queue_;
  std::mutex mu_;  // guards thread_ and closed_
  std::thread thread_;
  bool closed_ = false;
};

}  // namespace orvel::base
