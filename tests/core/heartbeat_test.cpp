#include <condition_variable>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/heartbeat.hpp"
#include "doubles.hpp"

namespace pennowl::core {
namespace {

using testing::RecordingSink;
using testing::SteppedClock;

// The heartbeat's clock: a fixed start, moved on by the task's own sleeps, so that a test can
// stop or restart the heartbeat after an exact number of them (`after_sleep`).
SteppedClock heartbeat_clock() {
  return SteppedClock(platform::TimePoint(std::chrono::seconds(1741338312)));
}

// How many sleeps the task took, each of which must be one second long.
size_t one_second_sleeps(const SteppedClock& clock) {
  for (std::chrono::milliseconds pause : clock.pauses) EXPECT_EQ(pause, std::chrono::seconds(1));
  return clock.pauses.size();
}

TEST(Heartbeat, PulsesAfterEveryFullIntervalUntilStopped) {
  RecordingSink sink;
  SteppedClock clock = heartbeat_clock();
  std::vector<std::uint64_t> pulse_steps;
  std::uint64_t generation = heartbeat_generation().fetch_add(1) + 1;
  clock.after_sleep = [&] {
    size_t pulses = sink.count();
    if (pulses > pulse_steps.size())
      pulse_steps.push_back(clock.pauses.size() - 1);
    if (pulses == 3)
      stop_heartbeat();
  };
  run_heartbeat_task(sink, 1, generation, clock);
  auto events = sink.events();
  ASSERT_EQ(events.size(), 3u);
  // Pulse k follows exactly k × 60 one-second steps; the stop is noticed at the next step.
  EXPECT_EQ(pulse_steps, (std::vector<std::uint64_t>{60, 120, 180}));
  EXPECT_EQ(one_second_sleeps(clock), 181u);
  for (const auto& [name, payload] : events) {
    EXPECT_EQ(name, "heartbeat_pulse");
    EXPECT_EQ(payload["interval_minutes"], 1);
    EXPECT_EQ(payload.begin().key(), "timestamp");
  }
}

TEST(Heartbeat, StopJustBeforeThePulseSendsNothing) {
  RecordingSink sink;
  SteppedClock clock = heartbeat_clock();
  std::uint64_t generation = heartbeat_generation().fetch_add(1) + 1;
  // 59.5 minutes into a 60-minute interval.
  clock.after_sleep = [&] {
    if (clock.pauses.size() == 3570)
      stop_heartbeat();
  };
  run_heartbeat_task(sink, 60, generation, clock);
  EXPECT_EQ(sink.count(), 0u);
  EXPECT_EQ(one_second_sleeps(clock), 3570u);
}

TEST(Heartbeat, RestartRetiresTheOldTask) {
  RecordingSink sink;
  SteppedClock clock = heartbeat_clock();
  std::uint64_t first = heartbeat_generation().fetch_add(1) + 1;
  clock.after_sleep = [&] {
    if (clock.pauses.size() == 300)
      heartbeat_generation().fetch_add(1);  // another start, five minutes in
  };
  run_heartbeat_task(sink, 30, first, clock);
  EXPECT_EQ(sink.count(), 0u);
  EXPECT_EQ(one_second_sleeps(clock), 300u);
}

TEST(Heartbeat, IntervalsOutOfRangeFailAndLeaveTheCounterAlone) {
  struct Case {
    std::uint64_t minutes;
    const char* error;
  };
  const Case cases[] = {
      {0, "Interval must be at least 1 minute"},
      {k_max_heartbeat_interval_minutes + 1, "Interval must be at most one year (527040 minutes)"},
      {std::uint64_t{1} << 62, "Interval must be at most one year (527040 minutes)"},
      {std::numeric_limits<std::uint64_t>::max(),
       "Interval must be at most one year (527040 minutes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minutes);
    std::uint64_t before = heartbeat_generation().load();
    auto result = start_heartbeat(c.minutes, std::make_shared<NullEventSink>());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(heartbeat_generation().load(), before);
  }
  // A year itself is accepted.
  auto year = start_heartbeat(k_max_heartbeat_interval_minutes, std::make_shared<NullEventSink>());
  EXPECT_TRUE(year);
  stop_heartbeat();
}

// 2^62 × 60 wraps to exactly 0 in 64 bits: the task used to pulse at full speed without ever
// sleeping, and so without ever noticing a stop.
TEST(Heartbeat, AnIntervalTooLargeToCountInSecondsNeverPulsesAndStillStops) {
  for (std::uint64_t minutes :
       {std::uint64_t{1} << 62, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(minutes);
    RecordingSink sink;
    sink.on_event([&](const RecordingSink::Event&) {
      stop_heartbeat();
      if (sink.count() > 10)
        throw std::runtime_error("the task went on pulsing after the stop");
    });
    SteppedClock clock = heartbeat_clock();
    std::uint64_t generation = heartbeat_generation().fetch_add(1) + 1;
    clock.after_sleep = [&] {
      if (clock.pauses.size() == 3)
        stop_heartbeat();
    };
    run_heartbeat_task(sink, minutes, generation, clock);
    EXPECT_EQ(sink.count(), 0u);
    EXPECT_EQ(one_second_sleeps(clock), 3u);
  }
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
