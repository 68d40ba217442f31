/*
 * Turns time points into local text in two ways: a strftime-style pattern handed to {fmt}'s chrono
 * formatter, and an RFC 3339 string built from the broken-down local fields, the UTC offset and
 * the sub-second remainder. Both take the local fields from local_fields. One SystemClock serves
 * the whole process; it is made on first use.
 */
#include "platform/local_time.hpp"

#include <ctime>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "platform/local_fields.hpp"

namespace pennowl::platform {

namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() override { return std::chrono::system_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
};

}  // namespace

std::string format_local_time(std::string_view pattern, TimePoint when) {
  std::tm local = local_fields(when).fields;
  // The pattern becomes the replacement field "{:pattern}" and is parsed at run time, so "%H:%M"
  // is formatted as "{:%H:%M}".
  return fmt::format(fmt::runtime(fmt::format("{{:{}}}", pattern)), local);
}

std::string rfc3339_from_parts(const std::tm& local, long offset_seconds, long nanoseconds) {
  std::string text =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (nanoseconds != 0) {
    // The fraction is cut to the shortest of 3, 6 or 9 digits that loses nothing: 5'000'000 ns
    // gives ".005", while 123'456'700 ns has 700 left over at the thousands and gives
    // ".123456700".
    if (nanoseconds % 1'000'000 == 0) {
      text += fmt::format(".{:03}", nanoseconds / 1'000'000);
    } else if (nanoseconds % 1'000 == 0) {
      text += fmt::format(".{:06}", nanoseconds / 1'000);
    } else {
      text += fmt::format(".{:09}", nanoseconds);
    }
  }
  // Only hours and minutes are written and leftover seconds are dropped: -19800 gives "-05:30",
  // and zero gives "+00:00", never "Z".
  char sign = offset_seconds < 0 ? '-' : '+';
  long magnitude = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  text += fmt::format("{}{:02}:{:02}", sign, magnitude / 3600, (magnitude % 3600) / 60);
  return text;
}

std::string rfc3339_local(TimePoint when) {
  LocalFields local = local_fields(when);
  auto since_epoch = when.time_since_epoch();
  // Flooring keeps the remainder non-negative before the epoch: -0.25 s floors to -1 s, which
  // leaves 750 ms.
  auto whole_seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  long nanoseconds = static_cast<long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - whole_seconds).count());
  return rfc3339_from_parts(local.fields, local.offset_seconds, nanoseconds);
}

Clock& system_clock() {
  return *shared_system_clock();
}

std::shared_ptr<Clock> shared_system_clock() {
  // A function-local static is built once, even under concurrent first calls, and lives to process
  // exit, so the reference from system_clock stays valid.
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace pennowl::platform
