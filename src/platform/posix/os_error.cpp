/*
 * Turns error numbers into messages such as "No such file or directory (os error 2)".
 */
#include "platform/os_error.hpp"

#include <locale.h>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace pennowl::platform {

locale_t c_locale() {
  // Made once; the C locale gives the same English text whatever locale the user has.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return locale;
}

std::string os_error_text(int code) {
  std::string message =
      c_locale() != nullptr ? strerror_l(code, c_locale()) : std::string("Unknown error");
  // Trailing line breaks are dropped so the message stays on one line.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  return fmt::format("{} (os error {})", message, code);
}

std::string last_os_error_text() {
  return os_error_text(errno);
}

std::unexpected<std::string> os_failure(int code) {
  return std::unexpected(os_error_text(code));
}

}  // namespace pennowl::platform
