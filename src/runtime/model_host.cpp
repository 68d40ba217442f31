/*
 * Keeps one model server process resident for calls, one instance shared by the whole process.
 * Callers and a keeper object on its own thread coordinate through mutex_, the changed_ condition,
 * load and stop orders, and counters. complete makes a cancel wake waiters, then acquire waits
 * until the host runs for the call's identity and file stamp, ordering a load or the stop of an
 * unused host of another model; the completion is streamed over the socket, and release drops the
 * use count and turns the outcome into a reply or a problem. deliberate_stops_ lets release tell a
 * host stopped on purpose from one that failed.
 */
#include "runtime/model_host.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "core/data_dir.hpp"
#include "platform/utf8.hpp"
#include "runtime/host_client.hpp"
#include "runtime/host_keeper.hpp"
#include "runtime/runtime.hpp"

namespace pennowl::runtime {

namespace {

std::string unloaded_text(const std::string& name) {
  return fmt::format("{} stopped because the model was unloaded.", name);
}

std::string_view state_name(ModelState state) {
  switch (state) {
    case ModelState::loading:
      return "loading";
    case ModelState::loaded:
      return "loaded";
    case ModelState::not_loaded:
      break;
  }
  // Also the answer for any value outside the enum.
  return "not_loaded";
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Text comparison after normalising first; only when it differs is the filesystem asked, and any
  // error counts as different files.
  if (a.lexically_normal() == b.lexically_normal())
    return true;
  std::error_code error;
  return std::filesystem::equivalent(a, b, error) && !error;
}

}  // namespace

// A file rewritten or replaced at the same path gets a new stamp, which acquire treats as another
// model; e.g. an mtime of 2 s and 5 ns gives 2,000,000,005. Empty when stat fails.
std::optional<FileStamp> stamp_of(const std::filesystem::path& file) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0)
    return std::nullopt;
  FileStamp stamp;
  stamp.device = status.st_dev;
  stamp.inode = status.st_ino;
  stamp.size = status.st_size;
  stamp.modified_ns =
      static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
  return stamp;
}

Json to_json(const ModelStatus& status) {
  Json object = Json::object();
  object["state"] = state_name(status.state);
  object["model"] = status.model_name.empty() ? Json(nullptr) : Json(status.model_name);
  object["resident_bytes"] = status.resident_bytes ? Json(*status.resident_bytes) : Json(nullptr);
  if (status.last_call) {
    Json figures = Json::object();
    figures["read_tokens"] = status.last_call->read_tokens;
    figures["reused_tokens"] = status.last_call->reused_tokens;
    figures["prompt_ms"] = status.last_call->prompt_ms;
    figures["predicted_ms"] = status.last_call->predicted_ms;
    object["last_call"] = figures;
  } else {
    object["last_call"] = nullptr;
  }
  object["problem"] = status.problem.empty() ? Json(nullptr) : Json(status.problem);
  return object;
}

ModelHost::Settings ModelHost::default_settings() {
  Settings settings;
  std::filesystem::path data = core::data_dir();
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  // The runtime folder is used only when absolute and valid UTF-8; otherwise the socket lives
  // under the data folder.
  if (runtime_dir != nullptr && runtime_dir[0] == '/' && platform::is_valid_utf8(runtime_dir)) {
    settings.socket_folder = std::filesystem::path(runtime_dir) / "pennowl";
  } else {
    settings.socket_folder = data / "host";
  }
  settings.log_file = data / "model-host.log";
  return settings;
}

ModelHost::ModelHost(Settings settings) : settings_(std::move(settings)) {
  // The keeper runs as long as the process, so libcurl is set up here, not on its first call.
  prepare_host_client();
  // keeper_ exists before the thread starts, so run always has its object.
  keeper_ = std::make_unique<Keeper>(*this);
  keeper_thread_ = std::thread([this] { keeper_->run(); });
}

ModelHost::~ModelHost() {
  shut_down();
}

void ModelHost::shut_down() {
  {
    std::lock_guard lock(mutex_);
    // acquire then refuses with use_runner, and the extra deliberate stop makes calls still
    // running report an unloaded model rather than a failure.
    shutting_down_ = true;
    ++deliberate_stops_;
  }
  changed_.notify_all();
  keeper_->wake();
  // The destructor calls this again; join runs only once.
  if (keeper_thread_.joinable())
    keeper_thread_.join();
}

