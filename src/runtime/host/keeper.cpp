#include "runtime/host/keeper.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/path_text.hpp"
#include "platform/utf8.hpp"
#include "runtime/host/client.hpp"

namespace pennowl::runtime {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int k_load_poll_ms = 50;
constexpr int k_watch_poll_ms = 1000;
constexpr milliseconds k_stop_grace{1500};
constexpr milliseconds k_stop_poll{20};
// How long the host may take over a slot's saved reading. Saving waits for a reading the host
// still finishes after a stop; both write or read the whole state (some hundred megabytes for a
// model of a few billion parameters at the prompt cap).
constexpr milliseconds k_save_limit{30'000};
constexpr milliseconds k_restore_limit{60'000};
constexpr milliseconds k_erase_limit{5'000};

constexpr std::string_view k_never_ready =
    "The model could not be kept loaded: the model host did not become ready in time, so each "
    "message loads the model again.";

// Environment that would change how the host listens or answers (its own settings and API key).
const std::vector<std::string> k_withheld_environment{"LLAMA_ARG_*", "LLAMA_API_KEY"};

}  // namespace

HostKeeper::HostKeeper(HostState& state, const HostSettings& settings)
    : state_(state),
      socket_folder_(settings.socket_folder),
      ready_limit_(settings.ready_limit),
      graphics_ready_limit_(settings.graphics_ready_limit),
      graphics_notice_(settings.graphics_notice),
      log_(settings.log_file, settings.log_limit_bytes) {
  if (!settings.reading_folder.empty())
    readings_.emplace(settings.reading_folder, settings.reading_limit_bytes);
}

void HostKeeper::run() {
  for (;;) {
    HostState::Orders orders = state_.take_orders();
    if (orders.shut_down || orders.stop) {
      end_child();
      if (load_)
        finish_load(LoadOutcome::unloaded, "");
      state_.publish_not_loaded();
      if (orders.shut_down)
        return;
    }
    if (orders.load)
      begin_load(std::move(*orders.load));
    if (load_) {
      advance_load();
    } else {
      watch_running();
      stop_when_idle();
    }
    wait_for_activity();
  }
}

void HostKeeper::begin_load(LoadOrder order) {
  load_ = std::move(order);
  attempt_ = 0;
  any_timeout_ = false;
  if (load_->attempts.empty()) {
    finish_load(LoadOutcome::exited, "");
    return;
  }
  start_attempt();
}

void HostKeeper::start_attempt() {
  auto socket = prepare_host_socket(socket_folder_);
  if (!socket) {
    finish_load(LoadOutcome::no_socket, "The model could not be kept loaded: " + socket.error() +
                                            ". Each message loads the model again.");
    return;
  }
  socket_ = *socket;
  model_ = load_->identity.model;
  model_stamp_ = stamp_of(model_);
  slot_folder_given_ = false;
  if (readings_) {
    auto prepared = readings_->prepare();
    if (prepared) {
      slot_folder_given_ = true;
      if (!std::exchange(readings_pruned_, true)) {
        auto lock = SavedReadings::hold();
        readings_->prune();
      }
    } else {
      log_.write(fmt::format("pennowl: no reading is kept across restarts ({}): {}\n",
                             platform::path_text(readings_->folder()), prepared.error()));
    }
  }
  platform::ProcessOptions options;
  options.program = load_->identity.server;
  options.arguments =
      host_arguments(model_.string(), socket_, load_->attempts[attempt_],
                     slot_folder_given_ ? readings_->folder() : std::filesystem::path());
  options.standard_output = platform::OutputHandling::capture;
  options.standard_error = platform::OutputHandling::capture;
  options.end_with_starting_thread = true;
  options.withheld_environment = k_withheld_environment;
  auto child = platform::ChildProcess::start(options);
  if (!child) {
    finish_load(LoadOutcome::could_not_start, child.error());
    return;
  }
  child_ = std::move(*child);
  shift_watch_ = ShiftSupportWatch();
  told_no_shift_ = false;
  load_log_ = LoadLogReader();
  started_ = Clock::now();
  deadline_ = started_ + ready_limit_;
  state_.host_started(child_->pid());
}

void HostKeeper::advance_load() {
  if (!child_)
    return;
  if (child_->try_wait()) {
    copy_output();
    child_.reset();
    std::error_code ignored;
    std::filesystem::remove(socket_, ignored);
    next_attempt();
    return;
  }
  if (host_is_ready(socket_)) {
    if (state_.stop_ordered())
      return;  // the next turn stops it and answers the waiting callers
    if (!restore_reading()) {
      // The host ended over the saved state, which is gone now: the same attempt again.
      copy_output();
      child_.reset();
      std::error_code ignored;
      std::filesystem::remove(socket_, ignored);
      start_attempt();
      return;
    }
    copy_output();  // the load's last lines say where it went
    finish_load(LoadOutcome::loaded, "");
    return;
  }
  watch_graphics_load();
  if (Clock::now() >= deadline_) {
    child_.reset();  // kills and reaps it
    std::error_code ignored;
    std::filesystem::remove(socket_, ignored);
    any_timeout_ = true;
    next_attempt();
  }
}

// A load on a graphics device gets the longer limit, and once it takes long the status says
// that the card is being prepared.
void HostKeeper::watch_graphics_load() {
  if (!load_log_.uses_graphics_device())
    return;
  deadline_ = std::max(deadline_, started_ + graphics_ready_limit_);
  if (Clock::now() - started_ >= graphics_notice_)
    state_.preparing_graphics(*load_);
}

void HostKeeper::next_attempt() {
  if (++attempt_ < load_->attempts.size()) {
    start_attempt();
    return;
  }
  if (any_timeout_) {
    finish_load(LoadOutcome::never_ready, std::string(k_never_ready));
  } else {
    finish_load(LoadOutcome::exited, "");
  }
}

void HostKeeper::finish_load(LoadOutcome outcome, std::string detail) {
  if (outcome == LoadOutcome::loaded) {
    state_.load_succeeded(*load_, socket_, placement_text(load_log_.placement()));
  } else {
    state_.load_failed(*load_, outcome, std::move(detail));
  }
  load_.reset();
}

void HostKeeper::watch_running() {
  if (!child_ || !child_->try_wait())
    return;
  copy_output();
  child_.reset();
  std::error_code ignored;
  std::filesystem::remove(socket_, ignored);
  state_.publish_not_loaded();
}

void HostKeeper::stop_when_idle() {
  if (!state_.begin_idle_stop())
    return;
  end_child();
  state_.publish_not_loaded();
}

// Gives a new host the chat reading saved for its model file, if there is one. A state that
// the host cannot read is removed and the slot erased, so the first call reads its prompt as
// usual. False when the host ended meanwhile (or no longer answers, and was ended).
bool HostKeeper::restore_reading() {
  if (!slot_folder_given_ || !model_stamp_)
    return true;
  copy_output();
  auto lock = SavedReadings::hold();
  auto taken = readings_->take_out(model_, *model_stamp_);
  if (!taken)
    return true;
  auto restored =
      slot_action(socket_, HostSlot::chat, SlotAction::restore, taken->name, k_restore_limit);
  readings_->release(*taken);
  if (restored) {
    state_.reading_restored(std::move(taken->prompt));
    return true;
  }
  log_.write(
      fmt::format("pennowl: the saved chat reading was not restored: {}\n", restored.error()));
  readings_->discard(model_, *model_stamp_);
  if (child_->try_wait())
    return false;
  if (!slot_action(socket_, HostSlot::chat, SlotAction::erase, "", k_erase_limit)) {
    child_.reset();
    return false;
  }
  return true;
}

// Saves the chat slot's reading of a host about to be ended, unless it is to be dropped or
// nothing new was read. Under the folder's lock, so a removal of the saved readings (a factory
// reset) either waits for this save and removes it, or is seen here and nothing is saved.
void HostKeeper::save_reading() {
  if (!slot_folder_given_ || !model_stamp_ || !child_ || child_->try_wait())
    return;
  copy_output();
  auto lock = SavedReadings::hold();
  auto prompt = state_.reading_to_save();
  if (!prompt)
    return;
  std::string name = SavedReadings::new_state_name();
  auto began = Clock::now();
  auto saved = slot_action(socket_, HostSlot::chat, SlotAction::save, name, k_save_limit);
  std::error_code ignored;
  std::uintmax_t bytes = std::filesystem::file_size(readings_->folder() / name, ignored);
  if (saved)
    saved = readings_->keep(name, model_, *model_stamp_, *prompt);
  if (!saved) {
    std::filesystem::remove(readings_->folder() / name, ignored);
    log_.write(fmt::format("pennowl: the chat reading was not saved: {}\n", saved.error()));
    return;
  }
  auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - began);
  log_.write(fmt::format("pennowl: the chat reading was saved ({} bytes in {} ms)\n", bytes,
                         took.count()));
}

// Asks the host to end, and ends it after a grace period.
void HostKeeper::end_child() {
  if (child_) {
    if (!load_)
      save_reading();
    child_->ask_to_end();
    for (auto limit = Clock::now() + k_stop_grace; Clock::now() < limit;) {
      copy_output();
      if (child_->try_wait())
        break;
      std::this_thread::sleep_for(k_stop_poll);
    }
    copy_output();
    child_.reset();
  }
  std::error_code ignored;
  if (!socket_.empty())
    std::filesystem::remove(socket_, ignored);
}

int HostKeeper::poll_timeout_ms() const {
  if (load_)
    return k_load_poll_ms;
  if (!child_)
    return -1;
  auto left = state_.time_until_idle();
  if (!left)
    return k_watch_poll_ms;
  return static_cast<int>(std::clamp<std::int64_t>(left->count() + 1, 0, k_watch_poll_ms));
}

void HostKeeper::wait_for_activity() {
  const platform::Wakeup* doorbell = state_.doorbell();
  std::array<platform::NativeHandle, 3> streams{};
  size_t count = 0;
  if (doorbell != nullptr)
    streams[count++] = doorbell->fd();
  if (child_) {
    for (platform::FileDescriptor* output :
         {&child_->standard_output(), &child_->standard_error()}) {
      if (output->valid())
        streams[count++] = output->get();
    }
  }
  int timeout = poll_timeout_ms();
  if (doorbell == nullptr && (timeout < 0 || timeout > k_load_poll_ms))
    timeout = k_load_poll_ms;  // without a doorbell, look for orders often
  if (platform::wait_until_readable(std::span(streams.data(), count), timeout)) {
    if (doorbell != nullptr)
      doorbell->clear();
    copy_output();
  }
}

// Moves what the host printed into the log; an output that reached its end is closed. A host
// that prints without pause is read in bounded turns, so orders are still looked at.
void HostKeeper::copy_output() {
  if (!child_)
    return;
  std::array<char, 65536> buffer;
  for (platform::FileDescriptor* output : {&child_->standard_output(), &child_->standard_error()}) {
    for (int turn = 0; turn < 16 && output->valid(); ++turn) {
      std::optional<size_t> got = platform::read_available(*output, buffer);
      if (!got || *got == 0)
        break;
      std::string_view bytes(buffer.data(), *got);
      log_.write(bytes);
      if (shift_watch_.feed(bytes) && !std::exchange(told_no_shift_, true))
        state_.shifting_unsupported();
      if (load_)
        load_log_.feed(bytes);
    }
  }
}

}  // namespace pennowl::runtime
