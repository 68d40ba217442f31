#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/events.hpp"
#include "platform/cancel.hpp"
#include "platform/system_types.hpp"
#include "runtime/host/client.hpp"
#include "runtime/host/state.hpp"
#include "runtime/host/status.hpp"
#include "runtime/runner/runner.hpp"

// The model host: one resident llama-server child that keeps a model loaded between calls, so a
// call whose prompt begins like the previous one reads only what is new. It listens on a Unix
// socket in a private folder, logs to a size-capped file, and is stopped after an idle time, on
// a change of model or layer setting, on request and when the app ends.
//
// Three parts: ModelHost (here) is the callers' side, HostKeeper (keeper.hpp) the thread
// that owns the child process, and HostState (state.hpp, with the state diagram) the one
// place where the two meet.

namespace pennowl::runtime {

// The host's file name on this platform, looked for beside the runner.
inline constexpr std::string_view k_host_file_name = "llama-server";

// One model call on the host.
struct HostCall {
  HostIdentity identity;
  std::vector<LayerSetting> attempts;  // one host start per attempt, as the runner's attempts
  std::string prompt;
  CompletionOptions options;   // the slot, exact reading, a read-ahead
  std::string assistant_name;  // the request's companion, named in the error texts
  std::chrono::milliseconds keep_loaded{0};
  std::function<void(std::string_view)> on_text;  // the raw text so far
  platform::CancelSignal* cancel = nullptr;
  std::shared_ptr<core::EventSink> status_events;  // where model_status events go; may be null
};

// Why the host gave no text.
enum class HostProblemKind {
  use_runner,  // the host cannot be used: run the call with the one-shot runner instead
  stopped,     // the call's cancel signal fired
  failed,      // the call failed; `text` is the error text for the user
};

struct HostProblem {
  HostProblemKind kind;
  std::string text;
};

class HostKeeper;

class ModelHost {
 public:
  using Settings = HostSettings;
  static Settings default_settings();

  // Starts the keeper thread; the host itself starts with the first call.
  explicit ModelHost(Settings settings);
  ~ModelHost();
  ModelHost(const ModelHost&) = delete;
  ModelHost& operator=(const ModelHost&) = delete;

  // Any thread but the keeper's may call the methods below, also several at once, except
  // shut_down.

  // Runs one completion, starting or restarting the host as needed. Blocks until the text is
  // complete, the call is cancelled or the host fails. A read-ahead running meanwhile is stopped
  // at once, so the host is free for this call.
  std::expected<HostReply, HostProblem> complete(const HostCall& call);

  // Makes the host read the call's prompt into the call's slot without writing a reply (its
  // options are taken as a read-ahead), loading the host as needed, so that a call that begins
  // with it reads only what follows. Does nothing for the prompt last read on that slot. Gives
  // way to complete(): ends with `stopped` when one began meanwhile.
  std::expected<void, HostProblem> read_ahead(const HostCall& call);

  // How long the host stays after its last call; zero stops it as soon as no call uses it.
  void set_keep_loaded(std::chrono::milliseconds keep_loaded);
  // Stops the host now; calls running on it end with an error text. Returns at once. Its chat
  // reading is saved for the next host of the model, or dropped.
  void unload(HostState::StopReading reading = HostState::StopReading::save);
  // The same, only when the host runs this model file, whose reading is dropped (the file is
  // about to go).
  void unload_model(const std::filesystem::path& model);
  ModelStatus status() const;
  // The prompt the slot read last, "" when it holds no known reading.
  std::string last_prompt(HostSlot slot);
  // The host's process id while one runs (tests).
  std::optional<platform::ProcessId> host_pid() const;
  // Stops the host and the keeper thread and waits for both; later calls use the runner. Called
  // by the owner of the ModelHost, one thread at a time; calls running meanwhile are answered.
  void shut_down();

 private:
  std::expected<HostState::Use, HostProblem> acquire(const HostCall& call);
  std::expected<HostReply, HostProblem> release(const HostCall& call, const HostState::Use& use,
                                                std::expected<HostReply, HostCallError> reply);

  std::expected<HostReply, HostProblem> run_call(const HostCall& call);

  // What a slot read last: the prompt, for which host (model and setting) and which process of
  // it (a host started again holds nothing).
  struct SlotReading {
    std::string prompt;
    std::optional<HostIdentity> identity;
    std::optional<platform::ProcessId> host;
    bool operator==(const SlotReading&) const = default;
  };
  SlotReading reading_of(const HostCall& call) const;

  Settings settings_;
  HostState state_;
  // The read-ahead running now (stopped by a call), the calls running on each slot (a read-ahead
  // waits for none) and the prompt each slot read last.
  std::mutex reading_mutex_;
  platform::CancelSignal* reading_ahead_ = nullptr;
  std::array<int, 2> calls_running_{};
  std::array<SlotReading, 2> last_read_;
  std::unique_ptr<HostKeeper> keeper_;
  std::thread keeper_thread_;
};

// The process-wide host of a long-lived process (the window, serve, batch). Absent until
// enable_model_host(); one-shot processes never have one, so their calls use the runner.
// model_host() may be called from any thread; the program's entry enables the host at start and
// shuts it down, if any, before the process ends.
ModelHost* model_host();
void enable_model_host();
void shut_down_model_host();

// Removes the chat readings saved for this model file (it is being removed).
void remove_saved_readings_of(const std::filesystem::path& model);

}  // namespace pennowl::runtime
