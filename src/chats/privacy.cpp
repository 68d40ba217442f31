/*
 * Tightens the permissions on data that already exists: the data folder and its chats folder
 * become 0700, and the regular files directly inside each become 0600. It stops at the first
 * failure and reports the path together with the error. secure_data_folder runs this once per
 * process and hands every later caller the same cached answer.
 */
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "chats/chat_format.hpp"
#include "chats/chats.hpp"
#include "core/data_dir.hpp"
#include "platform/appended_file.hpp"

namespace pennowl::chats {

namespace {

// Restricts every regular file directly inside `folder` to 0600; the first error, with the
// file's path.
std::expected<void, std::string> restrict_files_in(const std::filesystem::path& folder) {
  std::error_code error;
  // An error opening the folder or advancing the iterator ends the loop and counts as success.
  for (std::filesystem::directory_iterator entries(folder, error), end; !error && entries != end;
       entries.increment(error)) {
    std::error_code status_error;
    // is_regular_file follows links, so the is_symlink test is needed to leave a link to a regular
    // file untouched.
    if (!entries->is_regular_file(status_error) || entries->is_symlink(status_error))
      continue;
    if (auto done = platform::restrict_permissions(entries->path(), 0600); !done)
      return std::unexpected(fmt::format("{} ({})", entries->path().string(), done.error()));
  }
  return {};
}

std::expected<void, std::string> restrict_folder(const std::filesystem::path& folder) {
  if (auto done = platform::restrict_permissions(folder, 0700); !done)
    return std::unexpected(fmt::format("{} ({})", folder.string(), done.error()));
  return restrict_files_in(folder);
}

}  // namespace

std::optional<std::string> make_data_folder_private() {
  std::filesystem::path data = core::data_dir();
  std::error_code error;
  // A data folder that does not exist, or cannot be checked, is treated as nothing to do.
  if (!std::filesystem::is_directory(data, error))
    return std::nullopt;  // nothing was written yet: it will be made private when it is
  auto done = restrict_folder(data);
  // The chats folder is tried only after the data folder succeeded.
  if (done)
    done = restrict_folder(data / "chats");
  if (done)
    return std::nullopt;
  return fmt::format(
      "Pennowl could not make its data folder private, so other accounts on this computer may "
      "be able to read your chats and the companion's memory: {}",
      done.error());
}

std::optional<std::string> secure_data_folder() {
  static std::once_flag once;
  static std::optional<std::string> problem;
  // call_once runs the work a single time even when several threads call at once; they all receive
  // the stored result.
  std::call_once(once, [] { problem = make_data_folder_private(); });
  return problem;
}

}  // namespace pennowl::chats
