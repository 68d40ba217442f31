/*
 * Runs the single thread that owns the model host process. Each turn it takes the orders callers
 * left under the host's mutex and ends the child for a stop or shut-down. It then starts a new
 * load, and either advances the load's attempts or watches a loaded host for an exit and for
 * idleness. Last, it sleeps in poll on the wake-up descriptor and the child's output pipes.
 * Results reach callers only through the ModelHost's shared fields, set under its mutex and
 * followed by a notify on its condition variable and a status event.
 */
#include "runtime/host_keeper.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

#include "runtime/host_client.hpp"

namespace pennowl::runtime {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// While a load is in progress the loop turns every 50 ms, because readiness is found by polling
// the health check, not by a signal.
constexpr int k_load_poll_ms = 50;
// A loaded host is checked for an exit at least once a second; the idle deadline can make the wait
// shorter.
constexpr int k_watch_poll_ms = 1000;
// After SIGTERM, end_child waits up to 1500 ms, looking every 20 ms, before dropping the child.
constexpr milliseconds k_stop_grace{1500};
constexpr milliseconds k_stop_poll{20};

// Reported only when every attempt failed and at least one of them timed out rather than exited.
constexpr std::string_view k_never_ready =
    "The model could not be kept loaded: the model host did not become ready in time, so each "
    "message loads the model again.";

// Environment that would change how the host listens or answers (its own settings and API key).
const std::vector<std::string> k_withheld_environment{"LLAMA_ARG_*", "LLAMA_API_KEY"};

}  // namespace

// When no wake-up descriptor can be created, wakeup_ stays empty and wait_for_activity falls back
// to polling every k_load_poll_ms.
ModelHost::Keeper::Keeper(ModelHost& host)
    : host_(host), log_(host.settings_.log_file, host.settings_.log_limit_bytes) {
  if (auto made = platform::Wakeup::create())
    wakeup_ = std::move(*made);
}

// Makes the keeper's poll return early so a new order is seen at once; without a wake-up
// descriptor it does nothing, and the order waits for the next timed turn.
void ModelHost::Keeper::wake() const {
  if (wakeup_)
    wakeup_->notify();
}

