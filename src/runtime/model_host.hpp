#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/events.hpp"
#include "core/json.hpp"
#include "platform/cancel.hpp"
#include "runtime/host_client.hpp"
#include "runtime/runner.hpp"

// The model host: one resident llama-server child that keeps a model loaded between calls, so a
// call whose prompt begins like the previous one reads only what is new. It listens on a Unix
// socket in a private folder, logs to a size-capped file, and is stopped after an idle time, on
// a change of model or layer setting, on request and when the app ends.

namespace pennowl::runtime {

// The host's file name on this platform, looked for beside the runner.
inline constexpr std::string_view k_host_file_name = "llama-server";

// What a host is started for. A call that needs another one restarts it.
struct HostIdentity {
  std::filesystem::path server;
  std::filesystem::path model;
  LayerSetting requested_layers;
  bool operator==(const HostIdentity&) const = default;
};

// The model file as it was when the host loaded it, so a file replaced on disk is noticed.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> stamp_of(const std::filesystem::path& file);

enum class ModelState { not_loaded, loading, loaded };

// What the page shows about the host.
struct ModelStatus {
  ModelState state = ModelState::not_loaded;
  std::string model_name;                       // the model's file name; empty when not loaded
  std::optional<std::uint64_t> resident_bytes;  // the host's resident memory while loaded
  std::optional<CompletionFigures> last_call;   // the prompt figures of the latest call
  std::string problem;  // why the model could not be kept loaded lately; empty when none
};

// {"state", "model", "resident_bytes", "last_call", "problem"}, absent values as null.
Json to_json(const ModelStatus& status);

// One model call on the host.
struct HostCall {
  HostIdentity identity;
  std::vector<LayerSetting> attempts;  // one host start per attempt, as the runner's attempts
  std::string prompt;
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

class ModelHost {
 public:
  struct Settings {
    // Where the private socket folder goes: $XDG_RUNTIME_DIR/pennowl, else {data}/host.
    std::filesystem::path socket_folder;
    std::filesystem::path log_file;  // {data}/model-host.log
    std::uint64_t log_limit_bytes = 1 << 20;
    // How long one attempt may take to load before the next attempt is tried.
    std::chrono::milliseconds ready_limit{std::chrono::minutes(2)};
    // Replaces the callers' idle time when set (tests).
    std::optional<std::chrono::milliseconds> idle_limit;
  };
  static Settings default_settings();

  explicit ModelHost(Settings settings);
  ~ModelHost();
  ModelHost(const ModelHost&) = delete;
  ModelHost& operator=(const ModelHost&) = delete;

  // Runs one completion, starting or restarting the host as needed. Blocks until the text is
  // complete, the call is cancelled or the host fails.
  std::expected<HostReply, HostProblem> complete(const HostCall& call);

  // How long the host stays after its last call; zero stops it as soon as no call uses it.
  void set_keep_loaded(std::chrono::milliseconds keep_loaded);
  // Stops the host now; calls running on it end with an error text. Returns at once.
  void unload();
  // The same, only when the host runs this model file.
  void unload_model(const std::filesystem::path& model);
  ModelStatus status() const;
  // The host's process id while one runs (tests).
  std::optional<pid_t> host_pid() const;
  // Stops the host and the keeper thread and waits for both; later calls use the runner.
  void shut_down();

 private:
  enum class State { not_loaded, loading, loaded, stopping };
  enum class LoadOutcome { loaded, exited, never_ready, could_not_start, no_socket, unloaded };
  struct LoadOrder {
    HostIdentity identity;
    std::vector<LayerSetting> attempts;
    std::uint64_t generation = 0;
  };
  struct LoadResult {
    std::uint64_t generation = 0;
    LoadOutcome outcome = LoadOutcome::loaded;
    std::string detail;
  };
  class Keeper;

  std::expected<std::filesystem::path, HostProblem> acquire(const HostCall& call,
                                                            std::uint64_t& stops_seen);
  std::expected<HostReply, HostProblem> release(const HostCall& call,
                                                std::expected<HostReply, HostCallError> reply,
                                                std::uint64_t stops_seen);
  std::optional<HostProblem> problem_of(const LoadResult& result, const HostCall& call);
  void order_stop_locked();
  void emit_status();
  ModelStatus status_locked() const;

  Settings settings_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;

  // Shared between callers and the keeper thread, under mutex_.
  State state_ = State::not_loaded;
  std::optional<HostIdentity> identity_;
  std::optional<FileStamp> stamp_;
  std::filesystem::path socket_;
  std::optional<pid_t> pid_;
  int in_use_ = 0;
  std::uint64_t generation_ = 0;
  std::uint64_t deliberate_stops_ = 0;
  std::optional<LoadOrder> load_order_;
  bool stop_order_ = false;
  bool shutting_down_ = false;
  std::optional<LoadResult> load_result_;
  std::chrono::steady_clock::time_point last_used_;
  std::chrono::milliseconds idle_limit_{std::chrono::minutes(10)};
  std::vector<HostIdentity> given_up_;
  std::shared_ptr<core::EventSink> status_events_;
  std::optional<CompletionFigures> last_figures_;
  std::string problem_;

  std::unique_ptr<Keeper> keeper_;
  std::thread keeper_thread_;
};

// The process-wide host of a long-lived process (the window, serve, batch). Absent until
// enable_model_host(); one-shot processes never have one, so their calls use the runner.
ModelHost* model_host();
void enable_model_host();
// Stops the process-wide host, if any, before the process ends.
void shut_down_model_host();

}  // namespace pennowl::runtime
