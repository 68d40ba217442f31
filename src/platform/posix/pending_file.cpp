#include "platform/pending_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "platform/folder_entries.hpp"
#include "platform/os_error.hpp"

namespace pennowl::platform {

namespace {

// Gives the unnamed file `fd` the name `name` in the folder; fails with EEXIST when the name is
// taken. Linking through /proc needs no privilege; AT_EMPTY_PATH is the way without /proc.
int link_unnamed(int fd, int folder_fd, const std::string& name) {
  std::string self = fmt::format("/proc/self/fd/{}", fd);
  if (::linkat(AT_FDCWD, self.c_str(), folder_fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
    return 0;
  if (errno != ENOENT)
    return errno;
  return ::linkat(fd, "", folder_fd, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
}

bool unnamed_files_can_be_linked() {
  static const bool possible = ::access("/proc/self/fd", F_OK) == 0;
  return possible;
}

}  // namespace

std::string unique_temporary_name() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format(".pennowl-{}-{}-{:x}.tmp", ::getpid(), counter++, random() & 0xffffff);
}

std::expected<PendingFile, std::string> PendingFile::create(int folder_fd, mode_t mode) {
  if (unnamed_files_can_be_linked()) {
    FileDescriptor file(::openat(folder_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (file.valid())
      return PendingFile(folder_fd, std::move(file), "");
    // Not every file system has unnamed files (EOPNOTSUPP, EISDIR on older kernels); those get
    // a named one below. Any other failure is the folder's own (permissions, space).
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      return os_failure();
  }
  std::string name = unique_temporary_name();
  FileDescriptor file(::openat(folder_fd, name.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!file.valid())
    return os_failure();
  return PendingFile(folder_fd, std::move(file), std::move(name));
}

PendingFile::PendingFile(int folder_fd, FileDescriptor file, std::string temporary_name)
    : folder_fd_(folder_fd), file_(std::move(file)), temporary_name_(std::move(temporary_name)) {}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : folder_fd_(other.folder_fd_),
      file_(std::move(other.file_)),
      temporary_name_(std::move(other.temporary_name_)),
      published_(other.published_) {
  other.temporary_name_.clear();
  other.published_ = true;
}

PendingFile::~PendingFile() {
  if (!published_ && !temporary_name_.empty())
    ::unlinkat(folder_fd_, temporary_name_.c_str(), 0);
}

std::expected<void, std::string> PendingFile::link_temporary_name() {
  while (true) {
    std::string name = unique_temporary_name();
    int error = link_unnamed(file_.get(), folder_fd_, name);
    if (error == 0) {
      temporary_name_ = std::move(name);
      return {};
    }
    if (error != EEXIST)
      return os_failure(error);
  }
}

std::expected<bool, std::string> PendingFile::publish_as_new(const std::string& name) {
  if (::fsync(file_.get()) != 0)
    return os_failure();
  if (temporary_name_.empty()) {
    int error = link_unnamed(file_.get(), folder_fd_, name);
    if (error == EEXIST)
      return false;
    if (error != 0)
      return os_failure(error);
  } else {
    auto renamed = rename_without_replacing(folder_fd_, temporary_name_, name);
    if (!renamed || !*renamed)
      return renamed;
  }
  published_ = true;
  temporary_name_.clear();
  if (file_.close_now() != 0)
    return os_failure();
  sync_folder(folder_fd_);
  return true;
}

std::expected<void, std::string> PendingFile::publish_over(const std::string& name) {
  if (::fsync(file_.get()) != 0)
    return os_failure();
  // A rename can replace a file; a link cannot, so an unnamed file first gets a temporary name.
  // Only a kill between these two calls can leave that name behind, so nothing runs between
  // them: the descriptor is closed after the rename (its data is already synced).
  if (temporary_name_.empty()) {
    if (auto linked = link_temporary_name(); !linked)
      return linked;
  }
  if (::renameat(folder_fd_, temporary_name_.c_str(), folder_fd_, name.c_str()) != 0)
    return os_failure();
  published_ = true;
  temporary_name_.clear();
  // The data was synced above and the rename has published it, so a late close cannot lose it.
  (void)file_.close_now();
  sync_folder(folder_fd_);
  return {};
}

}  // namespace pennowl::platform
