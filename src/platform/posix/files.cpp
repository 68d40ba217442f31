#include "platform/files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/file_descriptor.hpp"
#include "platform/folder_entries.hpp"
#include "platform/os_error.hpp"
#include "platform/pending_file.hpp"
#include "platform/utf8.hpp"

namespace pennowl::platform {

namespace {

// Success for a regular file; a folder fails with the system's "Is a directory" text, anything
// else with "not a regular file".
std::expected<void, std::string> require_regular_file(mode_t mode) {
  if (S_ISDIR(mode))
    return os_failure(EISDIR);
  if (!S_ISREG(mode))
    return std::unexpected(std::string("not a regular file"));
  return {};
}

bool folder_is_writable(int folder_fd) {
  return ::faccessat(folder_fd, ".", W_OK | X_OK, 0) == 0;
}

// Extended attributes (ACLs among them) that a file made anew would not have. Security labels
// are left out: the system gives a new file its label by itself.
bool has_extended_attributes(int folder_fd, const std::string& name) {
  FileDescriptor file(
      ::openat(folder_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file.valid())
    return true;  // cannot tell: treat it as having some
  ssize_t size = ::flistxattr(file.get(), nullptr, 0);
  if (size < 0)
    return errno != ENOTSUP;
  std::string names(static_cast<size_t>(size), '\0');
  size = ::flistxattr(file.get(), names.data(), names.size());
  if (size < 0)
    return true;
  names.resize(static_cast<size_t>(size));
  for (size_t start = 0; start < names.size();) {
    size_t end = names.find('\0', start);
    if (end == std::string::npos)
      end = names.size();
    if (!std::string_view(names).substr(start, end - start).starts_with("security."))
      return true;
    start = end + 1;
  }
  return false;
}

// A file that a new file of ours could stand in for without anything being lost: it belongs
// to this process's user, has no extended attributes, and its folder lets us rename.
bool may_replace_by_rename(int folder_fd, const std::string& name, const struct stat& info) {
  return info.st_uid == ::geteuid() && folder_is_writable(folder_fd) &&
         !has_extended_attributes(folder_fd, name);
}

std::expected<void, std::string> write_in_place_at(int folder_fd, const std::string& name,
                                                   std::string_view bytes,
                                                   mode_t new_file_mode = 0666) {
  // No O_TRUNC: whatever is opened is checked first, and O_NONBLOCK keeps a FIFO that appeared
  // meanwhile from blocking the open.
  FileDescriptor file(::openat(folder_fd, name.c_str(),
                               O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                               new_file_mode));
  if (!file.valid())
    return os_failure();
  struct stat info {};
  if (::fstat(file.get(), &info) != 0)
    return os_failure();
  if (!S_ISREG(info.st_mode))
    return std::unexpected(std::string("not a regular file"));
  if (::ftruncate(file.get(), 0) != 0)
    return os_failure();
  if (auto written = write_all(file.get(), bytes); !written)
    return written;
  if (::fsync(file.get()) != 0 && errno != EINVAL)
    return os_failure();
  if (file.close_now() != 0)
    return os_failure();
  return {};
}

// The name under which the old content of `name` waits while the file is rewritten in place.
std::string old_copy_name(const std::string& name, int attempt) {
  std::string copy = fmt::format(".{}.pennowl-old", name);
  if (attempt > 1)
    copy += fmt::format("-{}", attempt);
  // Too long for a file name: a shorter one that still says what it is.
  if (copy.size() > NAME_MAX)
    copy = fmt::format(".pennowl-old-{}-{}", ::getpid(), attempt);
  return copy;
}

// Copies the old content of `name` beside it under a name of its own, durably, and gives that
// name (empty when no copy could be made).
std::string keep_old_copy(int folder_fd, const std::string& name) {
  FileDescriptor old(::openat(folder_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!old.valid())
    return "";
  auto copy = PendingFile::create(folder_fd, 0600);
  if (!copy)
    return "";
  std::expected<std::string, std::string> content = read_open_regular_file(old.get());
  if (!content || !write_all(copy->descriptor(), *content))
    return "";
  for (int attempt = 1; attempt <= 100; ++attempt) {
    std::string copy_name = old_copy_name(name, attempt);
    auto published = copy->publish_as_new(copy_name);
    if (!published)
      return "";
    if (*published)
      return copy_name;
  }
  return "";
}

// Rewrites a file in place, which keeps its hard links, owner and attributes. The old content
// waits in a copy beside it until the new content is durable, so a crash halfway leaves the old
// text to recover; so does a write that fails halfway (a full disk), and the error names the copy.
std::expected<void, std::string> write_in_place_keeping_copy(int folder_fd, const std::string& name,
                                                             std::string_view bytes) {
  std::string copy = folder_is_writable(folder_fd) ? keep_old_copy(folder_fd, name) : "";
  auto written = write_in_place_at(folder_fd, name, bytes);
  if (copy.empty())
    return written;
  if (!written)
    return std::unexpected(
        fmt::format("{}; the earlier content is kept in {}", written.error(), copy));
  ::unlinkat(folder_fd, copy.c_str(), 0);
  sync_folder(folder_fd);
  return written;
}

// The file a path finally names: a link is followed, link by link, to the path it points to,
// even when nothing is there yet. Paths that loop are refused as the system refuses them.
std::expected<std::filesystem::path, std::string> final_target(std::filesystem::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
      return path;
    std::error_code error;
    std::filesystem::path target = std::filesystem::read_symlink(path, error);
    if (error)
      return std::unexpected(error_code_text(error));
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return os_failure(ELOOP);
}

}  // namespace

std::expected<void, std::string> write_by_rename_at(int folder_fd, const std::string& name,
                                                    std::string_view bytes,
                                                    std::optional<mode_t> keep_mode,
                                                    mode_t new_file_mode) {
  // Made with the mode it keeps, so that a private file is never readable by others meanwhile.
  auto file = PendingFile::create(folder_fd, keep_mode ? (*keep_mode & 0777) : new_file_mode);
  if (!file)
    return std::unexpected(std::move(file.error()));
  if (auto written = write_all(file->descriptor(), bytes); !written)
    return written;
  if (keep_mode && ::fchmod(file->descriptor(), *keep_mode & 07777) != 0)
    return os_failure();
  return file->publish_over(name);
}

std::expected<void, std::string> replace_file_contents_in(int folder_fd, const std::string& name,
                                                          std::string_view bytes, SharedFile shared,
                                                          mode_t new_file_mode) {
  struct stat info {};
  if (::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT && folder_is_writable(folder_fd))
      return write_by_rename_at(folder_fd, name, bytes, std::nullopt, new_file_mode);
    return write_in_place_at(folder_fd, name, bytes, new_file_mode);
  }
  if (S_ISLNK(info.st_mode))
    return os_failure(ELOOP);
  if (auto regular = require_regular_file(info.st_mode); !regular)
    return regular;
  // A file we may not write fails with the system's own error, as a write would.
  if (::faccessat(folder_fd, name.c_str(), W_OK, 0) != 0)
    return write_in_place_at(folder_fd, name, bytes);
  if (info.st_nlink > 1 && shared == SharedFile::detach)
    return write_by_rename_at(folder_fd, name, bytes, info.st_mode);
  if (info.st_nlink == 1 && may_replace_by_rename(folder_fd, name, info))
    return write_by_rename_at(folder_fd, name, bytes, info.st_mode);
  return write_in_place_keeping_copy(folder_fd, name, bytes);
}

std::expected<void, std::string> replace_file_contents(const std::filesystem::path& path,
                                                       std::string_view bytes,
                                                       mode_t new_file_mode) {
  auto target = final_target(path);
  if (!target)
    return std::unexpected(std::move(target.error()));
  std::filesystem::path folder = target->parent_path();
  if (folder.empty())
    folder = ".";
  FileDescriptor folder_fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd.valid())
    return os_failure();
  return replace_file_contents_in(folder_fd.get(), target->filename().string(), bytes,
                                  SharedFile::write_through, new_file_mode);
}

std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it changes nothing for
  // regular files.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid())
    return os_failure();
  return read_open_regular_file(file.get());
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return os_failure();
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

std::expected<FileStatus, std::string> regular_file_status(NativeHandle fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0)
    return os_failure();
  if (auto regular = require_regular_file(info.st_mode); !regular)
    return std::unexpected(std::move(regular.error()));
  return FileStatus{static_cast<std::uint64_t>(info.st_size),
                    static_cast<std::uint64_t>(info.st_dev),
                    static_cast<std::uint64_t>(info.st_ino),
                    static_cast<std::uint64_t>(info.st_nlink), info.st_mode & 07777};
}

