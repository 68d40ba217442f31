#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// UTF-8, the program's text, and UTF-16, the text of Windows' own functions.

namespace pennowl::platform {

// The UTF-16 form of UTF-8 text; invalid bytes become U+FFFD.
std::wstring wide_text(std::string_view utf8);

// The UTF-8 form of UTF-16 text; nothing when it holds a lone surrogate (a name that no UTF-8
// text can stand for).
std::optional<std::string> utf8_text(std::wstring_view wide);

// The same, with U+FFFD for a lone surrogate: for messages.
std::string lossy_utf8_text(std::wstring_view wide);

// A path in the form that long paths need (\\?\C:\..., \\?\UNC\server\share\...), for the
// functions that take one; relative paths are made absolute first.
std::wstring extended_path(const std::filesystem::path& path);

// The path of an open file or folder, in the form extended_path gives; empty on failure.
std::filesystem::path path_of_handle(void* handle);

}  // namespace pennowl::platform