void ModelHost::order_stop_locked() {
  // Caller holds mutex_. A host already stopped or stopping is left alone, so each stop counts
  // once.
  if (state_ == State::not_loaded || state_ == State::stopping)
    return;
  state_ = State::stopping;
  stop_order_ = true;
  ++deliberate_stops_;
  keeper_->wake();
}

void ModelHost::set_keep_loaded(std::chrono::milliseconds keep_loaded) {
  std::lock_guard lock(mutex_);
  // A fixed idle limit in the settings overrides the one asked for.
  idle_limit_ = settings_.idle_limit.value_or(keep_loaded);
  keeper_->wake();
}

void ModelHost::unload() {
  {
    std::lock_guard lock(mutex_);
    order_stop_locked();
  }
  changed_.notify_all();
}

void ModelHost::unload_model(const std::filesystem::path& model) {
  {
    std::lock_guard lock(mutex_);
    // Stops the host only when it serves that model file.
    if (!identity_ || !same_file(identity_->model, model))
      return;
    order_stop_locked();
  }
  changed_.notify_all();
}

ModelStatus ModelHost::status_locked() const {
  ModelStatus status;
  // A model name only while loading or loaded; resident memory only when loaded with a known pid.
  if ((state_ == State::loading || state_ == State::loaded) && identity_) {
    status.state = state_ == State::loaded ? ModelState::loaded : ModelState::loading;
    status.model_name = platform::lossy_utf8(identity_->model.filename().native());
  }
  if (state_ == State::loaded && pid_)
    status.resident_bytes = platform::resident_memory_bytes(*pid_);
  status.last_call = last_figures_;
  status.problem = problem_;
  return status;
}

ModelStatus ModelHost::status() const {
  std::lock_guard lock(mutex_);
  return status_locked();
}

std::optional<pid_t> ModelHost::host_pid() const {
  std::lock_guard lock(mutex_);
  return pid_;
}

void ModelHost::emit_status() {
  std::shared_ptr<core::EventSink> events;
  ModelStatus status;
  {
    // Copied under the lock, emitted outside it.
    std::lock_guard lock(mutex_);
    events = status_events_;
    status = status_locked();
  }
  if (events)
    events->emit("model_status", to_json(status));
}

std::optional<HostProblem> ModelHost::problem_of(const LoadResult& result, const HostCall& call) {
  switch (result.outcome) {
    case LoadOutcome::loaded:
      return std::nullopt;
    case LoadOutcome::exited:
      return HostProblem{HostProblemKind::failed, stopped_unexpectedly_text(call.assistant_name)};
    case LoadOutcome::could_not_start:
      return HostProblem{
          HostProblemKind::failed,
          fmt::format("Could not start the model runner ({}): {}",
                      platform::lossy_utf8(call.identity.server.native()), result.detail)};
    case LoadOutcome::never_ready:
      // The identity is remembered, so later calls for it go straight to the runner; no_socket
      // records the problem but is not remembered.
      given_up_.push_back(call.identity);
      problem_ = result.detail;
      return HostProblem{HostProblemKind::use_runner, result.detail};
    case LoadOutcome::no_socket:
      problem_ = result.detail;
      return HostProblem{HostProblemKind::use_runner, result.detail};
    case LoadOutcome::unloaded:
      return HostProblem{HostProblemKind::failed, unloaded_text(call.assistant_name)};
  }
  return std::nullopt;
}

