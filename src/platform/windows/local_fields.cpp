#include "platform/local_fields.hpp"

#include <time.h>

namespace pennowl::platform {

LocalFields local_fields(TimePoint when) {
  __time64_t seconds = std::chrono::system_clock::to_time_t(when);
  LocalFields local;
  if (_localtime64_s(&local.fields, &seconds) != 0)
    return local;
  // The local fields read as if they were UTC, less the moment itself, are the offset in force
  // then (daylight saving included).
  std::tm fields = local.fields;
  __time64_t as_utc = _mkgmtime64(&fields);
  if (as_utc != -1)
    local.offset_seconds = static_cast<long>(as_utc - seconds);
  return local;
}

}  // namespace pennowl::platform
