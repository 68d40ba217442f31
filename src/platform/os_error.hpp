#pragma once

#ifndef _WIN32
#include <locale.h>
#endif

#include <cerrno>
#include <expected>
#include <string>

namespace pennowl::platform {

// "{system message} (os error {code})", always in English whatever the process locale, for an
// errno value (on Windows too, where the C runtime's functions set errno).
std::string os_error_text(int code);

// The same for the system's latest error: errno, or GetLastError() on Windows.
std::string last_os_error_text();

// A failed system call as an operation's error: `os_error_text(code)`, by default for the
// current errno.
std::unexpected<std::string> os_failure(int code = errno);

#ifdef _WIN32
// "{system message} (os error {code})" for a Windows error code (GetLastError, a Winsock or an
// NTSTATUS-turned-Win32 code), from FormatMessageW in English where the system has it.
std::string system_error_text(unsigned long code);

// A failed Windows call as an operation's error: `system_error_text`, by default for
// GetLastError().
std::unexpected<std::string> system_failure();
std::unexpected<std::string> system_failure(unsigned long code);
#else
// The process-wide "C" locale object (null if it could not be made): GTK sets a process locale,
// under which the system's messages would be translated.
locale_t c_locale();
#endif

}  // namespace pennowl::platform
