/*
 * POSIX file operations for whole-file creation, line-by-line logs, change stamps and permission
 * tightening. create_new_file writes, fsyncs and closes a file that must not exist yet, then syncs
 * its folder. append_line_synced opens an existing file, makes sure the new text starts on a fresh
 * line and flushes the data. file_stamp and restrict_permissions use lstat, so a symbolic link is
 * never examined through.
 */
#include "platform/appended_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/file_descriptor.hpp"
#include "platform/files.hpp"
#include "platform/folder_entries.hpp"
#include "platform/os_error.hpp"

namespace pennowl::platform {

namespace {

void sync_parent_folder(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  // A bare file name has an empty parent, which means the current folder.
  if (folder.empty())
    folder = ".";
  FileDescriptor folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Syncing the folder is done on a best-effort basis: if the folder cannot be opened, the step is
  // skipped and no error is reported.
  if (folder_fd.valid())
    sync_folder(folder_fd.get());
}

// Whether the file's last byte is a line feed (an empty file counts as ending one).
std::expected<bool, std::string> ends_with_line_feed(int fd, std::uint64_t size) {
  if (size == 0)
    return true;
  char last = '\0';
  // pread leaves the file offset alone. A read of 0 bytes, as when the file has just shrunk,
  // counts as not ending in a line feed.
  ssize_t read = ::pread(fd, &last, 1, static_cast<off_t>(size - 1));
  if (read < 0)
    return os_failure();
  return read == 1 && last == '\n';
}

}  // namespace

std::expected<bool, std::string> create_new_file(const std::filesystem::path& path,
                                                 std::string_view bytes, mode_t mode) {
  FileDescriptor file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file.valid()) {
    if (errno == EEXIST)
      return false;
    return os_failure();
  }
  auto written = write_all(file.get(), bytes);
  if (written && ::fsync(file.get()) != 0)
    written = os_failure();
  // A partly written or unsynced file is unlinked by path before the error is returned, so no
  // partial file is left under the name.
  if (!written) {
    ::unlink(path.c_str());
    return std::unexpected(std::move(written.error()));
  }
  if (file.close_now() != 0)
    return os_failure();
  sync_parent_folder(path);
  return true;
}

std::expected<void, std::string> append_line_synced(const std::filesystem::path& path,
                                                    std::string_view line) {
  FileDescriptor file(::open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid())
    return os_failure();
  auto status = regular_file_status(file.get());
  if (!status)
    return std::unexpected(std::move(status.error()));
  auto whole = ends_with_line_feed(file.get(), status->size);
  if (!whole)
    return std::unexpected(std::move(whole.error()));
  std::string bytes;
  // If the last write was cut off without its line feed, one is added first so the new line is not
  // glued to the old one.
  if (!*whole) {
    bytes.reserve(line.size() + 1);
    bytes.push_back('\n');
  }
  bytes.append(line);
  if (auto written = write_all(file.get(), bytes); !written)
    return written;
  // fdatasync is enough for an append, because the size that changed is flushed with the data.
  if (::fdatasync(file.get()) != 0)
    return os_failure();
  return {};
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return std::nullopt;
  return FileStamp{
      static_cast<std::uint64_t>(info.st_size),
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
      static_cast<std::uint64_t>(info.st_ino)};
}

std::expected<void, std::string> restrict_permissions(const std::filesystem::path& path,
                                                      mode_t allowed) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    return errno == ENOENT ? std::expected<void, std::string>{} : os_failure();
  // Links and files owned by another user are left as they are and count as success.
  if (S_ISLNK(info.st_mode) || info.st_uid != ::geteuid())
    return {};
  mode_t permissions = info.st_mode & 07777;
  // Bits are only ever cleared, never added: 0664 with 0600 allowed becomes 0600, while 0400
  // already fits and is left unchanged.
  if ((permissions & ~allowed) == 0)
    return {};
  if (::chmod(path.c_str(), permissions & allowed) != 0)
    return os_failure();
  return {};
}

}  // namespace pennowl::platform
