/*
 * Holds the state that request threads and the keeper thread share, and changes it only under
 * mutex_. Each transition updates the Load, Callers, Reading and Orders parts together and then
 * wakes the other side. Callers go through take_use: it fills orders_ with a stop or a load, rings
 * the doorbell, then waits on changed_ until the keeper reports through load_succeeded or
 * load_failed; end_use gives the use back. The keeper drains orders_ with take_orders, reports
 * each process it starts, and ends a host through begin_idle_stop or publish_not_loaded. Status
 * events are built under the lock but sent after it is released.
 */
#include "runtime/host/state.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/file_io.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace pennowl::runtime {

namespace {

using Clock = std::chrono::steady_clock;

// Two paths count as one file when they are equal after lexical normalisation, or else when the
// file system says they name the same file. The error_code overload turns a missing file or any
// error into false instead of an exception.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.lexically_normal() == b.lexically_normal())
    return true;
  std::error_code error;
  return std::filesystem::equivalent(a, b, error) && !error;
}

}  // namespace

// Absent when the platform cannot read the file's identity, so a missing model file gives a
// nullopt stamp, which equals only another nullopt.
std::optional<FileStamp> stamp_of(const std::filesystem::path& file) {
  std::optional<platform::FileIdentity> identity = platform::file_identity(file);
  if (!identity)
    return std::nullopt;
  FileStamp stamp;
  stamp.device = identity->device;
  stamp.inode = identity->inode;
  stamp.size = static_cast<std::int64_t>(identity->size);
  stamp.modified_ns = identity->modified_ns;
  return stamp;
}

HostState::HostState(std::optional<std::chrono::milliseconds> fixed_idle_limit)
    : fixed_idle_limit_(fixed_idle_limit) {
  // Without a doorbell, ring_keeper does nothing and the keeper has to look for orders on its own.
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
  callers_.status_events = std::move(events);
}

void HostState::set_keep_loaded(std::chrono::milliseconds keep_loaded) {
  std::lock_guard lock(mutex_);
  // A fixed limit beats any value the callers give: fixed 50 ms with keep_loaded of 10 minutes
  // gives 50 ms. The ring makes the keeper work out the idle time again with the new limit.
  callers_.idle_limit = fixed_idle_limit_.value_or(keep_loaded);
  ring_keeper();
}

std::uint64_t HostState::order_load_locked(const HostIdentity& identity,
                                           const std::vector<LayerSetting>& attempts,
                                           const std::optional<FileStamp>& stamp) {
  // Each order gets a fresh generation, so a result left in load_.result by an earlier load is
  // never taken as this one's.
  std::uint64_t generation = ++load_.generation;
  orders_.load = LoadOrder{identity, attempts, generation};
  load_.stage = Stage::loading;
  load_.identity = identity;
  load_.stamp = stamp;
  // A new load wants its reading saved again, which clears a drop asked for the previous host.
  reading_.drop = false;
  ring_keeper();
  return generation;
}

void HostState::order_stop_locked() {
  // A second stop, or a stop with nothing running, changes nothing, so deliberate_stops counts
  // each stop once.
  if (load_.stage == Stage::not_loaded || load_.stage == Stage::stopping)
    return;
  load_.stage = Stage::stopping;
  orders_.stop = true;
  ++callers_.deliberate_stops;
  ring_keeper();
}

