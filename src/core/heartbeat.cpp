/*
 * Runs a repeating timer on a detached thread and retires it through a shared generation counter.
 * A start advances the counter and hands the new value to its task. A stop only advances it. A
 * task returns as soon as the counter no longer equals its own value.
 */
#include "core/heartbeat.hpp"

#include <chrono>
#include <thread>

namespace pennowl::core {

std::atomic<std::uint64_t>& heartbeat_generation() {
  static std::atomic<std::uint64_t> generation{0};
  return generation;
}

std::expected<std::string, std::string> start_heartbeat(std::uint64_t interval_minutes,
                                                        std::shared_ptr<EventSink> events,
                                                        std::shared_ptr<platform::Clock> clock) {
  if (interval_minutes == 0) {
    return std::unexpected(std::string("Interval must be at least 1 minute"));
  }
  // fetch_add answers the old value, so adding 1 gives the new one: from 4 the task gets 5, and
  // every older task now sees a mismatch.
  std::uint64_t generation = heartbeat_generation().fetch_add(1) + 1;
  // The task holds a thread for as long as it is in effect, so it gets its own.
  std::thread([events = std::move(events), interval_minutes, generation, clock = std::move(clock)] {
    // The captured shared pointers keep the sink and the clock alive for as long as the detached
    // thread runs.
    run_heartbeat_task(*events, interval_minutes, generation, *clock);
  }).detach();
  return std::string("Heartbeat started!");
}

std::string stop_heartbeat() {
  heartbeat_generation().fetch_add(1);
  return "Heartbeat stopped";
}

Json heartbeat_pulse_payload(platform::TimePoint when, std::uint64_t interval_minutes) {
  Json payload = Json::object();
  payload["timestamp"] = platform::rfc3339_local(when);
  payload["interval_minutes"] = interval_minutes;
  return payload;
}

void run_heartbeat_task(EventSink& events, std::uint64_t interval_minutes, std::uint64_t generation,
                        platform::Clock& clock) {
  // An interval of 5 minutes gives 300 one-second steps.
  const std::uint64_t target = interval_minutes * 60;
  while (true) {
    for (std::uint64_t step = 0; step < target; ++step) {
      clock.sleep_for(std::chrono::seconds(1));
      // Checking after every step means a retired task stops within about one second.
      if (heartbeat_generation().load() != generation)
        return;
    }
    // The time is read after the last sleep, so it is the moment of the pulse.
    events.emit("heartbeat_pulse", heartbeat_pulse_payload(clock.now(), interval_minutes));
  }
}

}  // namespace pennowl::core
