// Operating-system signals delivered as a callback on a thread of its own,
// instead of through an asynchronous signal handler.
//
//   winservice::SignalWatch watch({SIGINT, SIGTERM}, [&](int) { ctx.Cancel(); });
//   RunUntil(ctx);
//   // the watch ends here; a later signal has its default effect again
//
// The watch blocks the signals in the thread that makes it and in every
// thread started afterwards, so it must be made before the program starts
// other threads (a thread started earlier would still take the signal with
// its default effect). While the watch lives, every arrival of a watched
// signal runs the callback once, the second and later ones included. The
// watch must be destroyed on the thread that made it: the destructor stops
// and joins its thread and gives that thread back its previous signal mask.
#pragma once

#include <signal.h>

#include <functional>
#include <initializer_list>
#include <thread>

#include "internal/base/result.h"

namespace orvel::winservice {

class SignalWatch {
 public:
  // The watch cannot fail in practice; should the system refuse, ok() is
  // false, error() says why, and no signal is watched.
  SignalWatch(std::initializer_list<int> signals, std::function<void(int)> on_signal);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  bool ok() const { return error_.ok(); }
  const base::Error& error() const { return error_; }

 private:
  void Loop();

  std::function<void(int)> on_signal_;
  sigset_t old_mask_;
  int signal_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd written once to end the loop
  base::Error error_;
  std::thread thread_;
};

}  // namespace orvel::winservice
