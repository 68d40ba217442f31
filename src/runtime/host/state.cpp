#include "runtime/host/state.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace pennowl::runtime {

namespace {

using Clock = std::chrono::steady_clock;

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.lexically_normal() == b.lexically_normal())
    return true;
  std::error_code error;
  return std::filesystem::equivalent(a, b, error) && !error;
}

}  // namespace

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

HostState::HostState(std::optional<std::chrono::milliseconds> fixed_idle_limit)
    : fixed_idle_limit_(fixed_idle_limit) {
  if (auto made = platform::Wakeup::create())
    doorbell_ = std::move(*made);
}

void HostState::ring_keeper() const {
  if (doorbell_)
    doorbell_->notify();
}

// --- The callers' side ---

void HostState::send_status_to(std::shared_ptr<core::EventSink> events) {
  if (!events)
    return;
  std::lock_guard lock(mutex_);
  status_events_ = std::move(events);
}

void HostState::set_keep_loaded(std::chrono::milliseconds keep_loaded) {
  std::lock_guard lock(mutex_);
  idle_limit_ = fixed_idle_limit_.value_or(keep_loaded);
  ring_keeper();
}

std::uint64_t HostState::order_load_locked(const HostIdentity& identity,
                                           const std::vector<LayerSetting>& attempts,
                                           const std::optional<FileStamp>& stamp) {
  std::uint64_t generation = ++generation_;
  load_order_ = LoadOrder{identity, attempts, generation};
  stage_ = Stage::loading;
  identity_ = identity;
  stamp_ = stamp;
  drop_reading_ = false;
  ring_keeper();
  return generation;
}

void HostState::order_stop_locked() {
  if (stage_ == Stage::not_loaded || stage_ == Stage::stopping)
    return;
  stage_ = Stage::stopping;
  stop_order_ = true;
  ++deliberate_stops_;
  ring_keeper();
}

std::expected<HostState::Use, HostState::NoUse> HostState::take_use(
    const HostIdentity& identity, const std::vector<LayerSetting>& attempts,
    const platform::CancelSignal& cancel) {
  auto stamp = stamp_of(identity.model);
  std::optional<std::uint64_t> awaited;
  std::unique_lock lock(mutex_);
  if (std::find(given_up_.begin(), given_up_.end(), identity) != given_up_.end())
    return std::unexpected(NoUse{Refusal::given_up, LoadOutcome::never_ready, problem_});
  for (;;) {
    if (cancel.cancelled())
      return std::unexpected(NoUse{Refusal::cancelled, LoadOutcome::unloaded, ""});
    if (shutting_down_)
      return std::unexpected(NoUse{Refusal::shutting_down, LoadOutcome::unloaded, ""});
    bool same = identity_ == identity && stamp_ == stamp;
    if (awaited && load_result_ && load_result_->generation == *awaited) {
      if (load_result_->outcome != LoadOutcome::loaded)
        return std::unexpected(
            NoUse{Refusal::load_failed, load_result_->outcome, load_result_->detail});
      awaited.reset();
    }
    if (stage_ == Stage::loaded && same) {
      ++in_use_;
      return Use{socket_, deliberate_stops_, placement_};
    }
    if (stage_ == Stage::loading && same) {
      awaited = generation_;
    } else if (stage_ == Stage::loaded && in_use_ == 0) {
      order_stop_locked();  // another model, setting or file: make room
    } else if (stage_ == Stage::not_loaded && !stop_order_) {
      awaited = order_load_locked(identity, attempts, stamp);
      lock.unlock();
      publish_status();
      lock.lock();
      continue;
    }
    changed_.wait(lock);
  }
}

bool HostState::end_use(const Use& use, const std::optional<CompletionFigures>& figures,
                        UseEnding ending) {
  bool stopped_on_purpose = false;
  {
    std::lock_guard lock(mutex_);
    --in_use_;
    last_used_ = Clock::now();
    if (figures)
      last_figures_ = figures;
    stopped_on_purpose = deliberate_stops_ != use.stops_seen;
    if (ending == UseEnding::host_broke && !stopped_on_purpose && stage_ == Stage::loaded)
      order_stop_locked();
    ring_keeper();  // the idle time starts now
  }
  changed_.notify_all();
  publish_status();
  return stopped_on_purpose;
}

void HostState::order_stop(StopReading reading) {
  {
    std::lock_guard lock(mutex_);
    if (reading == StopReading::drop)
      drop_reading_ = true;
    order_stop_locked();
  }
  changed_.notify_all();
}

void HostState::order_stop_of(const std::filesystem::path& model, StopReading reading) {
  {
    std::lock_guard lock(mutex_);
    if (!identity_ || !same_file(identity_->model, model))
      return;
    if (reading == StopReading::drop)
      drop_reading_ = true;
    order_stop_locked();
  }
  changed_.notify_all();
}

void HostState::set_chat_reading(const HostIdentity& identity, std::string prompt) {
  std::lock_guard lock(mutex_);
  if (identity_ != identity || !pid_)
    return;
  chat_reading_ = std::move(prompt);
  chat_changed_ = true;
}

bool HostState::chat_slot_holds(std::string_view prompt) const {
  std::lock_guard lock(mutex_);
  return stage_ == Stage::loaded && !prompt.empty() && chat_reading_.starts_with(prompt);
}

