#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.hpp"
#include "platform/cancel.hpp"
#include "platform/system_types.hpp"
#include "runtime/host/protocol.hpp"
#include "runtime/host/status.hpp"
#include "runtime/runner/runner.hpp"

// The model host's shared state: the one place where the callers (ModelHost, on the request
// threads) and the keeper (HostKeeper, on its own thread) meet. Each side changes it only through
// the named transitions below, under one lock; a caller waits on the condition for the keeper,
// the keeper waits on its doorbell for the callers.
//
//                  order a load                load_succeeded
//    NOT LOADED ─────────────────► LOADING ─────────────────────► LOADED
//     ▲  ▲   ▲       (take_use)     │   │                          │   │
//     │  │   └──── load_failed ─────┘   │ order_stop               │   │ order_stop,
//     │  │   (every attempt exited or   │                          │   │ begin_idle_stop
//     │  │    never answered, could not ▼                          │   │
//     │  │    start, no socket)       STOPPING ◄───────────────────┼───┘
//     │  │                              │                          │
//     │  └──── the host is ended ───────┘                          │
//     │      (load_failed: unloaded, or publish_not_loaded)        │
//     └────────── publish_not_loaded: the host exited by itself ───┘
//
// order_shut_down takes every state to NOT LOADED for good: the keeper ends the host and
// returns, and callers are sent to the one-shot runner from then on.

namespace pennowl::runtime {

struct HostSettings {
  // Where the private socket folder goes: $XDG_RUNTIME_DIR/pennowl, else {data}/host.
  std::filesystem::path socket_folder;
  std::filesystem::path log_file;  // {data}/model-host.log
  std::uint64_t log_limit_bytes = 1 << 20;
  // How long one attempt may take to load before the next attempt is tried.
  std::chrono::milliseconds ready_limit{std::chrono::minutes(2)};
  // The same for an attempt that loads on a graphics device: a device's first use compiles its
  // shaders, which took minutes on the software device of a busy machine.
  std::chrono::milliseconds graphics_ready_limit{std::chrono::minutes(10)};
  // How long a load on a graphics device runs before the page says the card is being prepared.
  std::chrono::milliseconds graphics_notice{std::chrono::seconds(3)};
  // Replaces the callers' idle time when set (tests).
  std::optional<std::chrono::milliseconds> idle_limit;
  // Where the chat slot's reading is kept across restarts (saved_reading.hpp); empty: nowhere.
  std::filesystem::path reading_folder;
  std::uint64_t reading_limit_bytes = 0;
};

// What a host is started for. A call that needs another one restarts it.
struct HostIdentity {
  std::filesystem::path server;
  std::filesystem::path model;
  LayerSetting requested_layers;
  bool operator==(const HostIdentity&) const = default;
};

// The model file as it was when the host loaded it, so a file replaced on disk is noticed.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> stamp_of(const std::filesystem::path& file);

class HostState {
 public:
  // How the keeper's load of one order ended.
  enum class LoadOutcome { loaded, exited, never_ready, could_not_start, no_socket, unloaded };

  // A host to start: one process per attempt until one answers. The generation tells the
  // callers waiting for this load apart from those of an earlier one.
  struct LoadOrder {
    HostIdentity identity;
    std::vector<LayerSetting> attempts;
    std::uint64_t generation = 0;
  };

  // What the callers asked the keeper for since it last looked, taken all at once.
  struct Orders {
    bool shut_down = false;
    bool stop = false;
    std::optional<LoadOrder> load;
  };

  // One caller's use of the loaded host. `stops_seen` tells whether the host was stopped on
  // purpose while the caller used it; `placement` is where the host runs the model.
  struct Use {
    std::filesystem::path socket;
    std::uint64_t stops_seen = 0;
    std::string placement;
  };

  // Why a caller got no use of the host.
  enum class Refusal { cancelled, shutting_down, given_up, load_failed };
  struct NoUse {
    Refusal refusal;
    LoadOutcome outcome = LoadOutcome::exited;  // for load_failed
    std::string detail;  // the load's detail, or the problem that made the host be given up
  };

  enum class UseEnding { finished, host_broke };

  // Whether a stopped host's chat reading is saved for the next host of its model, or dropped
  // (its model is removed, everything is reset).
  enum class StopReading { save, drop };

  // `fixed_idle_limit`, when set, replaces every idle time the callers give.
  explicit HostState(std::optional<std::chrono::milliseconds> fixed_idle_limit);
  HostState(const HostState&) = delete;
  HostState& operator=(const HostState&) = delete;

  // --- The callers' side: any thread but the keeper's. ---

