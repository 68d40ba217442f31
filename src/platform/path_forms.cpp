/*
 * Pure text rules for POSIX and Windows paths, so either style can be handled on any system.
 * windows_root_length and its helpers find how much of a path is root (drive, share,
 * extended-length or volume forms), and join_relative, system_form, extended_length_form and
 * split_last_component build on root_length. Names are matched without case through
 * prefix_length_ignoring_case, which compares code point by code point with the NTFS key and falls
 * back to raw bytes where the UTF-8 is invalid. Nothing here touches the file system.
 */
#include "platform/path_forms.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <vector>

#include "platform/ascii.hpp"
#include "platform/utf8.hpp"

namespace pennowl::platform {

namespace {

constexpr std::string_view k_extended_prefix = "\\\\?\\";

// The end of the component that starts at `start`: the next separator, or the end.
std::size_t component_end(std::string_view path, std::size_t start) {
  std::size_t end = start;
  while (end < path.size() && !is_path_separator(path[end], PathStyle::windows)) ++end;
  return end;
}

bool is_separator_at(std::string_view path, std::size_t index) {
  return index < path.size() && is_path_separator(path[index], PathStyle::windows);
}

bool is_drive_at(std::string_view path, std::size_t index) {
  return index + 1 < path.size() && is_ascii_alpha(path[index]) && path[index + 1] == ':';
}

// The root \\server\share\ (or UNC\server\share\ after the extended prefix) whose server name
// starts at `server`. A network path without its share is absolute but has no folder to
// name: all of it counts as root then.
std::size_t share_root_length(std::string_view path, std::size_t server) {
  // Example: for \\srv\sh\x the server starts at 2 and ends at 5, the share runs from 6 to 8, and
  // a separator sits at 8, so the root length is 9.
  std::size_t server_end = component_end(path, server);
  // An empty server name, or a server with nothing after it (\\srv), makes the whole text root.
  if (server_end == server || server_end == path.size())
    return path.size();
  std::size_t share_end = component_end(path, server_end + 1);
  if (share_end == server_end + 1)
    return path.size();
  return is_separator_at(path, share_end) ? share_end + 1 : share_end;
}

std::size_t windows_root_length(std::string_view path) {
  if (is_separator_at(path, 0) && is_separator_at(path, 1)) {
    bool extended =
        path.size() >= 4 && (path[2] == '?' || path[2] == '.') && is_separator_at(path, 3);
    if (!extended)
      return share_root_length(path, 2);
    std::size_t rest = k_extended_prefix.size();
    // For \\?\C:\x, rest is 4, the drive sits at 4 and 5, and the separator at 6 gives a root of
    // 7.
    if (is_drive_at(path, rest))
      return is_separator_at(path, rest + 2) ? rest + 3 : rest + 2;
    std::size_t end = component_end(path, rest);
    // The "unc" component only leads to a share when something follows it. A bare \\?\UNC falls
    // through and is taken as a volume name.
    if (ascii_lower(path.substr(rest, end - rest)) == "unc" && end < path.size())
      return share_root_length(path, end + 1);
    // A volume name such as \\?\Volume{...}\.
    return is_separator_at(path, end) ? end + 1 : end;
  }
  if (is_drive_at(path, 0) && is_separator_at(path, 2))
    return 3;
  return 0;
}

// NTFS's comparison of names: each UTF-16 unit by its simple upper-case mapping.
char32_t name_case_key(char32_t code_point) {
  // Code points above 0xFFFF are surrogate pairs in UTF-16, and each unit of a pair maps to
  // itself, so they are compared unchanged.
  if (code_point > 0xFFFF)
    return code_point;
  return static_cast<char32_t>(u_toupper(static_cast<UChar32>(code_point)));
}

// The length in `text` of a prefix equal to `prefix` without regard to case, or nullopt.
std::optional<std::size_t> prefix_length_ignoring_case(std::string_view text,
                                                       std::string_view prefix) {
  std::size_t in_text = 0;
  std::size_t in_prefix = 0;
  while (in_prefix < prefix.size()) {
    if (in_text >= text.size())
      return std::nullopt;
    std::size_t text_start = in_text;
    std::size_t prefix_start = in_prefix;
    // Each step consumes one unit from each text. The returned length counts bytes of `text`,
    // which can differ from prefix.size() when a case pair has different UTF-8 lengths.
    std::optional<char32_t> a = next_code_point(text, in_text);
    std::optional<char32_t> b = next_code_point(prefix, in_prefix);
    if (a && b) {
      if (name_case_key(*a) != name_case_key(*b))
        return std::nullopt;
    } else if (text.substr(text_start, in_text - text_start) !=
               prefix.substr(prefix_start, in_prefix - prefix_start)) {
      return std::nullopt;
    }
  }
  return in_text;
}

}  // namespace

std::string with_native_separators(std::string_view text, PathStyle style) {
  std::string path(text);
  char separator = path_separator(style);
  char other = style == PathStyle::windows ? '/' : '\\';
  // Only the other style's separator is replaced. On POSIX that turns every backslash into '/'.
  std::replace(path.begin(), path.end(), other, separator);
  return path;
}

std::size_t root_length(std::string_view path, PathStyle style) {
  if (style == PathStyle::windows)
    return windows_root_length(path);
  return path.starts_with('/') ? 1 : 0;
}

std::string join_relative(std::string_view absolute_folder, std::string_view relative,
                          PathStyle style) {
  char separator = path_separator(style);
  std::size_t root_size = root_length(absolute_folder, style);
  // A POSIX result always starts at "/", whatever the folder text.
  std::string root(style == PathStyle::posix ? std::string_view("/")
                                             : absolute_folder.substr(0, root_size));
  // A root that ends without a separator, such as \\srv\sh or the share-less \\srv, gets one
  // added, so \\srv becomes \\srv\.
  if (!root.empty() && !is_path_separator(root.back(), style))
    root += separator;
  // C:/ and //server/share/ are written with the style's own separator, like the rest.
  std::replace(root.begin(), root.end(), '/', separator);
  std::vector<std::string_view> parts;
  auto add_segments = [&](std::string_view text) {
    while (!text.empty()) {
      std::size_t end = 0;
      while (end < text.size() && !is_path_separator(text[end], style)) ++end;
      std::string_view segment = text.substr(0, end);
      // A separator at the very end leaves an empty rest, which ends the loop. Repeated separators
      // produce empty segments, which are skipped.
      text = end == text.size() ? std::string_view() : text.substr(end + 1);
      if (segment.empty() || segment == ".")
        continue;
      // A ".." with no segment left to remove is dropped, so C:\a with ..\..\b joins to C:\b.
      if (segment == "..") {
        if (!parts.empty())
          parts.pop_back();
        continue;
      }
      parts.push_back(segment);
    }
  };
  // The folder's own segments are normalized first, so its "." and ".." apply too. The relative
  // text can then only climb back through what remains.
  add_segments(absolute_folder.substr(root_size));
  add_segments(relative);
  std::string joined = root;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0)
      joined += separator;
    joined += parts[i];
  }
  return joined;
}

