#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>

#include "platform/process.hpp"
#include "runtime/host/files.hpp"
#include "runtime/host/saved_reading.hpp"
#include "runtime/host/state.hpp"
#include "runtime/runner/devices.hpp"

namespace pennowl::runtime {

// The one thread that owns the host process: it starts it (so the process dies with this
// thread, which lives as long as the ModelHost), runs the layer attempts, notices an exit,
// copies its output to the log (reading from it where the model loads), stops it when asked or
// idle, and tells the callers through the HostState. Every method runs on the keeper thread; the
// callers reach it only by giving orders to the HostState, which rings its doorbell.
class HostKeeper {
 public:
  HostKeeper(HostState& state, const HostSettings& settings);
  // Runs until a shut-down is ordered, with the host ended.
  void run();

 private:
  using LoadOrder = HostState::LoadOrder;
  using LoadOutcome = HostState::LoadOutcome;

  void begin_load(LoadOrder order);
  void start_attempt();
  void advance_load();
  void watch_graphics_load();
  void next_attempt();
  void finish_load(LoadOutcome outcome, std::string detail);
  void watch_running();
  void stop_when_idle();
  void end_child();
  bool restore_reading();
  void save_reading();
  int poll_timeout_ms() const;
  void wait_for_activity();
  void copy_output();

  HostState& state_;
  std::filesystem::path socket_folder_;
  std::chrono::milliseconds ready_limit_;
  std::chrono::milliseconds graphics_ready_limit_;
  std::chrono::milliseconds graphics_notice_;
  HostLog log_;
  ShiftSupportWatch shift_watch_;
  bool told_no_shift_ = false;
  LoadLogReader load_log_;  // the current attempt's
  std::optional<SavedReadings> readings_;
  bool readings_pruned_ = false;
  bool slot_folder_given_ = false;  // to the running host
  std::filesystem::path model_;     // the running host's
  std::optional<FileStamp> model_stamp_;
  std::optional<platform::ChildProcess> child_;
  std::filesystem::path socket_;
  std::optional<LoadOrder> load_;
  size_t attempt_ = 0;
  bool any_timeout_ = false;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace pennowl::runtime
