/*
 * Takes exclusive flock locks on lock files. FileLock::acquire waits as long as it takes for the
 * lock on a path. open_locked_file tries once inside a folder and gives an empty optional when
 * another holder has the lock. It also checks that the locked descriptor still matches the name it
 * opened, and reopens until it does.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/files.hpp"
#include "platform/os_error.hpp"

namespace pennowl::platform {

std::expected<FileLock, std::string> FileLock::acquire(const std::filesystem::path& lock_file) {
  FileDescriptor file(
      ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!file.valid())
    return os_failure();
  // flock waits here even though the descriptor is non-blocking; an interrupted wait is retried,
  // and any other error ends it.
  while (::flock(file.get(), LOCK_EX) != 0) {
    if (errno != EINTR)
      return os_failure();
  }
  return FileLock(std::move(file));
}

std::expected<std::optional<FileDescriptor>, std::string> open_locked_file(int folder_fd,
                                                                           const std::string& name,
                                                                           mode_t mode) {
  while (true) {
    FileDescriptor file(::openat(folder_fd, name.c_str(),
                                 O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode));
    if (!file.valid())
      return os_failure();
    auto status = regular_file_status(file.get());
    if (!status)
      return std::unexpected(std::move(status.error()));
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR)
        continue;
      if (errno == EWOULDBLOCK)
        return std::nullopt;
      return os_failure();
    }
    // The holder before us may have removed or renamed the file before letting go of it.
    struct stat named {};
    // If the name is gone or now leads to another file, the loop goes round to open, and perhaps
    // create, the file again.
    if (::fstatat(folder_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == status->device && named.st_ino == status->inode) {
      return std::optional<FileDescriptor>(std::move(file));
    }
  }
}

}  // namespace pennowl::platform
