#pragma once

#include <chrono>
#include <optional>

#include "platform/cancel.hpp"
#include "platform/process.hpp"
#include "runtime/host_files.hpp"
#include "runtime/model_host.hpp"

namespace pennowl::runtime {

// The one thread that owns the host process: it starts it (so the process dies with this
// thread, which lives as long as the ModelHost), runs the layer attempts, notices an exit,
// copies its output to the log, stops it when asked or idle, and tells callers through the
// ModelHost's shared state.
class ModelHost::Keeper {
 public:
  explicit Keeper(ModelHost& host);
  void run();
  void wake() const;

 private:
  struct Orders {
    bool shut_down = false;
    bool stop = false;
    std::optional<LoadOrder> load;
  };

  Orders take_orders();
  void begin_load(LoadOrder order);
  void start_attempt();
  void advance_load();
  void next_attempt();
  void finish_load(LoadOutcome outcome, std::string detail);
  void watch_running();
  void stop_when_idle();
  void end_child();
  void publish_not_loaded();
  int poll_timeout_ms() const;
  void wait_for_activity();
  void copy_output();

  ModelHost& host_;
  std::optional<platform::Wakeup> wakeup_;
  std::optional<platform::ChildProcess> child_;
  std::filesystem::path socket_;
  HostLog log_;
  std::optional<LoadOrder> load_;
  size_t attempt_ = 0;
  bool any_timeout_ = false;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace pennowl::runtime
