/*
 * Carries out the companion's file reads, folder listings and file writes inside the folders it
 * may use. The public agent_ functions resolve the named path against the FolderScope and, for
 * files, require a text file by its shown path; they then call the detail functions, which do the
 * filesystem work. Those functions open the containing folder, or the listed folder, without
 * following links and then act on the entry by name through that handle. A write first copies an
 * existing regular file into a backup folder beside it, named with the local time, and only then
 * replaces the contents.
 */
#include <cerrno>

#include "platform/folder_handle.hpp"
#include "platform/os_error.hpp"
#include "platform/path_forms.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"
#include "platform/white_space.hpp"
#include "workspace/names.hpp"
#include "workspace/resolved_files.hpp"
#include "workspace/workspace.hpp"

namespace pennowl::workspace {

namespace detail {

namespace {

// Holds the parent folder handle together with the entry name, so every later step reaches the
// entry through this one handle rather than through the full path again.
struct OpenedEntry {
  platform::FolderHandle folder;
  std::string name;
};

// The folder holding `path`, opened without following links, and the entry's name in it.
std::expected<OpenedEntry, std::string> open_parent(const std::filesystem::path& path) {
  std::optional<PathParts> parts = split_last_component(platform::path_bytes(path));
  // Only the root has no parent, and it is a folder.
  if (!parts)
    return std::unexpected(platform::os_error_text(EISDIR));
  auto folder = platform::FolderHandle::open_without_links(platform::path_from_text(parts->parent));
  if (!folder)
    return std::unexpected(std::move(folder.error()));
  return OpenedEntry{std::move(*folder), std::move(parts->name)};
}

}  // namespace

std::expected<std::string, std::string> read_resolved_text(const std::filesystem::path& path) {
  auto entry = open_parent(path);
  if (!entry)
    return std::unexpected(std::move(entry.error()));
  auto bytes = platform::read_regular_file_at(entry->folder, entry->name);
  if (!bytes)
    return bytes;
  // Text that is not valid UTF-8 is refused as a whole rather than shown garbled.
  if (!platform::is_valid_utf8(*bytes))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return bytes;
}

std::expected<std::string, std::string> list_resolved_folder(const std::filesystem::path& path) {
  auto folder = platform::FolderHandle::open_without_links(path);
  if (!folder)
    return std::unexpected(std::move(folder.error()));
  // Sizes are skipped because only names and kinds are needed.
  auto entries = platform::list_folder(*folder, platform::EntrySizes::skip);
  if (!entries)
    return std::unexpected(std::move(entries.error()));
  std::vector<SortableName> names;
  names.reserve(entries->size());
  for (platform::FolderEntry& entry : *entries) {
    // The shown name is lossy UTF-8 with a separator after folders. The raw name is kept beside
    // it, so two names that look alike still sort in a fixed order.
    std::string text = platform::lossy_utf8(entry.name);
    if (entry.kind == platform::EntryKind::folder)
      text += platform::k_path_separator;
    names.push_back({std::move(text), std::move(entry.name)});
  }
  std::string listing;
  // Only the first k_list_limit names in sorted order are listed, one per line; an empty folder
  // gives an empty string.
  for (const std::string& name : sorted_names(std::move(names), k_list_limit)) {
    if (!listing.empty())
      listing += '\n';
    listing += name;
  }
  return listing;
}

std::expected<void, std::string> write_resolved_file(const std::filesystem::path& path,
                                                     std::string_view text,
                                                     platform::Clock& clock) {
  auto entry = open_parent(path);
  if (!entry)
    return std::unexpected(std::move(entry.error()));
  auto status = platform::entry_status(entry->folder, entry->name);
  if (!status)
    return std::unexpected(std::move(status.error()));
  // Only an existing regular file is backed up; a new file or any other kind of entry is written
  // without a backup. A failed backup stops the write, so a file is never replaced without its
  // copy.
  if (*status && (*status)->is_regular_file) {
    auto backups = entry->folder.create_folder(k_backup_folder_name);
    if (!backups)
      return std::unexpected(std::move(backups.error()));
    std::string file_name = platform::lossy_utf8(entry->name);
    std::string stamp = platform::format_local_time("%Y%m%d-%H%M%S", clock.now());
    // A second replacement within the same second gets its own backup name, so the earlier
    // backup of that second is never overwritten.
    auto copied = platform::copy_file_to_new_name(
        entry->folder, entry->name, *backups,
        [&](int attempt) { return backup_name(file_name, stamp, attempt); });
    if (!copied)
      return std::unexpected(std::move(copied.error()));
  }
  // The new text is written through the same folder handle and name that were just backed up.
  return platform::replace_file_contents_at(entry->folder, entry->name, text);
}

}  // namespace detail

namespace {

// A path the companion named, resolved inside the scope, with the form it is shown in.
struct NamedFile {
  std::filesystem::path path;
  std::string shown;
};

// The named file when it is a text file; `refusal` when it is not.
std::expected<NamedFile, std::string> resolve_text_file(std::string_view tag_path,
                                                        const FolderScope& scope,
                                                        std::string_view refusal) {
  auto path = resolve_agent_path(tag_path, scope);
  if (!path)
    return std::unexpected(std::move(path.error()));
  // The text-file test looks at the shown form of the path.
  std::string shown = display_path(*path);
  if (!is_text_file(shown))
    return std::unexpected(std::string(refusal));
  return NamedFile{std::move(*path), std::move(shown)};
}

}  // namespace

std::expected<AgentFileText, std::string> agent_read_file(std::string_view tag_path,
                                                          const FolderScope& scope) {
  auto file = resolve_text_file(tag_path, scope, "I can only read text files");
  if (!file)
    return std::unexpected(std::move(file.error()));
  auto text = detail::read_resolved_text(file->path);
  if (!text)
    return std::unexpected(std::move(text.error()));
  // The text is cut to the first k_read_limit characters, as first_chars counts them.
  return AgentFileText{std::move(file->shown),
                       std::string(platform::first_chars(*text, detail::k_read_limit))};
}

std::expected<AgentFolderListing, std::string> agent_list_folder(std::string_view tag_path,
                                                                 const FolderScope& scope) {
  std::filesystem::path folder;
  // A blank path, or white space only, means the active folder; with none selected this is an
  // error rather than a guess.
  if (platform::trim(tag_path).empty()) {
    if (!scope.active)
      return std::unexpected(std::string("no folder is selected"));
    folder = *scope.active;
  } else {
    auto path = resolve_agent_path(tag_path, scope);
    if (!path)
      return std::unexpected(std::move(path.error()));
    folder = std::move(*path);
  }
  auto listing = detail::list_resolved_folder(folder);
  if (!listing)
    return std::unexpected(std::move(listing.error()));
  return AgentFolderListing{display_path(folder), std::move(*listing)};
}

std::expected<std::string, std::string> agent_write_file(std::string_view tag_path,
                                                         std::string_view text,
                                                         const FolderScope& scope,
                                                         platform::Clock& clock) {
  // Trailing white space is dropped before both the length check and the write, so the limit and
  // the file see the same body; leading white space is kept.
  std::string_view body = platform::trim_end(text);
  // Path and file-type errors are reported before the length check.
  auto file = resolve_text_file(tag_path, scope, "I can only write text files like .txt or .md.");
  if (!file)
    return std::unexpected(std::move(file.error()));
  if (platform::count_chars(body) > detail::k_write_limit)
    return std::unexpected(std::string("that file is too long for me to write at once"));
  if (auto written = detail::write_resolved_file(file->path, body, clock); !written)
    return std::unexpected(std::move(written.error()));
  return std::move(file->shown);
}

}  // namespace pennowl::workspace
