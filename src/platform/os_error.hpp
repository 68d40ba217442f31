#pragma once

#include <locale.h>

#include <string>

namespace pennowl::platform {

// "{system message} (os error {code})", always in English whatever the process locale.
std::string os_error_text(int code);

// The same for the current errno.
std::string last_os_error_text();

// The process-wide "C" locale object (null if it could not be made): GTK sets a process locale,
// under which the system's messages would be translated.
locale_t c_locale();

}  // namespace pennowl::platform