std::string system_form(std::string_view absolute_path, PathStyle style) {
  if (style == PathStyle::posix)
    return std::string(absolute_path);
  // Joining an empty relative text applies "." and "..", drops trailing separators and writes the
  // root with '\'.
  return join_relative(absolute_path, "", style);
}

std::string extended_length_form(std::string_view windows_path) {
  std::size_t root = windows_root_length(windows_path);
  bool extended = windows_path.size() >= 4 && is_separator_at(windows_path, 0) &&
                  is_separator_at(windows_path, 1) &&
                  (windows_path[2] == '?' || windows_path[2] == '.') &&
                  is_separator_at(windows_path, 3);
  // A root of 0 means the path is relative. An extended path is detected separately from the root,
  // because windows_root_length accepts it either way.
  if (root == 0 || extended)
    return std::string(windows_path);
  std::string normal = system_form(windows_path, PathStyle::windows);
  if (is_drive_at(normal, 0))
    return std::string(k_extended_prefix) + normal;
  // A non-zero root that is not a drive can only start with two separators: \\srv\sh\x loses one
  // backslash and becomes \\?\UNC\srv\sh\x.
  return std::string(k_extended_prefix) + "UNC" + normal.substr(1);
}

bool is_within(std::string_view path, std::string_view folder, PathStyle style) {
  // On POSIX the match is byte-exact, so its length is the folder's length. On Windows it is the
  // length matched in `path`.
  std::size_t matched = folder.size();
  if (style == PathStyle::windows) {
    std::optional<std::size_t> prefix = prefix_length_ignoring_case(path, folder);
    if (!prefix)
      return false;
    matched = *prefix;
  } else if (!path.starts_with(folder)) {
    return false;
  }
  // A folder that ends in a separator already ends on a component boundary. Otherwise the next
  // character of `path` must be a separator, so /ab is not within /a.
  if (matched == path.size() || (!folder.empty() && is_path_separator(folder.back(), style)))
    return true;
  return is_path_separator(path[matched], style);
}

std::optional<PathParts> split_last_component(std::string_view path, PathStyle style) {
  std::size_t root_size = root_length(path, style);
  // Trailing separators are trimmed, but never into the root, and a lone "/" is kept.
  while (path.size() > std::max<std::size_t>(root_size, 1) &&
         is_path_separator(path.back(), style)) {
    path.remove_suffix(1);
  }
  std::size_t separator = path.size();
  while (separator > 0 && !is_path_separator(path[separator - 1], style)) --separator;
  // No separator means a bare relative name. A last separator inside the root, as in the
  // share-less \\srv\sh, means the text is all root.
  if (separator == 0 || separator < root_size)
    return std::nullopt;
  std::string_view name = path.substr(separator);
  if (name.empty() || name == "." || name == "..")
    return std::nullopt;
  // When the last separator ends the root, the parent is the root with its separator: /a splits
  // into "/" and "a", and C:\x\y into C:\x and y.
  std::string_view parent =
      separator <= root_size ? path.substr(0, root_size) : path.substr(0, separator - 1);
  return PathParts{std::string(parent), std::string(name)};
}

std::string_view final_component(std::string_view path, PathStyle style) {
  while (path.size() > 1 && is_path_separator(path.back(), style)) path.remove_suffix(1);
  // A lone "/" survives the trimming but gives an empty component, since its only character is a
  // separator.
  std::size_t separator = path.size();
  while (separator > 0 && !is_path_separator(path[separator - 1], style)) --separator;
  return path.substr(separator);
}

std::string_view display_form(std::string_view path, PathStyle style) {
  if (style == PathStyle::windows) {
    while (path.starts_with(k_extended_prefix)) path.remove_prefix(k_extended_prefix.size());
  }
  return path;
}

bool same_name_ignoring_case(std::string_view a, std::string_view b) {
  std::optional<std::size_t> matched = prefix_length_ignoring_case(a, b);
  // `b` must match all of `a`, not just a prefix of it, or the names differ.
  return matched && *matched == a.size();
}

}  // namespace pennowl::platform
