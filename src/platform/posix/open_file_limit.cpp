/*
 * Raises the soft open-file limit to the hard limit and gives the limit now in force.
 */
#include "platform/open_file_limit.hpp"

#include <sys/resource.h>

#include "platform/os_error.hpp"

namespace pennowl::platform {

std::expected<std::uint64_t, std::string> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return os_failure();
  // Already at the hard limit, so nothing is set.
  if (limit.rlim_cur == limit.rlim_max)
    return limit.rlim_cur;
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0)
    return os_failure();
  return raised.rlim_cur;
}

}  // namespace pennowl::platform
