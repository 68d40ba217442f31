#include <condition_variable>
#include <functional>

#include <gtest/gtest.h>

#include "core/heartbeat.hpp"
#include "doubles.hpp"

namespace pennowl::core {
namespace {

using testing::RecordingSink;

// Counts one-second sleeps instead of waiting; runs `at_step` after each one so a test can
// stop or restart the heartbeat at an exact moment.
class StepClock final : public platform::Clock {
 public:
  platform::TimePoint now() override {
    return platform::TimePoint(std::chrono::seconds(1741338312) + std::chrono::seconds(steps));
  }
  void sleep_for(std::chrono::milliseconds duration) override {
    EXPECT_EQ(duration, std::chrono::seconds(1));
    ++steps;
    if (at_step)
      at_step(steps, pulses_seen());
  }
  std::function<size_t()> pulses_seen = [] { return size_t{0}; };
  std::function<void(std::uint64_t, size_t)> at_step;
  std::uint64_t steps = 0;
};

TEST(Heartbeat, PulsesAfterEveryFullIntervalUntilStopped) {
  RecordingSink sink;
  StepClock clock;
  clock.pulses_seen = [&] { return sink.count(); };
  std::vector<std::uint64_t> pulse_steps;
  std::uint64_t generation = heartbeat_generation().fetch_add(1) + 1;
  clock.at_step = [&](std::uint64_t step, size_t pulses) {
    if (pulses > pulse_steps.size())
      pulse_steps.push_back(step - 1);
    if (pulses == 3)
      stop_heartbeat();
  };
  run_heartbeat_task(sink, 1, generation, clock);
  auto events = sink.events();
  ASSERT_EQ(events.size(), 3u);
  // Pulse k follows exactly k × 60 one-second steps; the stop is noticed at the next step.
  EXPECT_EQ(pulse_steps, (std::vector<std::uint64_t>{60, 120, 180}));
  EXPECT_EQ(clock.steps, 181u);
  for (const auto& [name, payload] : events) {
    EXPECT_EQ(name, "heartbeat_pulse");
    EXPECT_EQ(payload["interval_minutes"], 1);
    EXPECT_EQ(payload.begin().key(), "timestamp");
  }
}

TEST(Heartbeat, StopJustBeforeThePulseSendsNothing) {
  RecordingSink sink;
  StepClock clock;
  std::uint64_t generation = heartbeat_generation().fetch_add(1) + 1;
  // 59.5 minutes into a 60-minute interval.
  clock.at_step = [&](std::uint64_t step, size_t) {
    if (step == 3570)
      stop_heartbeat();
  };
  run_heartbeat_task(sink, 60, generation, clock);
  EXPECT_EQ(sink.count(), 0u);
  EXPECT_EQ(clock.steps, 3570u);
}

TEST(Heartbeat, RestartRetiresTheOldTask) {
  RecordingSink sink;
  StepClock clock;
  std::uint64_t first = heartbeat_generation().fetch_add(1) + 1;
  clock.at_step = [&](std::uint64_t step, size_t) {
    if (step == 300)
      heartbeat_generation().fetch_add(1);  // another start, five minutes in
  };
  run_heartbeat_task(sink, 30, first, clock);
  EXPECT_EQ(sink.count(), 0u);
  EXPECT_EQ(clock.steps, 300u);
}

TEST(Heartbeat, ZeroIntervalFailsAndLeavesTheCounterAlone) {
  std::uint64_t before = heartbeat_generation().load();
  auto result = start_heartbeat(0, std::make_shared<NullEventSink>());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Interval must be at least 1 minute");
  EXPECT_EQ(heartbeat_generation().load(), before);
}

TEST(Heartbeat, StartTakesANewGenerationAndStopRetiresIt) {
  // A clock that blocks its sleeper until released, so the started task is observable.
  class GateClock final : public platform::Clock {
   public:
    platform::TimePoint now() override { return platform::TimePoint(); }
    void sleep_for(std::chrono::milliseconds) override {
      std::unique_lock lock(mutex);
      ++sleeps;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    int sleeps = 0;
    bool released = false;
  };
  // The task shares the clock, so the test may end before the task notices the stop.
  auto gate = std::make_shared<GateClock>();
  GateClock& clock = *gate;
  std::uint64_t before = heartbeat_generation().load();
  auto started = start_heartbeat(10, std::make_shared<NullEventSink>(), gate);
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, "Heartbeat started!");
  EXPECT_EQ(heartbeat_generation().load(), before + 1);
  {
    std::unique_lock lock(clock.mutex);
    clock.changed.wait(lock, [&] { return clock.sleeps == 1; });
  }
  EXPECT_EQ(stop_heartbeat(), "Heartbeat stopped");
  {
    std::lock_guard lock(clock.mutex);
    clock.released = true;
  }
  clock.changed.notify_all();
  EXPECT_EQ(heartbeat_generation().load(), before + 2);
}

TEST(Heartbeat, PulsePayloadHasTimestampThenInterval) {
  Json payload = heartbeat_pulse_payload(platform::TimePoint(std::chrono::seconds(0)), 10);
  ASSERT_EQ(payload.size(), 2u);
  EXPECT_EQ(payload.begin().key(), "timestamp");
  EXPECT_EQ(payload["interval_minutes"], 10);
  std::string timestamp = payload["timestamp"];
  EXPECT_EQ(timestamp.find('Z'), std::string::npos);
  EXPECT_TRUE(timestamp.size() == 25u) << timestamp;
}

}  // namespace
}  // namespace pennowl::core