std::expected<HostState::Use, HostState::NoUse> HostState::take_use(
    const HostIdentity& identity, const std::vector<LayerSetting>& attempts,
    const platform::CancelSignal& cancel) {
  // The stamp is read before the lock because it touches the file system. A model file replaced on
  // disk gives a new stamp, so the loaded host no longer counts as the same.
  auto stamp = stamp_of(identity.model);
  std::optional<std::uint64_t> awaited;
  std::unique_lock lock(mutex_);
  // An identity whose host never became ready is refused at once, with the problem recorded when
  // it was given up, and is not loaded again.
  if (std::find(load_.given_up.begin(), load_.given_up.end(), identity) != load_.given_up.end())
    return std::unexpected(NoUse{Refusal::given_up, LoadOutcome::never_ready, load_.problem});
  for (;;) {
    if (cancel.cancelled())
      return std::unexpected(NoUse{Refusal::cancelled, LoadOutcome::unloaded, ""});
    if (orders_.shut_down)
      return std::unexpected(NoUse{Refusal::shutting_down, LoadOutcome::unloaded, ""});
    bool same = load_.identity == identity && load_.stamp == stamp;
    // Only the result of the load this caller ordered or joined counts. A failure ends the wait; a
    // success clears awaited, and the next check finds the stage loaded.
    if (awaited && load_.result && load_.result->generation == *awaited) {
      if (load_.result->outcome != LoadOutcome::loaded)
        return std::unexpected(
            NoUse{Refusal::load_failed, load_.result->outcome, load_.result->detail});
      awaited.reset();
    }
    if (load_.stage == Stage::loaded && same) {
      ++callers_.in_use;
      return Use{load_.socket, callers_.deliberate_stops, load_.placement};
    }
    // A load already under way for the same identity and stamp is joined by waiting for its
    // generation.
    if (load_.stage == Stage::loading && same) {
      awaited = load_.generation;
    } else if (load_.stage == Stage::loaded && callers_.in_use == 0) {
      order_stop_locked();  // another model, setting or file: make room
    } else if (load_.stage == Stage::not_loaded && !orders_.stop) {
      awaited = order_load_locked(identity, attempts, stamp);
      // The lock is dropped because publish_status takes it itself. The loop then looks again
      // without waiting, since the state may have changed in between.
      lock.unlock();
      publish_status();
      lock.lock();
      continue;
    }
    // Every other case (stopping, loading another identity, loaded but in use) waits for a notify.
    // A cancel is only seen after wake_callers or another notify.
    changed_.wait(lock);
  }
}

bool HostState::end_use(const Use& use, const std::optional<CompletionFigures>& figures,
                        UseEnding ending) {
  bool stopped_on_purpose = false;
  {
    std::lock_guard lock(mutex_);
    --callers_.in_use;
    callers_.last_used = Clock::now();
    if (figures)
      callers_.last_figures = figures;
    // The counter moved since take_use exactly when a stop or shut-down was ordered during the
    // use: stops_seen 3 against deliberate_stops 4 gives true.
    stopped_on_purpose = callers_.deliberate_stops != use.stops_seen;
    // A broken connection stops the host only when no deliberate stop explains it and the host is
    // still loaded.
    if (ending == UseEnding::host_broke && !stopped_on_purpose && load_.stage == Stage::loaded)
      order_stop_locked();
    // last_used was just reset, so the keeper must work out the idle deadline again.
    ring_keeper();  // the idle time starts now
  }
  // Wakes callers waiting for in_use to reach zero before they stop a host of another identity.
  changed_.notify_all();
  publish_status();
  return stopped_on_purpose;
}

void HostState::order_stop(StopReading reading) {
  {
    std::lock_guard lock(mutex_);
    if (reading == StopReading::drop)
      reading_.drop = true;
    order_stop_locked();
  }
  changed_.notify_all();
}

void HostState::order_stop_of(const std::filesystem::path& model, StopReading reading) {
  {
    std::lock_guard lock(mutex_);
    // The call does nothing when no identity is held or another file runs. same_file lets a
    // differently spelled path to the same file match.
    if (!load_.identity || !same_file(load_.identity->model, model))
      return;
    if (reading == StopReading::drop)
      reading_.drop = true;
    order_stop_locked();
  }
  changed_.notify_all();
}

void HostState::set_chat_reading(const HostIdentity& identity, std::string prompt) {
  std::lock_guard lock(mutex_);
  // A reading for another identity, or from before any process started, is ignored so it is never
  // saved under the wrong host.
  if (load_.identity != identity || !load_.pid)
    return;
  reading_.prompt = std::move(prompt);
  reading_.changed = true;
}

