/*
 * Small name and path helpers for the workspace: cleaning paths the companion writes, reading
 * extensions, naming backups, sorting listings, and reading and writing the saved folder list as
 * JSON. The path operations pass through to platform with the native path style.
 */
#include "workspace/names.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "core/json.hpp"
#include "platform/utf8.hpp"
#include "platform/white_space.hpp"

namespace pennowl::workspace::detail {

namespace {

// Removes every copy of c from both ends, not one matched pair, so a lone leading quote in "\"a"
// is also dropped.
std::string_view trim_char(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

}  // namespace

// White space goes first, then double quotes, then single quotes, so a double-quoted 'a' gives a,
// but a single-quoted "a" keeps its double quotes.
std::string_view clean_tag_path(std::string_view text) {
  return trim_char(trim_char(platform::trim(text), '"'), '\'');
}

std::optional<std::string_view> name_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  // Names without a dot, dot files such as ".profile", and ".." have no extension; "a.tar.gz"
  // gives "gz" and "a." gives an empty extension.
  if (dot == std::string_view::npos || dot == 0 || name == "..")
    return std::nullopt;
  return name.substr(dot + 1);
}

std::string_view final_component(std::string_view path) {
  return platform::final_component(path, platform::k_native_path_style);
}

std::string file_type_of(std::string_view name) {
  std::optional<std::string_view> extension = name_extension(name);
  return extension ? std::string(*extension) : std::string("unknown");
}

std::string join_relative(std::string_view absolute_folder, std::string_view relative) {
  return platform::join_relative(absolute_folder, relative, platform::k_native_path_style);
}

bool is_within(std::string_view path, std::string_view folder) {
  return platform::is_within(path, folder, platform::k_native_path_style);
}

std::optional<PathParts> split_last_component(std::string_view path) {
  return platform::split_last_component(path, platform::k_native_path_style);
}

// With a stamp S, attempt 1 or below gives "notes.txt.S.bak" and attempt 2 gives
// "notes.txt.S-2.bak".
std::string backup_name(std::string_view file_name, std::string_view stamp, int attempt) {
  if (attempt <= 1)
    return fmt::format("{}.{}.bak", file_name, stamp);
  return fmt::format("{}.{}-{}.bak", file_name, stamp, attempt);
}

std::vector<std::string> sorted_names(std::vector<SortableName> names, size_t limit) {
  // The lower-cased key is computed once per name, not once per comparison.
  struct Keyed {
    std::string key;
    SortableName* name;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(names.size());
  // The pointers into names stay valid because names is not resized after this point.
  for (SortableName& name : names) keyed.push_back({platform::name_sort_key(name.text), &name});
  // Ties on the sort key fall back to the shown text and then the raw name, a total order, so
  // names that look alike always list the same way.
  auto less = [](const Keyed& a, const Keyed& b) {
    if (a.key != b.key)
      return a.key < b.key;
    if (a.name->text != b.name->text)
      return a.name->text < b.name->text;
    return a.name->raw < b.name->raw;
  };
  size_t kept = std::min(limit, keyed.size());
  // Only the first kept entries are put in order; the rest stay unsorted, and a limit of 0 returns
  // nothing.
  std::partial_sort(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(kept), keyed.end(),
                    less);
  std::vector<std::string> result;
  result.reserve(kept);
  for (size_t i = 0; i < kept; ++i) result.push_back(std::move(keyed[i].name->text));
  return result;
}

std::expected<std::string, std::string> folder_list_text(const std::vector<std::string>& folders) {
  // Any exception thrown while building or dumping the JSON becomes the error text instead of
  // escaping.
  try {
    Json list = Json::array();
    for (const std::string& folder : folders) list.push_back(folder);
    return list.dump(2);
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

std::optional<std::vector<std::string>> parse_folder_list(std::string_view text) {
  constexpr std::string_view k_byte_order_mark = "\xEF\xBB\xBF";
  while (text.starts_with(k_byte_order_mark)) text.remove_prefix(k_byte_order_mark.size());
  auto list = parse_json(text);
  if (!list || !list->is_array())
    return std::nullopt;
  std::vector<std::string> folders;
  folders.reserve(list->size());
  for (const Json& item : *list) {
    // One entry that is not a string fails the whole parse, so a damaged list is never taken in
    // part.
    if (!item.is_string())
      return std::nullopt;
    folders.push_back(item.get<std::string>());
  }
  return folders;
}

}  // namespace pennowl::workspace::detail