  // Where model_status events go from now on (a null sink leaves the previous one).
  void send_status_to(std::shared_ptr<core::EventSink> events);
  // How long the host stays after its last use; the keeper looks again at once.
  void set_keep_loaded(std::chrono::milliseconds keep_loaded);
  // Waits until the host runs for this identity, ordering a load (or first a stop of an unused
  // host of another identity) as needed, and takes one use of it. Only a host nobody uses is
  // ever stopped for another one. Returns early when `cancel` fires (wake_callers wakes it).
  std::expected<Use, NoUse> take_use(const HostIdentity& identity,
                                     const std::vector<LayerSetting>& attempts,
                                     const platform::CancelSignal& cancel);
  // Gives a use back. A host that broke its connection is not trusted with the next call and is
  // ordered to stop. True when the host was stopped on purpose during the use.
  bool end_use(const Use& use, const std::optional<CompletionFigures>& figures, UseEnding ending);
  // LOADING or LOADED → STOPPING; running calls end with an error text. Returns at once.
  void order_stop(StopReading reading = StopReading::save);
  // The same, only when the host runs this model file.
  void order_stop_of(const std::filesystem::path& model, StopReading reading = StopReading::save);
  // What the running host's chat slot read last, after a call or read-ahead on it of this
  // identity ("" when unknown: a call that failed may have read any part of its prompt).
  void set_chat_reading(const HostIdentity& identity, std::string prompt);
  // True when the loaded host's chat slot holds a reading that begins with this prompt, so
  // reading it again could only cut that reading short.
  bool chat_slot_holds(std::string_view prompt) const;
  // Stops the host for good; the keeper returns once it has ended it.
  void order_shut_down();
  // Wakes the callers waiting in take_use, so they look at their cancel signals.
  void wake_callers();

  // --- Either side, any thread. ---

  ModelStatus status() const;
  std::optional<platform::ProcessId> host_pid() const;
  // Sends the status as a model_status event, if a sink was given. Never under the lock.
  void publish_status();

  // --- The keeper's side: the keeper thread only. ---

  // The descriptor that becomes readable when the callers give an order; null when none could
  // be made (the keeper then looks for orders often).
  const platform::Wakeup* doorbell() const { return doorbell_ ? &*doorbell_ : nullptr; }
  Orders take_orders();
  // A process of the current load was started (one per attempt).
  void host_started(platform::ProcessId pid);
  // The running host said it cannot shift what it has read: every change of the prompt is read
  // again from there on, and the status says so.
  void shifting_unsupported();
  // A stop or shut-down was ordered and not yet taken: a load that just answered is not
  // announced, the next turn stops it.
  bool stop_ordered() const;
  // The host's chat slot holds a reading saved by an earlier host, of this prompt.
  void reading_restored(std::string prompt);
  // What to save of the chat slot as the keeper ends the host: the prompt it read last; absent
  // when nothing is to be saved (the reading is dropped, a call still uses the host, or the slot
  // read nothing since its load or restore).
  std::optional<std::string> reading_to_save() const;
  // The load of this order uses a graphics device and is taking long: the status says so.
  void preparing_graphics(const LoadOrder& order);
  // LOADING → LOADED: the host of this order answers on `socket` and runs as `placement` says
  // ("llvmpipe · 23 of 23 layers", "CPU").
  void load_succeeded(const LoadOrder& order, const std::filesystem::path& socket,
                      std::string placement);
  // LOADING or STOPPING → NOT LOADED: the load of this order ended without a host. A host that
  // never became ready is given up for its identity, and the reason shown as the problem.
  void load_failed(const LoadOrder& order, LoadOutcome outcome, std::string detail);
  // LOADED → STOPPING when the host has been unused for the idle time; false when it is not idle.
  bool begin_idle_stop();
  // Any stage → NOT LOADED: the host has ended (stopped, or exited by itself).
  void publish_not_loaded();
  // How long until the loaded host is idle; absent while it is not loaded or in use.
  std::optional<std::chrono::milliseconds> time_until_idle() const;

 private:
  enum class Stage { not_loaded, loading, loaded, stopping };  // as in the diagram above

  struct LoadResult {
    std::uint64_t generation = 0;
    LoadOutcome outcome = LoadOutcome::loaded;
    std::string detail;
  };

  std::uint64_t order_load_locked(const HostIdentity& identity,
                                  const std::vector<LayerSetting>& attempts,
                                  const std::optional<FileStamp>& stamp);
  void order_stop_locked();
  void forget_host_locked();
  void ring_keeper() const;
  ModelStatus status_locked() const;

  const std::optional<std::chrono::milliseconds> fixed_idle_limit_;
  std::optional<platform::Wakeup> doorbell_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // the callers wait on it for the keeper

  // Everything below is under mutex_.

  // The host process and its load.
  struct Load {
    Stage stage = Stage::not_loaded;
    std::optional<HostIdentity> identity;  // while loading or loaded
    std::optional<FileStamp> stamp;
    std::filesystem::path socket;
    std::optional<platform::ProcessId> pid;
    std::uint64_t generation = 0;
    std::optional<LoadResult> result;
    std::string placement;            // while loaded
    bool preparing_graphics = false;  // while loading
    bool shifting_unsupported = false;
    std::vector<HostIdentity> given_up;
    std::string problem;
  };
  // The callers: their uses of the host, when it was last used, and what they are told.
  struct Callers {
    int in_use = 0;
    std::uint64_t deliberate_stops = 0;
    std::chrono::steady_clock::time_point last_used;
    std::chrono::milliseconds idle_limit{std::chrono::minutes(10)};
    std::optional<CompletionFigures> last_figures;
    std::shared_ptr<core::EventSink> status_events;
  };
  // What the running host's chat slot has read.
  struct Reading {
    std::string prompt;
    bool changed = false;  // since its load or restore
    bool drop = false;     // not to be saved when the host stops
  };

  Load load_;
  // Given by the callers and not yet taken by the keeper (a shut-down stays once given).
  Orders orders_;
  Callers callers_;
  Reading reading_;
};

}  // namespace pennowl::runtime
