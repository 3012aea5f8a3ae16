/*
 * Batches posted work behind at most one idle source at a time, with the mutex guarding the queue
 * and the source id.
 */
#include "packaging/shell/main_loop.h"

#include <utility>

namespace orvel::shell {

MainLoopQueue::~MainLoopQueue() {
  std::lock_guard lock(mu_);
  if (source_ != 0) g_source_remove(source_);
}

void MainLoopQueue::Post(std::function<void()> work) {
  std::lock_guard lock(mu_);
  pending_.push_back(std::move(work));
  if (source_ == 0) source_ = g_idle_add(&MainLoopQueue::Dispatch, this);
}

gboolean MainLoopQueue::Dispatch(gpointer self) {
  auto* queue = static_cast<MainLoopQueue*>(self);
  std::vector<std::function<void()>> work;
  {
    std::lock_guard lock(queue->mu_);
    work.swap(queue->pending_);
    // Cleared before the work runs, so a Post made by that work adds a new source instead of being
    // left waiting.
    queue->source_ = 0;
  }
  for (auto& w : work) w();
  return G_SOURCE_REMOVE;
}

}  // namespace orvel::shell
