/*
 * Turns a Windows error code into the program's error text. It asks the system for the message in
 * English, then in the default language, strips the trailing line break and appends the code.
 * failure and last_failure wrap that text as an unexpected value.
 */
#include "platform/windows/error_text.hpp"

#include <windows.h>

#include <fmt/format.h>

#include "platform/windows/wide_text.hpp"

namespace pennowl::platform::windows {

namespace {

std::wstring system_message(DWORD code, DWORD language) {
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // FormatMessageW returns 0 when it has no message for the code in that language; the empty
  // result lets error_text fall back.
  if (length == 0 || buffer == nullptr)
    return {};
  std::wstring message(buffer, length);
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text, which must be freed with
  // LocalFree once copied.
  LocalFree(buffer);
  return message;
}

}  // namespace

std::string error_text(unsigned long code) {
  // English first, like the messages of every other platform; a system without the English
  // texts gives its own language rather than nothing.
  std::wstring message = system_message(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (message.empty())
    message = system_message(code, 0);
  // System messages end in CR LF, sometimes with a space, which would otherwise stand before the
  // code suffix.
  while (!message.empty() &&
         (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
    message.pop_back();
  }
  std::string text = message.empty() ? std::string("Unknown error") : utf8_from_wide(message);
  return fmt::format("{} (os error {})", text, code);
}

std::string last_error_text() {
  return error_text(GetLastError());
}

std::unexpected<std::string> failure(unsigned long code) {
  return std::unexpected(error_text(code));
}

std::unexpected<std::string> last_failure() {
  return failure(GetLastError());
}

}  // namespace pennowl::platform::windows
