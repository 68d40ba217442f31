#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The rules of path texts on each system, as pure functions: the sandbox compares and joins
// canonical paths with them, and each can be tested for both systems on either. POSIX paths
// start at "/"; Windows paths at a root such as C:\, \\server\share\, or their extended-length
// forms \\?\C:\ and \\?\UNC\server\share\, and NTFS compares names without regard to case.

namespace pennowl::platform {

enum class PathStyle { posix, windows };

#ifdef _WIN32
inline constexpr PathStyle k_native_path_style = PathStyle::windows;
#else
inline constexpr PathStyle k_native_path_style = PathStyle::posix;
#endif

constexpr char path_separator(PathStyle style) {
  return style == PathStyle::windows ? '\\' : '/';
}

inline constexpr char k_path_separator = path_separator(k_native_path_style);

// Whether `c` separates folders: '/' on both, '\' too on Windows.
constexpr bool is_path_separator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::windows && c == '\\');
}

// A path the companion wrote with the style's separator only. A backslash in a POSIX path
// becomes a slash too: models write sub\notes.txt whatever the system, and the companion's
// paths never hold a backslash in a name.
std::string with_native_separators(std::string_view text, PathStyle style);

// The length of the path's root with the separator after it when present ("/" ; "C:\" ;
// "\\?\C:\" ; "\\server\share\" ; "\\?\UNC\server\share\"), 0 for a path that is not absolute.
// A Windows path that starts with a single separator or a drive letter without one is
// relative to something else and has no root here.
std::size_t root_length(std::string_view path, PathStyle style);

inline bool is_absolute_path(std::string_view path, PathStyle style) {
  return root_length(path, style) > 0;
}

// An absolute path as the system reads it: Windows applies "." and ".." to the text before it
// follows any link (and not at all to an extended-length path, so they are applied here);
// POSIX applies them after links, so its paths are left as they are.
std::string system_form(std::string_view absolute_path, PathStyle style);

// The extended-length form of an absolute Windows path, which the system takes at any length
// and as written: \\?\ before a drive path, \\?\UNC\ in place of a network path's leading \\,
// with "." and ".." applied and '/' made '\'. A path already in that form (or relative) comes
// back as it is.
std::string extended_length_form(std::string_view windows_path);

// Joins a relative path text to an absolute folder, applying "." and ".." as it goes and never
// above the root; trailing separators are dropped.
std::string join_relative(std::string_view absolute_folder, std::string_view relative,
                          PathStyle style);

// Whether `path` is `folder` or lies below it, comparing whole components; on Windows names are
// compared without regard to case, as NTFS compares them.
bool is_within(std::string_view path, std::string_view folder, PathStyle style);

// A path text split into its parent folder and last component; nullopt when either is missing
// (the root, a last component of "." or "..").
struct PathParts {
  std::string parent;
  std::string name;
};
std::optional<PathParts> split_last_component(std::string_view path, PathStyle style);

// The final component of a path text, ignoring trailing separators.
std::string_view final_component(std::string_view path, PathStyle style);

// The path as it is shown: on Windows without every leading extended-length prefix \\?\ (so
// \\?\UNC\server\share\x shows as UNC\server\share\x); POSIX paths are shown as they are.
std::string_view display_form(std::string_view path, PathStyle style);

// Whether two names are equal as NTFS compares them: each UTF-16 unit by its simple upper-case
// mapping (characters beyond the Basic Multilingual Plane as they are). Invalid UTF-8 bytes
// compare as bytes.
bool same_name_ignoring_case(std::string_view a, std::string_view b);

}  // namespace pennowl::platform
