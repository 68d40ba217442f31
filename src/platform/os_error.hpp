#pragma once

#include <string>

namespace pennowl::platform {

// "{system message} (os error {code})", always in English whatever the process locale.
std::string os_error_text(int code);

// The same for the current errno.
std::string last_os_error_text();

}  // namespace pennowl::platform
