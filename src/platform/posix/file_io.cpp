/*
 * Linux system calls behind the portable file layer: opening, positioned reads, truncation,
 * syncing, in-kernel copying and removal. Each failed call becomes its errno text through
 * os_failure, and every descriptor is opened close-on-exec and returned inside a FileDescriptor.
 * Reads retry when interrupted by a signal. copy_in_system marks its failures as unsupported or
 * out of space, so a caller can tell them apart from other errors.
 */
#include "platform/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.hpp"

namespace pennowl::platform {

namespace {

std::expected<FileDescriptor, std::string> opened(int fd) {
  if (fd < 0)
    return os_failure();
  return FileDescriptor(fd);
}

// The disk is full, over quota or failing, or the file would be too large.
bool is_write_failure(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG || error == EIO;
}

}  // namespace

std::expected<FileDescriptor, std::string> open_folder(const std::filesystem::path& folder) {
  // O_PATH gives a handle for the *at calls without needing read permission on the folder, but
  // nothing can be read through it.
  return opened(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

std::expected<FileDescriptor, std::string> open_for_reading(const std::filesystem::path& file,
                                                            AtLink at_link, OpenWait wait) {
  int flags = O_RDONLY | O_CLOEXEC;
  if (at_link == AtLink::refuse)
    flags |= O_NOFOLLOW;
  // O_NONBLOCK stops the open from waiting, for example on a FIFO that has no writer yet.
  if (wait == OpenWait::never)
    flags |= O_NONBLOCK;
  return opened(::open(file.c_str(), flags));
}

std::expected<FileDescriptor, std::string> open_for_appending(const std::filesystem::path& file,
                                                              FileMode new_file_mode) {
  // The mode applies only when the file is created, and then the umask applies to it. O_APPEND
  // makes every write go to the current end.
  return opened(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, new_file_mode));
}

std::expected<std::size_t, std::string> read_some(NativeHandle file, std::span<char> buffer) {
  while (true) {
    // The count may be shorter than the buffer, and 0 means end of file.
    ssize_t got = ::read(file, buffer.data(), buffer.size());
    if (got >= 0)
      return static_cast<std::size_t>(got);
    if (errno != EINTR)
      return os_failure();
  }
}

std::expected<std::size_t, std::string> read_at(NativeHandle file, std::span<char> buffer,
                                                std::uint64_t offset) {
  while (true) {
    // The read happens at `offset` and the descriptor's own offset does not move.
    ssize_t got = ::pread(file, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (got >= 0)
      return static_cast<std::size_t>(got);
    if (errno != EINTR)
      return os_failure();
  }
}

std::expected<void, std::string> seek_to(NativeHandle file, std::uint64_t offset) {
  if (::lseek(file, static_cast<off_t>(offset), SEEK_SET) < 0)
    return os_failure();
  return {};
}

std::expected<void, std::string> empty_file(NativeHandle file) {
  // The rewind matters because without O_APPEND the next write would otherwise land at the old
  // offset and leave a hole.
  if (::ftruncate(file, 0) != 0 || ::lseek(file, 0, SEEK_SET) < 0)
    return os_failure();
  return {};
}

std::expected<void, std::string> sync_file(NativeHandle file) {
  if (::fsync(file) != 0)
    return os_failure();
  return {};
}

// This only starts write-back and does not wait for it. Its result is ignored, so it gives no
// durability.
void start_write_back(NativeHandle file, std::uint64_t offset, std::uint64_t length) {
  ::sync_file_range(file, static_cast<off_t>(offset), static_cast<off_t>(length),
                    SYNC_FILE_RANGE_WRITE);
}

std::optional<std::uint64_t> open_file_size(NativeHandle file) {
  struct stat status {};
  if (::fstat(file, &status) != 0)
    return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

std::expected<std::size_t, SystemCopyFailure> copy_in_system(NativeHandle source,
                                                             NativeHandle destination,
                                                             std::size_t length) {
  while (true) {
    // Null offsets use and advance both descriptors' own offsets. Fewer bytes than `length` may
    // move, and 0 means the source is at its end.
    ssize_t moved = ::copy_file_range(source, nullptr, destination, nullptr, length, 0);
    if (moved >= 0)
      return static_cast<std::size_t>(moved);
    int error = errno;
    if (error == EINTR)
      continue;
    SystemCopyFailure failure{os_error_text(error)};
    // These errors mean the kernel or the file systems cannot do this copy, such as across
    // devices, rather than that the data failed.
    failure.unsupported = error == EXDEV || error == ENOSYS || error == EINVAL ||
                          error == EOPNOTSUPP || error == EBADF;
    failure.write_failure = is_write_failure(error);
    return std::unexpected(std::move(failure));
  }
}

std::expected<bool, std::string> remove_entry_at(NativeHandle folder, const std::string& name) {
  // A flag of 0 removes a file or link but not a folder. A name that is already gone gives false,
  // not an error.
  if (::unlinkat(folder, name.c_str(), 0) == 0)
    return true;
  if (errno == ENOENT)
    return false;
  return os_failure();
}

bool has_entry_at(NativeHandle folder, const std::string& name) {
  struct stat status {};
  // With AT_SYMLINK_NOFOLLOW a dangling link still counts as an entry. Any failure counts as no
  // entry.
  return ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

std::expected<bool, std::string> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0)
    return true;
  if (errno == ENOENT)
    return false;
  return os_failure();
}

std::expected<void, std::string> set_permissions(const std::filesystem::path& path, FileMode mode) {
  if (::chmod(path.c_str(), mode) != 0)
    return os_failure();
  return {};
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat status {};
  // stat follows links, so the identity is that of the target. Device and inode name the file, and
  // size and modification time show changes.
  if (::stat(path.c_str(), &status) != 0)
    return std::nullopt;
  return FileIdentity{
      static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
      static_cast<std::uint64_t>(status.st_size),
      static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
}

}  // namespace pennowl::platform
