#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/path_forms.hpp"

// Pure rules on names and path texts, kept apart from file-system access so they can be tested
// with tables of cases.
namespace pennowl::workspace::detail {

// A tag path as the model wrote it, without surrounding white space, then double quotes, then
// apostrophes.
std::string_view clean_tag_path(std::string_view text);

// The extension of a file name: the text after its last dot, or nullopt when there is no dot or
// the name only begins with one (".profile"). "notes." has the empty extension.
std::optional<std::string_view> name_extension(std::string_view name);

// The final component of a path text, ignoring trailing separators.
std::string_view final_component(std::string_view path);

// `file_type` of a listing entry: the extension as written, or "unknown" without one.
std::string file_type_of(std::string_view name);

// Joins a relative path text to an absolute folder, applying "." and ".." as it goes and never
// above the root; trailing separators are dropped.
std::string join_relative(std::string_view absolute_folder, std::string_view relative);

// Whether `path` is `folder` or lies below it, comparing whole components (on Windows without
// regard to case). These path rules are the system's own (platform/path_forms.hpp).
bool is_within(std::string_view path, std::string_view folder);

// A path text split into its parent folder and last component; nullopt when either is missing
// (the root, a last component of "." or "..").
using PathParts = platform::PathParts;
std::optional<PathParts> split_last_component(std::string_view path);

// Name of the n-th backup made of `file_name` in the same second (n counts from 1).
std::string backup_name(std::string_view file_name, std::string_view stamp, int attempt);

// The names sorted as a case-insensitive listing orders them (lower-cased bytes, then the texts'
// own bytes), keeping at most `limit`. `raw` breaks the remaining ties, so the order never
// depends on the file system.
struct SortableName {
  std::string text;
  std::string raw;
};
std::vector<std::string> sorted_names(std::vector<SortableName> names, size_t limit);

// The JSON text of the saved folder list: two-space indentation, "[]" when empty, non-ASCII
// written as UTF-8, no trailing line feed.
std::expected<std::string, std::string> folder_list_text(const std::vector<std::string>& folders);

// The saved folder list read back: a leading byte-order mark is ignored; anything but a JSON
// array of strings gives nullopt.
std::optional<std::vector<std::string>> parse_folder_list(std::string_view text);

}  // namespace pennowl::workspace::detail
