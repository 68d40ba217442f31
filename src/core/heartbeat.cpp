#include "core/heartbeat.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include <fmt/format.h>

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
  if (interval_minutes > k_max_heartbeat_interval_minutes) {
    return std::unexpected(fmt::format("Interval must be at most one year ({} minutes)",
                                       k_max_heartbeat_interval_minutes));
  }
  std::uint64_t generation = heartbeat_generation().fetch_add(1) + 1;
  // The task holds a thread for as long as it is in effect, so it gets its own.
  std::thread([events = std::move(events), interval_minutes, generation, clock = std::move(clock)] {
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

namespace {

// One step per second of the interval. A product that wrapped around (or a zero interval) would
// pulse without ever sleeping or checking the generation, so it saturates instead and never
// falls below one step.
std::uint64_t steps_per_interval(std::uint64_t interval_minutes) {
  constexpr std::uint64_t k_seconds_per_minute = 60;
  if (interval_minutes > std::numeric_limits<std::uint64_t>::max() / k_seconds_per_minute)
    return std::numeric_limits<std::uint64_t>::max();
  return std::max<std::uint64_t>(interval_minutes * k_seconds_per_minute, 1);
}

}  // namespace

void run_heartbeat_task(EventSink& events, std::uint64_t interval_minutes, std::uint64_t generation,
                        platform::Clock& clock) {
  const std::uint64_t target = steps_per_interval(interval_minutes);
  while (true) {
    for (std::uint64_t step = 0; step < target; ++step) {
      clock.sleep_for(std::chrono::seconds(1));
      if (heartbeat_generation().load() != generation)
        return;
    }
    events.emit("heartbeat_pulse", heartbeat_pulse_payload(clock.now(), interval_minutes));
  }
}

}  // namespace pennowl::core