bool HostState::chat_slot_holds(std::string_view prompt) const {
  std::lock_guard lock(mutex_);
  // An empty prompt never counts as held, and no reading counts unless the host is loaded.
  return load_.stage == Stage::loaded && !prompt.empty() && reading_.prompt.starts_with(prompt);
}

void HostState::order_shut_down() {
  {
    std::lock_guard lock(mutex_);
    orders_.shut_down = true;
    // Bumped so that uses still running see a deliberate stop in end_use.
    ++callers_.deliberate_stops;
    ring_keeper();
  }
  changed_.notify_all();
}

void HostState::wake_callers() {
  std::lock_guard lock(mutex_);
  // Notifying under the lock keeps a caller between its cancel check and its wait from missing the
  // wake.
  changed_.notify_all();
}

// --- Either side ---

ModelStatus HostState::status_locked() const {
  ModelStatus status;
  // A stopping or not-loaded host shows as not_loaded with no model name.
  if ((load_.stage == Stage::loading || load_.stage == Stage::loaded) && load_.identity) {
    status.state = load_.stage == Stage::loaded ? ModelState::loaded : ModelState::loading;
    status.model_name = platform::path_text(load_.identity->model.filename());
  }
  if (load_.stage == Stage::loaded && load_.pid)
    status.resident_bytes = platform::resident_memory_bytes(*load_.pid);
  if (load_.stage == Stage::loaded)
    status.placement = load_.placement;
  status.preparing_graphics = load_.stage == Stage::loading && load_.preparing_graphics;
  status.last_call = callers_.last_figures;
  status.problem = load_.problem;
  // The note shows only while a host is loading or loaded. The flag itself stays set until the
  // next process starts.
  if (load_.shifting_unsupported && status.state != ModelState::not_loaded)
    status.reading_note = std::string(k_no_shift_note);
  return status;
}

ModelStatus HostState::status() const {
  std::lock_guard lock(mutex_);
  return status_locked();
}

std::optional<platform::ProcessId> HostState::host_pid() const {
  std::lock_guard lock(mutex_);
  return load_.pid;
}

void HostState::publish_status() {
  std::shared_ptr<core::EventSink> events;
  ModelStatus status;
  {
    std::lock_guard lock(mutex_);
    // The sink and the status are copied under the lock, so emit runs without mutex_ held.
    events = callers_.status_events;
    status = status_locked();
  }
  if (events)
    events->emit("model_status", to_json(status));
}

// --- The keeper's side ---

HostState::Orders HostState::take_orders() {
  std::lock_guard lock(mutex_);
  Orders orders;
  orders.shut_down = orders_.shut_down;
  // Stop and load are one-shot and cleared as they are taken. shut_down is read but left set, so
  // every later take reports it.
  orders.stop = std::exchange(orders_.stop, false);
  orders.load = std::exchange(orders_.load, std::nullopt);
  return orders;
}

void HostState::host_started(platform::ProcessId pid) {
  bool was_preparing = false;
  {
    std::lock_guard lock(mutex_);
    load_.pid = pid;
    // Each process starts fresh: the shift flag and the previous process's reading do not carry
    // over.
    load_.shifting_unsupported = false;
    reading_.prompt.clear();
    reading_.changed = false;
    // A new attempt (fewer layers, or the processor) has not been seen on a device yet.
    was_preparing = std::exchange(load_.preparing_graphics, false);
  }
  // Published only when a preparing notice was removed, because nothing else here changes what the
  // status shows.
  if (was_preparing)
    publish_status();
}

void HostState::reading_restored(std::string prompt) {
  std::lock_guard lock(mutex_);
  reading_.prompt = std::move(prompt);
  reading_.changed = false;
}

std::optional<std::string> HostState::reading_to_save() const {
  std::lock_guard lock(mutex_);
  // Nothing is saved while a call still uses the host, when the reading is to be dropped, or when
  // the slot read nothing since its load or restore.
  if (reading_.drop || callers_.in_use > 0 || !reading_.changed)
    return std::nullopt;
  return reading_.prompt;
}

