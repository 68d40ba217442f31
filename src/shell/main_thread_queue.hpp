#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "app/executor.hpp"

namespace pennowl::shell {

// Runs work on the GTK main thread, in the order it was posted, from any thread: the main
// executor of the command table, which also carries answers and events back to the web view.
// One item runs per turn of the main loop, so input and drawing go on between commands.
class MainThreadQueue final : public app::Executor {
 public:
  void post(std::function<void()> work) override;

 private:
  static int run_next(void* self);

  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
};

}  // namespace pennowl::shell
