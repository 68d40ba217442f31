#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/path_text.hpp"

// What the sandbox asks the system about a path. Paths are texts here: the system's own bytes
// on POSIX, UTF-8 on Windows (whose paths are UTF-16 underneath).

namespace pennowl::platform {

// The path of a text in the form above (the inverse of path_bytes).
std::filesystem::path path_from_text(std::string_view text);

// The absolute path the system reports for an existing file or folder once every link, "."
// and ".." is resolved: realpath on POSIX; on Windows the extended-length form of the final
// path (\\?\C:\..., \\?\UNC\server\share\... for a network path). The system's error else.
std::expected<std::string, std::string> canonical_path(std::string_view path);

// What a path names, links followed. A path that cannot be examined counts as missing.
enum class PathKind { missing, regular_file, folder, other };
PathKind path_kind(std::string_view path);

// The target of the link at `path`: on POSIX as stored in it (it may be relative to the link's
// folder); on Windows absolute, a relative target applied to the link's folder. nullopt when
// `path` is not a link (or nothing is there). On Windows a junction or a symbolic link counts;
// other reparse points (cloud files, for example) do not.
std::expected<std::optional<std::string>, std::string> link_target(std::string_view path);

// Whether a whole-file write may replace what is at `path`: nothing, or a regular file (links
// followed). A folder fails with the system's own text for writing to one, anything else with
// "not a regular file".
std::expected<void, std::string> check_replaceable_file(std::string_view path);

}  // namespace pennowl::platform