void HostState::shifting_unsupported() {
  {
    std::lock_guard lock(mutex_);
    load_.shifting_unsupported = true;
  }
  publish_status();
}

bool HostState::stop_ordered() const {
  std::lock_guard lock(mutex_);
  return orders_.stop || orders_.shut_down;
}

void HostState::preparing_graphics(const LoadOrder& order) {
  {
    std::lock_guard lock(mutex_);
    // A notice for an older or finished load, or one already shown, is ignored. The generation
    // check keeps a slow earlier order from flagging the current load.
    if (load_.stage != Stage::loading || order.generation != load_.generation ||
        load_.preparing_graphics)
      return;
    load_.preparing_graphics = true;
  }
  publish_status();
}

void HostState::load_succeeded(const LoadOrder& order, const std::filesystem::path& socket,
                               std::string placement) {
  {
    std::lock_guard lock(mutex_);
    // Tagged with the order's generation so that only callers awaiting this load take it.
    load_.result = LoadResult{order.generation, LoadOutcome::loaded, ""};
    load_.stage = Stage::loaded;
    load_.socket = socket;
    load_.placement = std::move(placement);
    load_.preparing_graphics = false;
    load_.problem.clear();
    // The idle clock starts at the load, so a host nobody uses still stops after idle_limit.
    callers_.last_used = Clock::now();
  }
  changed_.notify_all();
  publish_status();
}

void HostState::load_failed(const LoadOrder& order, LoadOutcome outcome, std::string detail) {
  {
    std::lock_guard lock(mutex_);
    // never_ready gives the identity up for good. never_ready and no_socket also set the problem
    // shown to the page; other outcomes leave the last problem as it was.
    if (outcome == LoadOutcome::never_ready)
      load_.given_up.push_back(order.identity);
    if (outcome == LoadOutcome::never_ready || outcome == LoadOutcome::no_socket)
      load_.problem = detail;
    load_.result = LoadResult{order.generation, outcome, std::move(detail)};
    // The host is cleared in the same locked step, so woken callers see not_loaded and their
    // result together.
    forget_host_locked();
  }
  changed_.notify_all();
  publish_status();
}

bool HostState::begin_idle_stop() {
  std::lock_guard lock(mutex_);
  // Last used 9 minutes ago with a 10-minute limit gives false; at 10 minutes it gives true.
  bool idle = load_.stage == Stage::loaded && callers_.in_use == 0 &&
              Clock::now() - callers_.last_used >= callers_.idle_limit;
  if (!idle)
    return false;
  // No stop order is set, since it is the keeper itself that stops the host.
  load_.stage = Stage::stopping;
  ++callers_.deliberate_stops;
  return true;
}

void HostState::forget_host_locked() {
  // given_up, problem, result and generation are kept, so refusals and load results outlive the
  // host.
  load_.stage = Stage::not_loaded;
  load_.identity.reset();
  load_.stamp.reset();
  load_.pid.reset();
  load_.placement.clear();
  reading_.prompt.clear();
  reading_.changed = false;
  load_.preparing_graphics = false;
}

void HostState::publish_not_loaded() {
  {
    std::lock_guard lock(mutex_);
    // Already forgotten: no wake and no event.
    if (load_.stage == Stage::not_loaded && !load_.identity)
      return;
    forget_host_locked();
  }
  changed_.notify_all();
  publish_status();
}

std::optional<std::chrono::milliseconds> HostState::time_until_idle() const {
  std::lock_guard lock(mutex_);
  if (load_.stage != Stage::loaded || callers_.in_use > 0)
    return std::nullopt;
  // Negative once the limit has passed: last used 11 minutes ago with a 10-minute limit gives
  // -60000 ms.
  return std::chrono::duration_cast<std::chrono::milliseconds>(callers_.last_used +
                                                               callers_.idle_limit - Clock::now());
}

}  // namespace pennowl::runtime
