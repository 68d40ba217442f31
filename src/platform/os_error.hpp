#pragma once

#include <locale.h>

#include <cerrno>
#include <expected>
#include <string>

namespace pennowl::platform {

// "{system message} (os error {code})", always in English whatever the process locale.
std::string os_error_text(int code);

// The same for the current errno.
std::string last_os_error_text();

// A failed system call as an operation's error: `os_error_text(code)`, by default for the
// current errno.
std::unexpected<std::string> os_failure(int code = errno);

// The process-wide "C" locale object (null if it could not be made): GTK sets a process locale,
// under which the system's messages would be translated.
locale_t c_locale();

}  // namespace pennowl::platform
