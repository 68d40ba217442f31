#include "platform/local_fields.hpp"

namespace pennowl::platform {

// Breaks a time into local calendar fields; tm_gmtoff is seconds east of UTC, for example 3600 for
// UTC+1.
LocalFields local_fields(TimePoint when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  LocalFields local;
  localtime_r(&seconds, &local.fields);
  local.offset_seconds = local.fields.tm_gmtoff;
  return local;
}

}  // namespace pennowl::platform
