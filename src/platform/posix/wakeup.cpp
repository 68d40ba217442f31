#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "platform/cancel.hpp"
#include "platform/os_error.hpp"

namespace pennowl::platform {

std::expected<Wakeup, std::string> Wakeup::create() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0)
    return os_failure();
  return Wakeup(FileDescriptor(fd));
}

void Wakeup::notify() const {
  std::uint64_t one = 1;
  // A full counter still reads as readable, so a failed write loses nothing.
  [[maybe_unused]] ssize_t written = ::write(fd_.get(), &one, sizeof one);
}

void Wakeup::clear() const {
  std::uint64_t count = 0;
  [[maybe_unused]] ssize_t got = ::read(fd_.get(), &count, sizeof count);
}

}  // namespace pennowl::platform
