#pragma once

#include <string_view>

#include "platform/utf8.hpp"

// Trimming Unicode white space (`is_white_space`, in platform/utf8.hpp), and the same class for
// text patterns.

namespace pennowl::platform {

// The text without leading and/or trailing Unicode white space (valid UTF-8 expected; an
// invalid byte counts as not white space).
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);

}  // namespace pennowl::platform

// The characters of `is_white_space` as an RE2 character class, for patterns: RE2's own \s is
// ASCII only.
#define PENNOWL_WHITE_SPACE_CLASS "[\\t-\\r\\x{85}\\p{Z}]"
