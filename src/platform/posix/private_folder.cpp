/*
 * Creates the parent folders, then the folder itself with mode 0700. It then uses lstat to confirm
 * the result is a real folder, not a link, owned by the effective user, and clears any group or
 * other permission bits.
 */
#include "platform/private_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/os_error.hpp"

namespace pennowl::platform {

std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder) {
  std::error_code error;
  if (folder.has_parent_path())
    std::filesystem::create_directories(folder.parent_path(), error);
  if (error)
    return os_failure(error.value());
  // An existing folder (EEXIST) is accepted here, because its owner and mode are checked next.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return os_failure();
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0)
    return os_failure();
  if (!S_ISDIR(status.st_mode))
    return std::unexpected(std::string("it is not a folder"));
  if (status.st_uid != ::geteuid())
    return std::unexpected(std::string("it belongs to another user"));
  if ((status.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    return os_failure();
  return {};
}

}  // namespace pennowl::platform
