#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "platform/local_time.hpp"

// The user's folders and the files in them. The page's side: the saved folder list, listings,
// reading and writing text files and finding task files. The companion's side: a request's
// `FolderScope`, the sandbox that turns the paths the model writes into paths inside it, and
// the reads, listings and writes of its tags (an overwritten file keeps a backup beside it).

namespace pennowl::workspace {

// One file of a folder listing for the page (sent with the keys in this order).
struct FileInfo {
  std::string name;
  std::string path;
  std::string file_type;
  std::uint64_t size = 0;
  bool is_readable = false;
};

// Page commands.
std::expected<std::string, std::string> add_folder(const std::string& path);
std::expected<void, std::string> save_folders(const std::vector<std::string>& folders);
std::vector<std::string> load_saved_folders();
// For the factory reset: deletes folders.saved.json and the older folders.json and
// folders.imported.json where they are regular files, and counts what it removed;
// "Could not remove {file}: {error}" at the first failure.
std::expected<unsigned, std::string> remove_folder_lists();
std::expected<std::vector<FileInfo>, std::string> get_folder_contents(const std::string& path);
std::expected<std::string, std::string> read_file(const std::string& path);
std::expected<void, std::string> write_file(const std::string& path, const std::string& content);
std::expected<std::vector<std::string>, std::string> find_task_files(const std::string& path);

// The folder beside a replaced file that holds the companion's backups of it.
inline constexpr std::string_view k_backup_folder_name = ".pennowl-backup";

// The sandbox of one chat request: the canonical forms of the request's folders that exist (in
// list order, duplicates kept) and the canonical current folder, which always lies inside one of
// them.
struct FolderScope {
  std::vector<std::filesystem::path> allowed;
  std::optional<std::filesystem::path> active;
};

FolderScope build_folder_scope(const std::optional<std::vector<std::string>>& folders,
                               const std::optional<std::string>& current_folder);

// Turns a path written by the companion into a canonical path inside the scope, or one of the
// short refusals ("no path was given", "no folder is selected", "invalid path", "that folder
// does not exist", "that location is outside the folders I was given") or the system's error.
std::expected<std::filesystem::path, std::string> resolve_agent_path(std::string_view tag_path,
                                                                     const FolderScope& scope);

// The form in which a path is shown to the user and to the model.
std::string display_path(const std::filesystem::path& path);

// The one rule for which files count as text: the extension of the final component.
bool is_text_file(std::string_view path);

// What the companion read: the display path and at most 6000 characters.
struct AgentFileText {
  std::string display_path;
  std::string text;
};

// What the companion listed: the folder's display path and at most 80 names, one per line,
// folders ending in the system's separator ("/", or a backslash on Windows).
struct AgentFolderListing {
  std::string display_path;
  std::string listing;
};

std::expected<AgentFileText, std::string> agent_read_file(std::string_view tag_path,
                                                          const FolderScope& scope);

// An empty (or blank) tag path lists the scope's current folder.
std::expected<AgentFolderListing, std::string> agent_list_folder(std::string_view tag_path,
                                                                 const FolderScope& scope);

// Writes the file block's text (trailing white space removed) and returns the display path of
// the written file. An existing file is first copied to ".pennowl-backup" beside it; the clock
// gives the backup's time stamp.
std::expected<std::string, std::string> agent_write_file(
    std::string_view tag_path, std::string_view text, const FolderScope& scope,
    platform::Clock& clock = platform::system_clock());

}  // namespace pennowl::workspace
