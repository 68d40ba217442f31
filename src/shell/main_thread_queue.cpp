/*
 * Posted work goes into a locked deque, and one idle source drains it a single item per call; that
 * source is added only when none is already pending.
 */
#include "shell/main_thread_queue.hpp"

#include <glib.h>

namespace pennowl::shell {

void MainThreadQueue::post(std::function<void()> work) {
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
    schedule = !scheduled_;
    scheduled_ = true;
  }
  if (schedule)
    g_idle_add_full(G_PRIORITY_DEFAULT, &MainThreadQueue::run_next, this, nullptr);
}

int MainThreadQueue::run_next(void* self_pointer) {
  auto* self = static_cast<MainThreadQueue*>(self_pointer);
  std::function<void()> work;
  {
    std::lock_guard lock(self->mutex_);
    if (self->queue_.empty()) {
      self->scheduled_ = false;
      return G_SOURCE_REMOVE;
    }
    work = std::move(self->queue_.front());
    self->queue_.pop_front();
  }
  // Runs unlocked, so the work may post more items without deadlocking on the mutex.
  work();
  return G_SOURCE_CONTINUE;
}

}  // namespace pennowl::shell