// Within a turn, stop and shut-down are handled before a new load. A stop and a load taken
// together therefore end the old child before the new one starts, and a shut-down returns before
// any load begins.
void ModelHost::Keeper::run() {
  for (;;) {
    Orders orders = take_orders();
    if (orders.shut_down || orders.stop) {
      end_child();
      // A load still in progress is answered as unloaded, so callers waiting on its result are
      // released.
      if (load_)
        finish_load(LoadOutcome::unloaded, "");
      publish_not_loaded();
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

// The stop flag and the load order are cleared as they are taken, so each is acted on once;
// shutting_down_ is only read, so it is seen again on every later turn.
ModelHost::Keeper::Orders ModelHost::Keeper::take_orders() {
  std::lock_guard lock(host_.mutex_);
  Orders orders;
  orders.shut_down = host_.shutting_down_;
  orders.stop = std::exchange(host_.stop_order_, false);
  orders.load = std::exchange(host_.load_order_, std::nullopt);
  return orders;
}

// An order with no attempts fails at once as exited, without starting a process.
void ModelHost::Keeper::begin_load(LoadOrder order) {
  load_ = std::move(order);
  attempt_ = 0;
  any_timeout_ = false;
  if (load_->attempts.empty()) {
    finish_load(LoadOutcome::exited, "");
    return;
  }
  start_attempt();
}

// Each attempt prepares the socket path again and runs the server with the arguments of
// attempts[attempt_]; the pid is published under the host's mutex.
void ModelHost::Keeper::start_attempt() {
  auto socket = prepare_host_socket(host_.settings_.socket_folder);
  if (!socket) {
    // A socket failure ends the whole load; the remaining attempts are not tried.
    finish_load(LoadOutcome::no_socket, "The model could not be kept loaded: " + socket.error() +
                                            ". Each message loads the model again.");
    return;
  }
  socket_ = *socket;
  platform::ProcessOptions options;
  options.program = load_->identity.server;
  options.arguments =
      host_arguments(load_->identity.model.string(), socket_, load_->attempts[attempt_]);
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
  deadline_ = Clock::now() + host_.settings_.ready_limit;
  std::lock_guard lock(host_.mutex_);
  host_.pid_ = child_->pid();
}

// An exit is checked before readiness, so a child that died moves straight on to the next attempt.
void ModelHost::Keeper::advance_load() {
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
    {
      std::lock_guard lock(host_.mutex_);
      if (host_.stop_order_ || host_.shutting_down_)
        return;  // the next turn stops it and answers the waiting callers
    }
    finish_load(LoadOutcome::loaded, "");
    return;
  }
  // Example: with a 60 s ready limit, an attempt started at t=0 that still fails the health check
  // at t=60 s is killed and counted as a timeout.
  if (Clock::now() >= deadline_) {
    child_.reset();  // kills and reaps it
    std::error_code ignored;
    std::filesystem::remove(socket_, ignored);
    any_timeout_ = true;
    next_attempt();
  }
}

// Example: with three attempts where the first times out and the other two exit, the load ends as
// never_ready, because any_timeout_ stays set across attempts; if all three exit, it ends as
// exited.
void ModelHost::Keeper::next_attempt() {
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

// The result carries the order's generation, so a waiter can tell which load it answers. Success
// publishes the socket and restarts the idle clock; failure clears identity, stamp and pid.
void ModelHost::Keeper::finish_load(LoadOutcome outcome, std::string detail) {
  {
    std::lock_guard lock(host_.mutex_);
    host_.load_result_ = LoadResult{load_->generation, outcome, std::move(detail)};
    if (outcome == LoadOutcome::loaded) {
      host_.state_ = State::loaded;
      host_.socket_ = socket_;
      host_.problem_.clear();
      host_.last_used_ = Clock::now();
    } else {
      host_.state_ = State::not_loaded;
      host_.identity_.reset();
      host_.stamp_.reset();
      host_.pid_.reset();
    }
  }
  load_.reset();
  host_.changed_.notify_all();
  host_.emit_status();
}

// Acts only when the child ended by itself: its last output is logged, the socket is removed and
// the host is published as not loaded.
void ModelHost::Keeper::watch_running() {
  if (!child_ || !child_->try_wait())
    return;
  copy_output();
  child_.reset();
  std::error_code ignored;
  std::filesystem::remove(socket_, ignored);
  publish_not_loaded();
}

// Idle means loaded, no call in use, and at least idle_limit_ since the last use. The state
// becomes stopping under the lock, and the child is ended outside it.
void ModelHost::Keeper::stop_when_idle() {
  {
    std::lock_guard lock(host_.mutex_);
    bool idle = host_.state_ == State::loaded && host_.in_use_ == 0 &&
                Clock::now() - host_.last_used_ >= host_.idle_limit_;
    if (!idle)
      return;
    host_.state_ = State::stopping;
    ++host_.deliberate_stops_;
  }
  end_child();
  publish_not_loaded();
}

// Asks the host to end, and ends it after a grace period.
void ModelHost::Keeper::end_child() {
  if (child_) {
    child_->send_signal(SIGTERM);
    // Output is drained during the grace period, so a child blocked on a full pipe can still exit.
    for (auto limit = Clock::now() + k_stop_grace; Clock::now() < limit;) {
      copy_output();
      if (child_->try_wait())
        break;
      std::this_thread::sleep_for(k_stop_poll);
    }
    copy_output();
    child_.reset();
  }
  // The socket file is removed even when no child was held.
  std::error_code ignored;
  if (!socket_.empty())
    std::filesystem::remove(socket_, ignored);
}

// Returns early when already not loaded with no identity, so repeated calls send no extra status.
void ModelHost::Keeper::publish_not_loaded() {
  {
    std::lock_guard lock(host_.mutex_);
    if (host_.state_ == State::not_loaded && !host_.identity_)
      return;
    host_.state_ = State::not_loaded;
    host_.identity_.reset();
    host_.stamp_.reset();
    host_.pid_.reset();
  }
  host_.changed_.notify_all();
  host_.emit_status();
}

// Gives 50 ms while loading, -1 (no limit) with no child, and 1000 ms while loaded-and-busy or not
// loaded. Otherwise it gives the time left until the idle limit plus 1 ms, clamped to 0..1000.
// Example: last used 400 ms ago with a 1 s limit gives 600 + 1 = 601 ms.
int ModelHost::Keeper::poll_timeout_ms() const {
  if (load_)
    return k_load_poll_ms;
  if (!child_)
    return -1;
  std::lock_guard lock(host_.mutex_);
  if (host_.state_ != State::loaded || host_.in_use_ > 0)
    return k_watch_poll_ms;
  auto left =
      std::chrono::duration_cast<milliseconds>(host_.last_used_ + host_.idle_limit_ - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 0, k_watch_poll_ms));
}

void ModelHost::Keeper::wait_for_activity() {
  // There are at most three descriptors: the wake-up and the child's two pipes, with pipes that
  // copy_output already closed left out.
  std::array<pollfd, 3> polls{};
  nfds_t count = 0;
  if (wakeup_)
    polls[count++] = pollfd{wakeup_->fd(), POLLIN, 0};
  if (child_) {
    for (platform::FileDescriptor* output :
         {&child_->standard_output(), &child_->standard_error()}) {
      if (output->valid())
        polls[count++] = pollfd{output->get(), POLLIN, 0};
    }
  }
  int timeout = poll_timeout_ms();
  if (!wakeup_ && (timeout < 0 || timeout > k_load_poll_ms))
    timeout = k_load_poll_ms;  // without a wake-up descriptor, look for orders often
  // Any readiness clears the wake-up and drains output; new orders are read at the top of the next
  // turn.
  if (::poll(polls.data(), count, timeout) > 0) {
    if (wakeup_)
      wakeup_->clear();
    copy_output();
  }
}

// Moves what the host printed into the log; an output that reached its end is closed. A host
// that prints without pause is read in bounded turns, so orders are still looked at.
void ModelHost::Keeper::copy_output() {
  if (!child_)
    return;
  std::array<char, 65536> buffer;
  for (platform::FileDescriptor* output : {&child_->standard_output(), &child_->standard_error()}) {
    // There are at most 16 reads of 64 KiB per stream per call, about 1 MiB, before the loop goes
    // back to its orders.
    for (int turn = 0; turn < 16 && output->valid(); ++turn) {
      pollfd ready{output->get(), POLLIN, 0};
      if (::poll(&ready, 1, 0) <= 0)
        break;
      ssize_t got = ::read(output->get(), buffer.data(), buffer.size());
      if (got > 0) {
        log_.write(std::string_view(buffer.data(), static_cast<size_t>(got)));
      } else if (got == 0 || errno != EINTR) {
        // End of file, or a read error other than EINTR, closes that stream so it is no longer
        // polled.
        output->reset(-1);
      }
    }
  }
}

}  // namespace pennowl::runtime
