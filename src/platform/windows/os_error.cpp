#include "platform/os_error.hpp"

#include <windows.h>

#include <cstring>

#include <fmt/format.h>

#include "platform/windows/text.hpp"

namespace pennowl::platform {

namespace {

// The system's message for a code, in English when the system has it, else in its own language.
std::wstring system_message(DWORD code) {
  DWORD flags =
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER;
  for (DWORD language : {DWORD{MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)}, DWORD{0}}) {
    wchar_t* buffer = nullptr;
    DWORD length = ::FormatMessageW(flags, nullptr, code, language,
                                    reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length > 0 && buffer != nullptr) {
      std::wstring message(buffer, length);
      ::LocalFree(buffer);
      return message;
    }
  }
  return L"Unknown error";
}

// Windows' messages end with a full stop and a line end; the stop stays, as Windows shows it
// ("The system cannot find the file specified. (os error 2)").
std::string without_line_end(std::string message) {
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

}  // namespace

std::string os_error_text(int code) {
  // The C runtime's messages are English whatever the user's language.
  const char* message = std::strerror(code);
  return fmt::format("{} (os error {})",
                     without_line_end(message != nullptr ? message : "Unknown error"), code);
}

std::string last_os_error_text() {
  return system_error_text(::GetLastError());
}

std::unexpected<std::string> os_failure(int code) {
  return std::unexpected(os_error_text(code));
}

std::string system_error_text(unsigned long code) {
  return fmt::format("{} (os error {})",
                     without_line_end(lossy_utf8_text(system_message(static_cast<DWORD>(code)))),
                     code);
}

std::unexpected<std::string> system_failure() {
  return system_failure(::GetLastError());
}

std::unexpected<std::string> system_failure(unsigned long code) {
  return std::unexpected(system_error_text(code));
}

}  // namespace pennowl::platform
