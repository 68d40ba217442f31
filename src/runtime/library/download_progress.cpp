/*
 * Measures download speed over a sliding window of byte-count samples, derives the seconds left,
 * and decides when a progress event is worth sending.
 */
#include "runtime/library/download_progress.hpp"

namespace pennowl::runtime {

void TransferMeter::restart(platform::TimePoint now, std::uint64_t bytes) {
  samples_.clear();
  samples_.emplace_back(now, bytes);
}

// Example with the 5 s window: with samples at 0, 2, 4 and 6 s, recording at 8 s drops the 0 s
// sample (8 − 2 ≥ 5) and then stops (8 − 4 < 5). The 2 s sample remains and covers the window's
// start at 3 s.
void TransferMeter::record(platform::TimePoint now, std::uint64_t bytes) {
  if (!samples_.empty() && bytes < samples_.back().second)
    samples_.clear();  // the transfer started over
  samples_.emplace_back(now, bytes);
  // Keep one sample at or before the window's start, so the window is always covered.
  while (samples_.size() > 2 && now - samples_[1].first >= k_window) samples_.pop_front();
}

std::uint64_t TransferMeter::bytes_per_second() const {
  if (samples_.size() < 2)
    return 0;
  const auto& [first_time, first_bytes] = samples_.front();
  const auto& [last_time, last_bytes] = samples_.back();
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(last_time - first_time);
  if (elapsed.count() <= 0)
    return 0;
  // Example: 10,000,000 more bytes over 2,500 ms gives 10,000,000 × 1000 / 2500 = 4,000,000 bytes
  // per second.
  return (last_bytes - first_bytes) * 1000 / static_cast<std::uint64_t>(elapsed.count());
}

std::optional<std::uint64_t> TransferMeter::seconds_left(std::optional<std::uint64_t> total) const {
  if (!total || samples_.empty())
    return std::nullopt;
  std::uint64_t held = samples_.back().second;
  if (held >= *total)
    return 0;
  std::uint64_t speed = bytes_per_second();
  if (speed == 0)
    return std::nullopt;
  // Rounds up: 1,000 bytes left at 300 bytes per second gives (1000 + 299) / 300 = 4.
  return (*total - held + speed - 1) / speed;
}

bool ProgressPacing::due(platform::TimePoint now, std::uint64_t bytes,
                         std::optional<std::uint64_t> total) {
  std::optional<std::uint64_t> percent;
  if (total && *total > 0)
    percent = bytes * 100 / *total;
  // A change of percentage counts even with no time passed; with an unknown or zero total, percent
  // stays empty and only the one-second interval paces events.
  bool due = !last_time_ || now - *last_time_ >= k_interval || percent != last_percent_;
  if (due) {
    last_time_ = now;
    last_percent_ = percent;
  }
  return due;
}

}  // namespace pennowl::runtime
