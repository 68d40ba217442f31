/*
 * Opens the lock file and waits in flock for an exclusive lock; the FileLock keeps that
 * descriptor, so the lock lasts as long as the object.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/os_error.hpp"

namespace pennowl::platform {

std::expected<FileLock, std::string> FileLock::acquire(const std::filesystem::path& lock_file) {
  FileDescriptor file(
      ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!file.valid())
    return os_failure();
  // A signal can interrupt the wait with EINTR, so the wait starts again.
  while (::flock(file.get(), LOCK_EX) != 0) {
    if (errno != EINTR)
      return os_failure();
  }
  return FileLock(std::move(file));
}

}  // namespace pennowl::platform
