#pragma once

#include <filesystem>
#include <string>

// Paths as the program's text. A POSIX path is bytes, mostly UTF-8; a Windows path is UTF-16.

namespace pennowl::platform {

// The path for a message or the page: valid UTF-8, with U+FFFD for what has no UTF-8 form
// (invalid bytes on POSIX, a lone surrogate on Windows).
std::string path_text(const std::filesystem::path& path);

// The path as the program keeps and compares names: its own bytes on POSIX, UTF-8 on Windows
// (U+FFFD for a lone surrogate).
std::string path_bytes(const std::filesystem::path& path);

}  // namespace pennowl::platform
