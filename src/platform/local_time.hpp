#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace pennowl::platform {

using TimePoint = std::chrono::system_clock::time_point;

// strftime-style formatting of the local time, always with English names whatever the locale.
// Supports the conversions of {fmt}'s chrono formatting (%Y %m %d %H %M %S %A %B %p ...).
std::string format_local_time(std::string_view pattern, TimePoint when);

// RFC 3339 with the numeric local offset (never "Z"); a fraction of 3, 6 or 9 digits only when
// the sub-second part is not zero, e.g. 2026-03-07T09:05:00.123456700+01:00.
std::string rfc3339_local(TimePoint when);

// Pure form of the above for tests: the broken-down local fields plus the offset in seconds.
std::string rfc3339_from_parts(const std::tm& local, long offset_seconds, long nanoseconds);

// Time and sleeping behind one interface, so that timers and retry pauses can be driven by tests.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// The real clock, shared by the whole process; the second form for owners that keep it.
Clock& system_clock();
std::shared_ptr<Clock> shared_system_clock();

}  // namespace pennowl::platform
