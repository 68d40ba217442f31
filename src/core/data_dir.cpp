/*
 * Finds the per-user data folder and the install folder, and takes the cross-process lock on the
 * data folder. With `create`, lock_data_dir tries to make the folder first and ignores a failure,
 * leaving the lock attempt to decide the result. With `if_present`, it takes no lock when the
 * folder is missing.
 */
#include "core/data_dir.hpp"

#include <system_error>

#include "platform/files.hpp"
#include "platform/user_folders.hpp"

namespace pennowl::core {

std::filesystem::path data_dir() {
  return platform::user_data_folder("Pennowl");
}

std::expected<void, std::string> create_data_dir() {
  return platform::create_folders(data_dir(), 0700);
}

std::optional<platform::FileLock> lock_data_dir(MissingDataDir missing) {
  std::filesystem::path folder = data_dir();
  std::error_code error;
  if (missing == MissingDataDir::create) {
    (void)create_data_dir();
  } else if (!std::filesystem::is_directory(folder, error)) {
    // A folder whose type cannot be read counts as missing here.
    return std::nullopt;
  }
  auto lock = platform::FileLock::acquire(folder / ".lock");
  if (!lock)
    return std::nullopt;
  return std::move(*lock);
}

std::optional<std::filesystem::path> install_dir() {
  std::optional<std::filesystem::path> program = platform::running_program();
  if (!program)
    return std::nullopt;
  return program->parent_path();
}

std::optional<std::filesystem::path> install_dir(const std::filesystem::path& program_link) {
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink(program_link, error);
  // A relative link target is refused, because its parent would resolve against the working
  // folder.
  if (error || !program.is_absolute())
    return std::nullopt;
  return program.parent_path();
}

}  // namespace pennowl::core
