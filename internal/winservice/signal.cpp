/*
 * Blocks the watched signals in the calling thread, opens a signalfd for them and an eventfd for
 * waking, then starts a thread that polls both. Each whole signalfd record read runs the callback
 * on that thread, and any event on the eventfd ends the loop. The destructor writes the eventfd,
 * joins the thread, closes both descriptors and restores the saved mask.
 */
#include "internal/winservice/signal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace orvel::winservice {

SignalWatch::SignalWatch(std::initializer_list<int> signals, std::function<void(int)> on_signal)
    : on_signal_(std::move(on_signal)) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  // The signals must be blocked before the signalfd is made, or an arrival would still take its
  // default effect; pthread_sigmask returns its error number instead of setting errno.
  if (int err = pthread_sigmask(SIG_BLOCK, &set, &old_mask_); err != 0) {
    error_ = base::Error::New(std::string("winservice: block signals: ") + std::strerror(err));
    return;
  }
  signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // On this failure no thread is started, so the destructor skips the join.
  if (signal_fd_ < 0 || wake_fd_ < 0) {
    error_ = base::Error::New(std::string("winservice: watch signals: ") + std::strerror(errno));
    return;
  }
  thread_ = std::thread([this] { Loop(); });
}

SignalWatch::~SignalWatch() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    // Retries only when interrupted; one write is enough because the loop returns at the first
    // event on the eventfd.
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  if (signal_fd_ >= 0) ::close(signal_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

void SignalWatch::Loop() {
  pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The eventfd is checked first, so once the destructor has written it, a signal that is ready
    // at the same moment no longer runs the callback.
    if (fds[1].revents != 0) return;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info;
      // A read shorter than one record is dropped without calling back.
      if (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        on_signal_(static_cast<int>(info.ssi_signo));
      }
    }
  }
}

}  // namespace orvel::winservice
