#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/events.hpp"
#include "platform/local_time.hpp"

// Stand-ins for the event sink and the clock, shared by every test.
namespace pennowl::testing {

// Keeps every event in the order it was sent; safe to use from any thread.
class RecordingSink final : public core::EventSink {
 public:
  struct Event {
    std::string name;
    Json payload;
  };

  void emit(std::string_view name, const Json& payload) override {
    std::function<void(const Event&)> listener;
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), payload});
      listener = on_event_;
    }
    if (listener)
      listener(Event{std::string(name), payload});
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::vector<Json> payloads(std::string_view name) const {
    std::vector<Json> found;
    for (const Event& event : events()) {
      if (event.name == name)
        found.push_back(event.payload);
    }
    return found;
  }

  size_t count() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

  // Waits up to a minute for an event of this name for the request; false when none came.
  bool wait_for_request_event(std::string_view name, const std::string& request_id) const {
    for (int i = 0; i < 3000; ++i) {
      for (const Json& payload : payloads(name)) {
        if (payload["requestId"] == request_id)
          return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Called, outside the sink's lock, after each event is recorded.
  void on_event(std::function<void(const Event&)> listener) {
    std::lock_guard lock(mutex_);
    on_event_ = std::move(listener);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::function<void(const Event&)> on_event_;
};

// Always the same moment; sleeping returns at once.
class FixedClock final : public platform::Clock {
 public:
  explicit FixedClock(platform::TimePoint when) : when_(when) {}
  platform::TimePoint now() override { return when_; }
  void sleep_for(std::chrono::milliseconds) override {}

 private:
  platform::TimePoint when_;
};

// A clock that moves only when a test moves it. Every sleep moves it on by the time asked for
// and is recorded in `pauses`; every reading moves it on by `per_reading` (nothing unless
// given), for code paced by an interval that should never be held back. `after_sleep` runs
// after each sleep, so a test can act at an exact moment.
class SteppedClock final : public platform::Clock {
 public:
  explicit SteppedClock(platform::TimePoint start = {},
                        std::chrono::milliseconds per_reading = std::chrono::milliseconds(0))
      : time_(start), per_reading_(per_reading) {}

  platform::TimePoint now() override { return time_ += per_reading_; }
  void sleep_for(std::chrono::milliseconds duration) override {
    time_ += duration;
    pauses.push_back(duration);
    if (after_sleep)
      after_sleep();
  }

  std::vector<std::chrono::milliseconds> pauses;
  std::function<void()> after_sleep;

 private:
  platform::TimePoint time_;
  std::chrono::milliseconds per_reading_;
};

// The moment of a local date and time, in the time zone the test runs in.
inline platform::TimePoint local_time(int year, int month, int day, int hour, int minute,
                                      int second) {
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

}  // namespace pennowl::testing
