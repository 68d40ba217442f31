/*
 * Keeps the user's chosen folders in one JSON file in the data directory. Saving writes the whole
 * list under the data-directory lock; loading quietly drops anything it cannot read or that no
 * longer exists; the reset removes this file and its older forms.
 */
#include "core/data_dir.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "workspace/names.hpp"
#include "workspace/workspace.hpp"

namespace pennowl::workspace {

namespace {

constexpr std::string_view k_saved_folders_file = "folders.saved.json";
// Older forms of the folder list: never read any more, only removed by the factory reset.
constexpr std::string_view k_folder_list_files[] = {k_saved_folders_file, "folders.json",
                                                    "folders.imported.json"};

// Empty paths and paths containing a NUL byte are refused before the filesystem is asked, and only
// an existing folder counts, not a file.
bool is_existing_folder(const std::string& path) {
  if (path.empty() || platform::has_nul(path))
    return false;
  return platform::path_kind(path) == platform::PathKind::folder;
}

}  // namespace

// Only checks the path and builds the message; nothing is saved here.
std::expected<std::string, std::string> add_folder(const std::string& path) {
  if (!is_existing_folder(path))
    return std::unexpected(std::string("That is not a folder that exists"));
  return "Folder added: " + path;
}

std::expected<void, std::string> save_folders(const std::vector<std::string>& folders) {
  if (auto created = core::create_data_dir(); !created)
    return created;
  // The text is built before the lock is taken, so a serialising error returns before any write.
  std::expected<std::string, std::string> text = detail::folder_list_text(folders);
  if (!text)
    return std::unexpected(std::move(text.error()));
  auto lock = core::lock_data_dir(core::MissingDataDir::create);
  // Only this user may read which folders the companion works in.
  return platform::replace_file_contents(core::data_dir() / k_saved_folders_file, *text, 0600);
}

// Any read or parse failure gives an empty list rather than an error, and folders that no longer
// exist are dropped without notice.
std::vector<std::string> load_saved_folders() {
  std::expected<std::string, std::string> text =
      platform::read_text_file(core::data_dir() / k_saved_folders_file);
  if (!text)
    return {};
  std::optional<std::vector<std::string>> saved = detail::parse_folder_list(*text);
  if (!saved)
    return {};
  std::vector<std::string> kept;
  for (std::string& folder : *saved) {
    if (is_existing_folder(folder))
      kept.push_back(std::move(folder));
  }
  return kept;
}

std::expected<unsigned, std::string> remove_folder_lists() {
  std::filesystem::path folder = core::data_dir();
  auto lock = core::lock_data_dir(core::MissingDataDir::if_present);
  unsigned removed = 0;
  for (std::string_view file : k_folder_list_files) {
    // A file that is already missing is not an error; the result says whether one was removed. The
    // first real error stops the loop and leaves the later files in place.
    auto result = platform::remove_regular_file(folder / file);
    if (!result)
      return std::unexpected("Could not remove " + std::string(file) + ": " + result.error());
    removed += *result ? 1 : 0;
  }
  return removed;
}

}  // namespace pennowl::workspace
