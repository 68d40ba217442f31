#pragma once

#include <ctime>

#include "platform/local_time.hpp"

// The system's side of the local time: the broken-down fields and the offset from UTC.

namespace pennowl::platform {

struct LocalFields {
  std::tm fields{};
  long offset_seconds = 0;  // east of UTC
};

LocalFields local_fields(TimePoint when);

}  // namespace pennowl::platform
