/*
 * Fills a string of count bytes from getrandom with no flags. It loops because a call may return
 * fewer bytes than asked for or be interrupted; any other failure gives the OS error text. A count
 * of 0 returns an empty string.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

#include "platform/os_error.hpp"

namespace pennowl::platform {

std::expected<std::string, std::string> random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    ssize_t got = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return os_failure();
    }
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

}  // namespace pennowl::platform
