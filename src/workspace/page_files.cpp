#include <algorithm>
#include <cerrno>

#include "platform/files.hpp"
#include "platform/folder_handle.hpp"
#include "platform/os_error.hpp"
#include "platform/path_forms.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"
#include "workspace/names.hpp"
#include "workspace/workspace.hpp"

namespace pennowl::workspace {

namespace {

constexpr std::string_view k_not_supported = "File type not supported by agent";

// Checked in a table order that does not decide the result's order.
constexpr std::string_view k_task_file_names[] = {"TASKS.md", "TODO.md", "TASKS.txt", "TODO.txt",
                                                  "tasks.json"};

// A NUL inside a path would silently cut it short at the system call.

std::unexpected<std::string> invalid_argument() {
  return std::unexpected(platform::os_error_text(EINVAL));
}

// A path the page may read or write: a text file by its name, with no NUL inside.
std::expected<void, std::string> check_text_path(const std::string& path) {
  if (!is_text_file(path))
    return std::unexpected(std::string(k_not_supported));
  if (platform::has_nul(path))
    return invalid_argument();
  return {};
}

std::string joined_path_text(const std::string& folder, std::string_view name) {
  return platform::lossy_utf8(
      platform::path_bytes(platform::path_from_text(folder) / platform::path_from_text(name)));
}

std::expected<std::vector<platform::FolderEntry>, std::string> list_by_path(
    const std::string& path, platform::EntrySizes sizes) {
  if (platform::has_nul(path))
    return invalid_argument();
  std::expected<platform::FolderHandle, std::string> folder =
      platform::FolderHandle::open(platform::path_from_text(path));
  if (!folder)
    return std::unexpected(std::move(folder.error()));
  return platform::list_folder(*folder, sizes);
}

}  // namespace

std::expected<std::vector<FileInfo>, std::string> get_folder_contents(const std::string& path) {
  auto entries = list_by_path(path, platform::EntrySizes::read);
  if (!entries)
    return std::unexpected(std::move(entries.error()));
  std::string prefix = platform::lossy_utf8(path);
  if (!prefix.empty() && !platform::is_path_separator(prefix.back(), platform::k_native_path_style))
    prefix += platform::k_path_separator;
  std::vector<FileInfo> files;
  std::vector<std::string> keys;
  files.reserve(entries->size());
  keys.reserve(entries->size());
  for (platform::FolderEntry& entry : *entries) {
    if (entry.kind != platform::EntryKind::regular_file || !platform::is_valid_utf8(entry.name))
      continue;
    FileInfo file;
    file.path = prefix + entry.name;
    file.file_type = detail::file_type_of(entry.name);
    file.size = entry.size;
    file.is_readable = is_text_file(entry.name);
    file.name = std::move(entry.name);
    // The lower-cased key is computed once per name, not once per comparison.
    keys.push_back(platform::name_sort_key(file.name));
    files.push_back(std::move(file));
  }
  // Names in one folder are unique, so ordering by (key, name) is total and a plain sort of
  // indices gives the stable order without moving the records around.
  std::vector<size_t> order(files.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::sort(order, [&](size_t a, size_t b) {
    if (int compared = keys[a].compare(keys[b]); compared != 0)
      return compared < 0;
    return files[a].name < files[b].name;
  });
  std::vector<FileInfo> result;
  result.reserve(files.size());
  for (size_t index : order) result.push_back(std::move(files[index]));
  return result;
}

std::expected<std::string, std::string> read_file(const std::string& path) {
  if (auto checked = check_text_path(path); !checked)
    return std::unexpected(std::move(checked.error()));
  return platform::read_text_file(platform::path_from_text(path));
}

std::expected<void, std::string> write_file(const std::string& path, const std::string& content) {
  if (auto checked = check_text_path(path); !checked)
    return std::unexpected(std::move(checked.error()));
  if (auto replaceable = platform::check_replaceable_file(path); !replaceable)
    return replaceable;
  return platform::replace_file_contents(platform::path_from_text(path), content);
}

std::expected<std::vector<std::string>, std::string> find_task_files(const std::string& path) {
  auto entries = list_by_path(path, platform::EntrySizes::skip);
  if (!entries)
    return std::unexpected(std::move(entries.error()));
  std::vector<std::string> names;
  for (const platform::FolderEntry& entry : *entries) {
    if (std::ranges::find(k_task_file_names, entry.name) != std::end(k_task_file_names))
      names.push_back(entry.name);
  }
  // The first task file becomes the folder's task list, so it must not depend on the order in
  // which this file system happens to list entries: order them as a case-insensitive listing.
  std::ranges::sort(names, [](const std::string& a, const std::string& b) {
    return platform::name_order_less(a, b);
  });
  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const std::string& name : names) paths.push_back(joined_path_text(path, name));
  return paths;
}

}  // namespace pennowl::workspace
