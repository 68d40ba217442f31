#pragma once

#include <expected>
#include <string>

// The text of a Windows error code (GetLastError, WSAGetLastError, GetAddrInfoW) in the one
// form of every system error: "{system message} (os error {code})", the message in English
// where the system has it.

namespace pennowl::platform::windows {

std::string error_text(unsigned long code);

// The same for GetLastError().
std::string last_error_text();

std::unexpected<std::string> failure(unsigned long code);
std::unexpected<std::string> last_failure();

}  // namespace pennowl::platform::windows
