/*
 * Fills a string of count bytes from the system-preferred generator through BCryptGenRandom; a
 * negative NTSTATUS is a failure, passed to system_failure as its code.
 */
#include "platform/random.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include "platform/os_error.hpp"

namespace pennowl::platform {

std::expected<std::string, std::string> random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  NTSTATUS status = ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()),
                                      static_cast<ULONG>(count), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status < 0)
    return system_failure(static_cast<unsigned long>(status));
  return bytes;
}

}  // namespace pennowl::platform
