/*
 * The callers' side of the model host: constructing a ModelHost starts the keeper thread, and
 * every call then goes through acquire, which blocks in the HostState until a host of the call's
 * model and layer setting is ready, a stream to that host's socket, and release, which hands the
 * use back and turns the result into a HostProblem for the caller. complete and read_ahead share
 * reading_mutex_ so that a running read-ahead is cancelled by any call, and so that each slot's
 * last read prompt is remembered per host process. The process-wide host sits behind g_host_mutex.
 * Removing saved readings is done under the SavedReadings lock, which the keeper also takes while
 * saving or restoring.
 */
#include "runtime/host/model_host.hpp"

#include <cstdlib>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/data_dir.hpp"
#include "platform/path_text.hpp"
#include "platform/user_folders.hpp"
#include "platform/utf8.hpp"
#include "runtime/host/client.hpp"
#include "runtime/host/keeper.hpp"
#include "runtime/host/saved_reading.hpp"
#include "runtime/runtime.hpp"

namespace pennowl::runtime {

namespace {

std::string unloaded_text(const std::string& name) {
  return fmt::format("{} stopped because the model was unloaded.", name);
}

// The host answered, with an error of its own: its message is the cause.
std::string refused_text(const HostCallError& error) {
  return fmt::format("The model host could not answer: {}", error.detail);
}

}  // namespace

// The socket folder prefers the user's runtime folder and falls back to the data folder. Without a
// default readings folder, reading_folder stays empty and the keeper keeps no readings across
// restarts.
ModelHost::Settings ModelHost::default_settings() {
  Settings settings;
  std::filesystem::path data = core::data_dir();
  if (auto runtime_dir = platform::user_runtime_folder()) {
    settings.socket_folder = *runtime_dir / "pennowl";
  } else {
    settings.socket_folder = data / "host";
  }
  settings.log_file = data / "model-host.log";
  if (auto readings = SavedReadings::default_folder()) {
    settings.reading_folder = *readings;
    settings.reading_limit_bytes = SavedReadings::k_default_limit;
  }
  return settings;
}

// state_ is built from settings_.idle_limit, so settings_ must stay declared before state_ for it
// to be moved in first.
ModelHost::ModelHost(Settings settings)
    : settings_(std::move(settings)), state_(settings_.idle_limit) {
  // The keeper runs as long as the process, so libcurl is set up here, not on its first call.
  prepare_host_client();
  // keeper_ exists before the thread starts, so run() never sees it empty.
  keeper_ = std::make_unique<HostKeeper>(state_, settings_);
  keeper_thread_ = std::thread([this] { keeper_->run(); });
}

ModelHost::~ModelHost() {
  shut_down();
}

// Only the first call joins; a later one, such as the destructor after shut_down_model_host, just
// orders again and finds the thread no longer joinable.
void ModelHost::shut_down() {
  state_.order_shut_down();
  if (keeper_thread_.joinable())
    keeper_thread_.join();
}

void ModelHost::set_keep_loaded(std::chrono::milliseconds keep_loaded) {
  state_.set_keep_loaded(keep_loaded);
}

void ModelHost::unload(HostState::StopReading reading) {
  state_.order_stop(reading);
}

void ModelHost::unload_model(const std::filesystem::path& model) {
  state_.order_stop_of(model, HostState::StopReading::drop);
}

ModelStatus ModelHost::status() const {
  return state_.status();
}

std::optional<platform::ProcessId> ModelHost::host_pid() const {
  return state_.host_pid();
}

// Waits for the host of this call's model and setting and takes one use of it, or says why
// there is none in the words the call's caller needs.
std::expected<HostState::Use, HostProblem> ModelHost::acquire(const HostCall& call) {
  // Both are set before take_use, which may block for the whole load, so status events and the
  // idle time already apply while waiting.
  state_.send_status_to(call.status_events);
  state_.set_keep_loaded(call.keep_loaded);
  auto use = state_.take_use(call.identity, call.attempts, *call.cancel);
  if (use)
    return std::move(*use);
  const HostState::NoUse& no_use = use.error();
  switch (no_use.refusal) {
    case HostState::Refusal::cancelled:
      return std::unexpected(HostProblem{HostProblemKind::stopped, "stopped"});
    case HostState::Refusal::shutting_down:
      return std::unexpected(HostProblem{HostProblemKind::use_runner, "the app is closing"});
    case HostState::Refusal::given_up:
      return std::unexpected(HostProblem{HostProblemKind::use_runner, no_use.detail});
    // A failed load falls through to the second switch, where its outcome picks the text.
    case HostState::Refusal::load_failed:
      break;
  }
  switch (no_use.outcome) {
    case HostState::LoadOutcome::could_not_start:
      return std::unexpected(
          HostProblem{HostProblemKind::failed,
                      fmt::format("Could not start the model runner ({}): {}",
                                  platform::path_text(call.identity.server), no_use.detail)});
    case HostState::LoadOutcome::never_ready:
    case HostState::LoadOutcome::no_socket:
      return std::unexpected(HostProblem{HostProblemKind::use_runner, no_use.detail});
    case HostState::LoadOutcome::unloaded:
      return std::unexpected(
          HostProblem{HostProblemKind::failed, unloaded_text(call.assistant_name)});
    // Neither outcome explains a missing host, so both end with the generic stopped-unexpectedly
    // text.
    case HostState::LoadOutcome::loaded:
    case HostState::LoadOutcome::exited:
      break;
  }
  return std::unexpected(
      HostProblem{HostProblemKind::failed, stopped_unexpectedly_text(call.assistant_name)});
}

std::expected<HostReply, HostProblem> ModelHost::release(
    const HostCall& call, const HostState::Use& use,
    std::expected<HostReply, HostCallError> reply) {
  // The host's figures do not say where it ran; the load did.
  if (reply && reply->figures)
    reply->figures->placement = use.placement;
  // A host that died or stopped answering is reported to the state as broken rather than as a
  // finished use.
  bool host_gone = !reply && (reply.error().kind == HostCallFailure::host_gone ||
                              reply.error().kind == HostCallFailure::unreachable);
  bool unloaded =
      state_.end_use(use, reply ? reply->figures : std::nullopt,
                     host_gone ? HostState::UseEnding::host_broke : HostState::UseEnding::finished);
  if (reply)
    return std::move(*reply);
  // Cancellation is checked first, so a cancelled call reports `stopped` even when the host also
  // went away.
  if (reply.error().kind == HostCallFailure::stopped || call.cancel->cancelled())
    return std::unexpected(HostProblem{HostProblemKind::stopped, "stopped"});
  // end_use returning true means the host was unloaded meanwhile, which is a better cause than an
  // unexpected stop.
  if (host_gone && unloaded)
    return std::unexpected(
        HostProblem{HostProblemKind::failed, unloaded_text(call.assistant_name)});
  if (reply.error().kind == HostCallFailure::refused)
    return std::unexpected(HostProblem{HostProblemKind::failed, refused_text(reply.error())});
  return std::unexpected(
      HostProblem{HostProblemKind::failed, stopped_unexpectedly_text(call.assistant_name)});
}

std::expected<HostReply, HostProblem> ModelHost::run_call(const HostCall& call) {
  // The wake-up takes the state's lock, so it is registered before that lock is held.
  auto subscription = call.cancel->on_cancel([this] { state_.wake_callers(); });
  auto use = acquire(call);
  if (!use)
    return std::unexpected(use.error());
  // A host just started may hold a saved reading that goes further than this prompt: reading
  // it again would only cut that reading short.
  if (call.options.read_only && call.options.slot == HostSlot::chat &&
      state_.chat_slot_holds(call.prompt)) {
    // The use is handed back without figures, and the host is never asked.
    state_.end_use(*use, std::nullopt, HostState::UseEnding::finished);
    return HostReply{};
  }
  auto reply =
      stream_completion(use->socket, call.prompt, call.options, call.on_text, *call.cancel);
  return release(call, *use, std::move(reply));
}

ModelHost::SlotReading ModelHost::reading_of(const HostCall& call) const {
  return SlotReading{call.prompt, call.identity, state_.host_pid()};
}

std::expected<HostReply, HostProblem> ModelHost::complete(const HostCall& call) {
  // The slot is an index into the two-element arrays, so HostSlot values must be 0 or 1.
  size_t slot = static_cast<size_t>(call.options.slot);
  {
    std::lock_guard lock(reading_mutex_);
    // The counter is raised before the read-ahead is cancelled, so read_ahead, which checks it
    // under the same lock, cannot start a new one while this call runs.
    ++calls_running_[slot];
    if (reading_ahead_ != nullptr)
      reading_ahead_->cancel();
  }
  auto reply = run_call(call);
  // On failure the chat slot's contents are unknown, so its reading is recorded as "".
  if (call.options.slot == HostSlot::chat)
    state_.set_chat_reading(call.identity, reply ? call.prompt : "");
  std::lock_guard lock(reading_mutex_);
  --calls_running_[slot];
  // What the slot holds now is this prompt with its reply after it, or an unknown part of it.
  last_read_[slot] = reply ? reading_of(call) : SlotReading{};
  return reply;
}

std::expected<void, HostProblem> ModelHost::read_ahead(const HostCall& call) {
  size_t slot = static_cast<size_t>(call.options.slot);
  // own lives on this stack frame; reading_ahead_ points to it only until the last locked block
  // below.
  platform::CancelSignal own;
  {
    std::lock_guard lock(reading_mutex_);
    // Example: a read-ahead of the prompt last read on this slot by the same host process returns
    // at once. So does one while any call runs on the slot.
    if (last_read_[slot] == reading_of(call) || calls_running_[slot] > 0)
      return {};
    if (reading_ahead_ != nullptr)
      reading_ahead_->cancel();  // the newer prompt is the one a call will begin with
    reading_ahead_ = &own;
  }
  // Cancelling the caller's signal also cancels the read-ahead's own signal.
  auto forward = call.cancel->on_cancel([&own] { own.cancel(); });
  HostCall reading = call;
  reading.options.read_only = true;
  reading.cancel = &own;
  reading.on_text = [](std::string_view) {};
  auto reply = run_call(reading);
  // run_call may have returned early because the slot already held this prompt; then the state's
  // reading is left as it is.
  if (call.options.slot == HostSlot::chat && !state_.chat_slot_holds(call.prompt))
    state_.set_chat_reading(call.identity, reply ? call.prompt : "");
  std::lock_guard lock(reading_mutex_);
  // A newer read-ahead may have replaced the pointer; only our own entry is cleared.
  if (reading_ahead_ == &own)
    reading_ahead_ = nullptr;
  // On failure last_read_ keeps its previous value.
  if (!reply)
    return std::unexpected(reply.error());
  last_read_[slot] = reading_of(call);
  return {};
}

std::string ModelHost::last_prompt(HostSlot slot) {
  std::lock_guard lock(reading_mutex_);
  return last_read_[static_cast<size_t>(slot)].prompt;
}

namespace {

std::mutex g_host_mutex;
std::unique_ptr<ModelHost> g_host;

}  // namespace

ModelHost* model_host() {
  // The pointer is returned after the lock is released, so it stays valid only because g_host is
  // never reset here.
  std::lock_guard lock(g_host_mutex);
  return g_host.get();
}

void enable_model_host() {
  std::lock_guard lock(g_host_mutex);
  if (!g_host)
    g_host = std::make_unique<ModelHost>(ModelHost::default_settings());
}

std::string last_prompt_read(HostSlot slot) {
  ModelHost* host = model_host();
  return host != nullptr ? host->last_prompt(slot) : std::string();
}

void unload_model(ChatReading reading) {
  if (ModelHost* host = model_host())
    host->unload(reading == ChatReading::save ? HostState::StopReading::save
                                              : HostState::StopReading::drop);
}

void shut_down_model_host() {
  std::lock_guard lock(g_host_mutex);
  // g_host_mutex is held through the join, so model_host() blocks until the host has shut down.
  if (g_host)
    g_host->shut_down();
}

void remove_saved_readings_of(const std::filesystem::path& model) {
  auto folder = SavedReadings::default_folder();
  if (!folder)
    return;
  // The lock makes a keeper save either finish first and be removed, or see the removal and save
  // nothing.
  auto lock = SavedReadings::hold();
  SavedReadings(*folder, SavedReadings::k_default_limit).remove_model(model);
}

std::expected<void, std::string> forget_saved_readings() {
  auto folder = SavedReadings::default_folder();
  // With no readings folder there is nothing to forget, which counts as success.
  if (!folder)
    return {};
  auto lock = SavedReadings::hold();
  auto removed = SavedReadings(*folder, SavedReadings::k_default_limit).remove_all();
  if (!removed)
    return std::unexpected("Could not remove the saved readings: " + removed.error());
  return {};
}

}  // namespace pennowl::runtime
