/*
 * Wraps POSIX file-system calls behind text paths: resolving a canonical path, classifying what a
 * path names, reading a symbolic link's target, and checking a file before it is replaced. Each
 * function copies its string_view into a std::string so the system call gets a terminated string.
 * Failures come back as the OS error text.
 */
#include "platform/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/os_error.hpp"
#include "platform/release_with.hpp"

namespace pennowl::platform {

std::filesystem::path path_from_text(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

std::expected<std::string, std::string> canonical_path(std::string_view path) {
  // realpath with a null buffer allocates its result, and Owned releases it with std::free.
  Owned<char, std::free> resolved(::realpath(std::string(path).c_str(), nullptr));
  if (!resolved)
    return std::unexpected(last_os_error_text());
  return std::string(resolved.get());
}

PathKind path_kind(std::string_view path) {
  struct stat info {};
  if (::stat(std::string(path).c_str(), &info) != 0)
    return PathKind::missing;
  if (S_ISREG(info.st_mode))
    return PathKind::regular_file;
  if (S_ISDIR(info.st_mode))
    return PathKind::folder;
  return PathKind::other;
}

std::expected<std::optional<std::string>, std::string> link_target(std::string_view path) {
  std::string location(path);
  struct stat info {};
  // A missing path, or one that is not a link, gives an empty optional rather than an error.
  if (::lstat(location.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
    return std::optional<std::string>();
  // readlink does not terminate its output, so the buffer is one byte longer than the reported
  // size. A reported size of 0 falls back to 4096.
  std::string target(static_cast<size_t>(info.st_size > 0 ? info.st_size : 4096) + 1, '\0');
  ssize_t length = ::readlink(location.c_str(), target.data(), target.size());
  if (length < 0)
    return std::unexpected(last_os_error_text());
  target.resize(static_cast<size_t>(length));
  return target;
}

std::expected<void, std::string> check_replaceable_file(std::string_view path) {
  // Writing into a FIFO or a device would block or do harm; only files are replaced.
  struct stat info {};
  if (::stat(std::string(path).c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    if (S_ISDIR(info.st_mode))
      return os_failure(EISDIR);
    return std::unexpected(std::string("not a regular file"));
  }
  return {};
}

}  // namespace pennowl::platform
