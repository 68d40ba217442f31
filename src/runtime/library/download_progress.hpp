#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "platform/local_time.hpp"

// What the page is told while a model downloads: how far it is, how fast it goes and how long
// it will take, and when it is worth telling again.

namespace pennowl::runtime {

// The speed of a transfer over its last few seconds, so that a pause or a burst shows soon and
// fades again.
class TransferMeter {
 public:
  static constexpr std::chrono::seconds k_window{5};

  // The transfer has held `bytes` since `now`; earlier samples are dropped.
  void restart(platform::TimePoint now, std::uint64_t bytes);
  // The transfer holds `bytes` at `now`.
  void record(platform::TimePoint now, std::uint64_t bytes);

  // Bytes per second over the window; 0 until time has passed.
  std::uint64_t bytes_per_second() const;
  // Whole seconds until `total` at the current speed (rounded up); nothing when the total is
  // unknown or nothing is moving.
  std::optional<std::uint64_t> seconds_left(std::optional<std::uint64_t> total) const;

 private:
  std::deque<std::pair<platform::TimePoint, std::uint64_t>> samples_;
};

// When another progress event is due: the first, each change of the whole percentage, and at
// least once a second while bytes keep coming.
class ProgressPacing {
 public:
  static constexpr std::chrono::seconds k_interval{1};

  bool due(platform::TimePoint now, std::uint64_t bytes, std::optional<std::uint64_t> total);

 private:
  std::optional<platform::TimePoint> last_time_;
  std::optional<std::uint64_t> last_percent_;
};

}  // namespace pennowl::runtime