std::expected<void, std::string> read_pieces(
    int fd, const std::function<std::expected<void, std::string>(std::string_view)>& take) {
  char buffer[65536];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return os_failure();
    }
    if (got == 0)
      return {};
    if (auto taken = take(std::string_view(buffer, static_cast<size_t>(got))); !taken)
      return taken;
  }
}

std::expected<std::string, std::string> read_open_regular_file(int fd) {
  auto info = regular_file_status(fd);
  if (!info)
    return std::unexpected(std::move(info.error()));
  std::string content;
  content.reserve(static_cast<size_t>(info->size));
  auto reading = read_pieces(fd, [&](std::string_view piece) -> std::expected<void, std::string> {
    content.append(piece);
    return {};
  });
  if (!reading)
    return std::unexpected(std::move(reading.error()));
  return content;
}

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  auto bytes = read_regular_file(path);
  if (!bytes)
    return bytes;
  if (!is_valid_utf8(*bytes)) {
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return bytes;
}

std::expected<void, std::string> create_folders(const std::filesystem::path& path, mode_t mode) {
  std::filesystem::path folder = path.has_filename() ? path : path.parent_path();
  std::error_code error;
  if (std::filesystem::is_directory(folder, error))
    return {};
  if (folder.has_parent_path()) {
    std::filesystem::create_directories(folder.parent_path(), error);
    if (error)
      return std::unexpected(error_code_text(error));
  }
  if (::mkdir(folder.c_str(), mode) == 0)
    return {};
  int made_error = errno;
  if (made_error == EEXIST) {
    // Made meanwhile by another process, which is as good; anything else there is in the way.
    if (std::filesystem::is_directory(folder, error))
      return {};
    made_error = ENOTDIR;
  }
  return os_failure(made_error);
}

std::expected<bool, std::string> remove_regular_file(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error))  // follows links
    return false;
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT)
      return false;
    return os_failure();
  }
  return true;
}

std::expected<std::uint64_t, std::string> free_disk_space(const std::filesystem::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0)
    return os_failure();
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

std::string error_code_text(const std::error_code& error) {
  if (error.category() == std::generic_category() || error.category() == std::system_category()) {
    return os_error_text(error.value());
  }
  return error.message();
}

}  // namespace pennowl::platform
