#pragma once

#include <string>
#include <string_view>

// UTF-8 and the UTF-16 of the Windows calls, for the Windows home of the platform layer.

namespace pennowl::platform::windows {

// Invalid UTF-8 becomes U+FFFD.
std::wstring wide_from_utf8(std::string_view text);

// Unpaired surrogates become U+FFFD.
std::string utf8_from_wide(std::wstring_view text);

}  // namespace pennowl::platform::windows
