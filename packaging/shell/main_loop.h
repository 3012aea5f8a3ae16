// Hands work from other threads to the GTK main loop, where the window, the
// menu and the tray icon live.
//
//   shell::MainLoopQueue queue;                   // on the main thread
//   queue.Post([&] { window.Show(); });           // from any thread
//
// Destroy it on the main thread after every thread that posts has stopped:
// work still waiting then is dropped, never run against what has gone.
#pragma once

#include <glib.h>

#include <functional>
#include <mutex>
#include <vector>

namespace orvel::shell {

class MainLoopQueue {
 public:
  MainLoopQueue() = default;
  ~MainLoopQueue();

  MainLoopQueue(const MainLoopQueue&) = delete;
  MainLoopQueue& operator=(const MainLoopQueue&) = delete;

  // Runs `work` on the main loop soon, after the work posted before it.
  void Post(std::function<void()> work);

 private:
  static gboolean Dispatch(gpointer self);

  std::mutex mu_;
  std::vector<std::function<void()>> pending_;
  guint source_ = 0;  // the idle source that will run `pending_`, 0 when none
};

}  // namespace orvel::shell
