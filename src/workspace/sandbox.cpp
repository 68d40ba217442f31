#include <cerrno>

#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/path_forms.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"
#include "workspace/names.hpp"
#include "workspace/workspace.hpp"

namespace pennowl::workspace {

namespace {

constexpr std::string_view k_no_path = "no path was given";
constexpr std::string_view k_no_folder = "no folder is selected";
constexpr std::string_view k_invalid_path = "invalid path";
constexpr std::string_view k_missing_folder = "that folder does not exist";
constexpr std::string_view k_outside = "that location is outside the folders I was given";

// A chain of dangling links longer than this is treated like a link loop.
constexpr int k_link_hops = 40;

std::unexpected<std::string> refuse(std::string_view text) {
  return std::unexpected(std::string(text));
}

// The canonical path of an existing file or folder, or the system's error.
std::expected<std::string, std::string> canonical(const std::string& path) {
  return platform::canonical_path(path);
}

// The real location of a path that may not exist yet: its canonical parent joined with its last
// component. When that component is a dangling link, a write would create the link's target, so
// the target is followed and resolved the same way.
std::expected<std::string, std::string> resolve_location(std::string candidate) {
  for (int hop = 0; hop <= k_link_hops; ++hop) {
    if (platform::path_kind(candidate) != platform::PathKind::missing)
      return canonical(candidate);
    std::optional<detail::PathParts> parts = detail::split_last_component(candidate);
    if (!parts)
      return refuse(k_invalid_path);
    std::expected<std::string, std::string> parent = canonical(parts->parent);
    if (!parent)
      return refuse(k_missing_folder);
    std::string location = detail::join_relative(*parent, parts->name);
    auto target = platform::link_target(location);
    if (!target)
      return std::unexpected(std::move(target.error()));
    if (!*target)
      return location;
    candidate = platform::is_absolute_path(**target, platform::k_native_path_style)
                    ? std::move(**target)
                    : *parent + platform::k_path_separator + **target;
  }
  return std::unexpected(platform::os_error_text(ELOOP));
}

}  // namespace

FolderScope build_folder_scope(const std::optional<std::vector<std::string>>& folders,
                               const std::optional<std::string>& current_folder) {
  FolderScope scope;
  if (folders) {
    for (const std::string& folder : *folders) {
      if (folder.empty() || platform::has_nul(folder))
        continue;
      if (std::expected<std::string, std::string> path = canonical(folder))
        scope.allowed.push_back(platform::path_from_text(*path));
    }
  }
  if (current_folder && !current_folder->empty() && !platform::has_nul(*current_folder)) {
    if (std::expected<std::string, std::string> path = canonical(*current_folder)) {
      for (const std::filesystem::path& allowed : scope.allowed) {
        if (detail::is_within(*path, platform::path_bytes(allowed))) {
          scope.active = platform::path_from_text(*path);
          return scope;
        }
      }
    }
  }
  if (!scope.allowed.empty())
    scope.active = scope.allowed.front();
  return scope;
}

std::expected<std::filesystem::path, std::string> resolve_agent_path(std::string_view tag_path,
                                                                     const FolderScope& scope) {
  std::string_view text = detail::clean_tag_path(tag_path);
  if (text.empty())
    return refuse(k_no_path);
  // A NUL would cut the path short at the system call.
  if (platform::has_nul(text))
    return refuse(k_invalid_path);
  // Models trained on other systems write sub\notes.txt or ..\notes.txt on POSIX, and
  // sub/notes.txt on Windows: in the companion's paths both separate folders and neither is
  // ever part of a name.
  std::string path = platform::with_native_separators(text, platform::k_native_path_style);
  std::string candidate;
  if (platform::is_absolute_path(path, platform::k_native_path_style)) {
    candidate = platform::system_form(path, platform::k_native_path_style);
  } else if (!scope.active) {
    return refuse(k_no_folder);
  } else {
    candidate = detail::join_relative(platform::path_bytes(*scope.active), path);
  }
  std::expected<std::string, std::string> resolved = resolve_location(std::move(candidate));
  if (!resolved)
    return std::unexpected(std::move(resolved.error()));
  for (const std::filesystem::path& allowed : scope.allowed) {
    if (detail::is_within(*resolved, platform::path_bytes(allowed)))
      return platform::path_from_text(*resolved);
  }
  return refuse(k_outside);
}

std::string display_path(const std::filesystem::path& path) {
  return platform::lossy_utf8(
      platform::display_form(platform::path_bytes(path), platform::k_native_path_style));
}

bool is_text_file(std::string_view path) {
  static constexpr std::string_view k_text_extensions[] = {
      "txt", "md", "csv", "json", "yaml", "yml", "html", "css", "js", "ts", "py", "rs"};
  std::optional<std::string_view> extension = detail::name_extension(detail::final_component(path));
  if (!extension || extension->empty() || !platform::is_valid_utf8(*extension))
    return false;
  std::string lower = platform::to_lower(*extension);
  for (std::string_view known : k_text_extensions) {
    if (lower == known)
      return true;
  }
  return false;
}

}  // namespace pennowl::workspace