// Waits until the host runs for this call's model and setting, starting or restarting it as
// needed, and takes one use of it. Only a host nobody uses is ever stopped for another one.
std::expected<std::filesystem::path, HostProblem> ModelHost::acquire(const HostCall& call,
                                                                     std::uint64_t& stops_seen) {
  // The stamp is read before the lock, so stat does not run while the host is locked.
  auto stamp = stamp_of(call.identity.model);
  std::optional<std::uint64_t> awaited;
  std::unique_lock lock(mutex_);
  if (call.status_events)
    status_events_ = call.status_events;
  idle_limit_ = settings_.idle_limit.value_or(call.keep_loaded);
  if (std::find(given_up_.begin(), given_up_.end(), call.identity) != given_up_.end())
    return std::unexpected(HostProblem{HostProblemKind::use_runner, problem_});
  for (;;) {
    if (call.cancel->cancelled())
      return std::unexpected(HostProblem{HostProblemKind::stopped, "stopped"});
    if (shutting_down_)
      return std::unexpected(HostProblem{HostProblemKind::use_runner, "the app is closing"});
    bool same = identity_ == call.identity && stamp_ == stamp;
    // awaited is the load generation this call waits on; its result decides between success and a
    // problem.
    if (awaited && load_result_ && load_result_->generation == *awaited) {
      if (auto problem = problem_of(*load_result_, call))
        return std::unexpected(*problem);
      awaited.reset();
    }
    if (state_ == State::loaded && same) {
      ++in_use_;
      stops_seen = deliberate_stops_;
      return socket_;
    }
    // Joins a load already running for the same identity.
    if (state_ == State::loading && same) {
      awaited = generation_;
    } else if (state_ == State::loaded && in_use_ == 0) {
      order_stop_locked();  // another model, setting or file: make room
    } else if (state_ == State::not_loaded && !stop_order_) {
      awaited = ++generation_;
      load_order_ = LoadOrder{call.identity, call.attempts, *awaited};
      state_ = State::loading;
      identity_ = call.identity;
      stamp_ = stamp;
      keeper_->wake();
      lock.unlock();
      emit_status();
      lock.lock();
      continue;
    }
    changed_.wait(lock);
  }
}

std::expected<HostReply, HostProblem> ModelHost::release(
    const HostCall& call, std::expected<HostReply, HostCallError> reply, std::uint64_t stops_seen) {
  bool unloaded = false;
  {
    std::lock_guard lock(mutex_);
    --in_use_;
    last_used_ = std::chrono::steady_clock::now();
    if (reply && reply->figures)
      last_figures_ = reply->figures;
    // A changed count since acquire means the host was stopped on purpose during the call.
    unloaded = deliberate_stops_ != stops_seen;
    if (!reply && reply.error().kind == HostCallFailure::host_gone && !unloaded &&
        state_ == State::loaded) {
      order_stop_locked();  // a host that broke a connection is not trusted with the next call
    }
    keeper_->wake();
  }
  changed_.notify_all();
  emit_status();
  if (reply)
    return std::move(*reply);
  // A stop reported by the stream or a cancel of the call ends as stopped, not as a failure.
  if (reply.error().kind == HostCallFailure::stopped || call.cancel->cancelled())
    return std::unexpected(HostProblem{HostProblemKind::stopped, "stopped"});
  if (reply.error().kind == HostCallFailure::host_gone && unloaded)
    return std::unexpected(
        HostProblem{HostProblemKind::failed, unloaded_text(call.assistant_name)});
  return std::unexpected(
      HostProblem{HostProblemKind::failed, stopped_unexpectedly_text(call.assistant_name)});
}

std::expected<HostReply, HostProblem> ModelHost::complete(const HostCall& call) {
  // The wake-up takes the host's lock, so it is registered before that lock is held.
  auto subscription = call.cancel->on_cancel([this] {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  });
  std::uint64_t stops_seen = 0;
  auto socket = acquire(call, stops_seen);
  if (!socket)
    return std::unexpected(socket.error());
  auto reply = stream_completion(*socket, call.prompt, call.on_text, *call.cancel);
  return release(call, std::move(reply), stops_seen);
}

namespace {

std::mutex g_host_mutex;
std::unique_ptr<ModelHost> g_host;

}  // namespace

// Null until enable_model_host; shut_down_model_host keeps the object, so this still returns it.
ModelHost* model_host() {
  std::lock_guard lock(g_host_mutex);
  return g_host.get();
}

void enable_model_host() {
  std::lock_guard lock(g_host_mutex);
  if (!g_host)
    g_host = std::make_unique<ModelHost>(ModelHost::default_settings());
}

ModelStatus model_status() {
  ModelHost* host = model_host();
  return host != nullptr ? host->status() : ModelStatus{};
}

void unload_model() {
  if (ModelHost* host = model_host())
    host->unload();
}

void shut_down_model_host() {
  std::lock_guard lock(g_host_mutex);
  if (g_host)
    g_host->shut_down();
}

}  // namespace pennowl::runtime
