#include <windows.h>

#include "platform/cancel.hpp"
#include "platform/os_error.hpp"

namespace pennowl::platform {

// A manual-reset event: set by notify() until clear() resets it.
std::expected<Wakeup, std::string> Wakeup::create() {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr)
    return system_failure();
  return Wakeup(FileDescriptor(event));
}

void Wakeup::notify() const {
  ::SetEvent(fd_.get());
}

void Wakeup::clear() const {
  ::ResetEvent(fd_.get());
}

}  // namespace pennowl::platform