void HostState::order_shut_down() {
  {
    std::lock_guard lock(mutex_);
    shutting_down_ = true;
    ++deliberate_stops_;
    ring_keeper();
  }
  changed_.notify_all();
}

void HostState::wake_callers() {
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

// --- Either side ---

ModelStatus HostState::status_locked() const {
  ModelStatus status;
  if ((stage_ == Stage::loading || stage_ == Stage::loaded) && identity_) {
    status.state = stage_ == Stage::loaded ? ModelState::loaded : ModelState::loading;
    status.model_name = platform::lossy_utf8(identity_->model.filename().native());
  }
  if (stage_ == Stage::loaded && pid_)
    status.resident_bytes = platform::resident_memory_bytes(*pid_);
  if (stage_ == Stage::loaded)
    status.placement = placement_;
  status.preparing_graphics = stage_ == Stage::loading && preparing_graphics_;
  status.last_call = last_figures_;
  status.problem = problem_;
  if (shifting_unsupported_ && status.state != ModelState::not_loaded)
    status.reading_note = std::string(k_no_shift_note);
  return status;
}

ModelStatus HostState::status() const {
  std::lock_guard lock(mutex_);
  return status_locked();
}

std::optional<pid_t> HostState::host_pid() const {
  std::lock_guard lock(mutex_);
  return pid_;
}

void HostState::publish_status() {
  std::shared_ptr<core::EventSink> events;
  ModelStatus status;
  {
    std::lock_guard lock(mutex_);
    events = status_events_;
    status = status_locked();
  }
  if (events)
    events->emit("model_status", to_json(status));
}

// --- The keeper's side ---

HostState::Orders HostState::take_orders() {
  std::lock_guard lock(mutex_);
  Orders orders;
  orders.shut_down = shutting_down_;
  orders.stop = std::exchange(stop_order_, false);
  orders.load = std::exchange(load_order_, std::nullopt);
  return orders;
}

void HostState::host_started(pid_t pid) {
  bool was_preparing = false;
  {
    std::lock_guard lock(mutex_);
    pid_ = pid;
    shifting_unsupported_ = false;
    chat_reading_.clear();
    chat_changed_ = false;
    // A new attempt (fewer layers, or the processor) has not been seen on a device yet.
    was_preparing = std::exchange(preparing_graphics_, false);
  }
  if (was_preparing)
    publish_status();
}

void HostState::reading_restored(std::string prompt) {
  std::lock_guard lock(mutex_);
  chat_reading_ = std::move(prompt);
  chat_changed_ = false;
}

std::optional<std::string> HostState::reading_to_save() const {
  std::lock_guard lock(mutex_);
  if (drop_reading_ || in_use_ > 0 || !chat_changed_)
    return std::nullopt;
  return chat_reading_;
}

void HostState::shifting_unsupported() {
  {
    std::lock_guard lock(mutex_);
    shifting_unsupported_ = true;
  }
  publish_status();
}

bool HostState::stop_ordered() const {
  std::lock_guard lock(mutex_);
  return stop_order_ || shutting_down_;
}

void HostState::preparing_graphics(const LoadOrder& order) {
  {
    std::lock_guard lock(mutex_);
    if (stage_ != Stage::loading || order.generation != generation_ || preparing_graphics_)
      return;
    preparing_graphics_ = true;
  }
  publish_status();
}

void HostState::load_succeeded(const LoadOrder& order, const std::filesystem::path& socket,
                               std::string placement) {
  {
    std::lock_guard lock(mutex_);
    load_result_ = LoadResult{order.generation, LoadOutcome::loaded, ""};
    stage_ = Stage::loaded;
    socket_ = socket;
    placement_ = std::move(placement);
    preparing_graphics_ = false;
    problem_.clear();
    last_used_ = Clock::now();
  }
  changed_.notify_all();
  publish_status();
}

void HostState::load_failed(const LoadOrder& order, LoadOutcome outcome, std::string detail) {
  {
    std::lock_guard lock(mutex_);
    if (outcome == LoadOutcome::never_ready)
      given_up_.push_back(order.identity);
    if (outcome == LoadOutcome::never_ready || outcome == LoadOutcome::no_socket)
      problem_ = detail;
    load_result_ = LoadResult{order.generation, outcome, std::move(detail)};
    forget_host_locked();
  }
  changed_.notify_all();
  publish_status();
}

bool HostState::begin_idle_stop() {
  std::lock_guard lock(mutex_);
  bool idle = stage_ == Stage::loaded && in_use_ == 0 && Clock::now() - last_used_ >= idle_limit_;
  if (!idle)
    return false;
  stage_ = Stage::stopping;
  ++deliberate_stops_;
  return true;
}

void HostState::forget_host_locked() {
  stage_ = Stage::not_loaded;
  identity_.reset();
  stamp_.reset();
  pid_.reset();
  placement_.clear();
  chat_reading_.clear();
  chat_changed_ = false;
  preparing_graphics_ = false;
}

void HostState::publish_not_loaded() {
  {
    std::lock_guard lock(mutex_);
    if (stage_ == Stage::not_loaded && !identity_)
      return;
    forget_host_locked();
  }
  changed_.notify_all();
  publish_status();
}

std::optional<std::chrono::milliseconds> HostState::time_until_idle() const {
  std::lock_guard lock(mutex_);
  if (stage_ != Stage::loaded || in_use_ > 0)
    return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(last_used_ + idle_limit_ -
                                                               Clock::now());
}

}  // namespace pennowl::runtime
