/*
 * Writes and reads whole files with POSIX calls and reports failures as the system's error text.
 * replace_file_contents looks at the path without following links and picks one of two routes. A
 * missing file, or a writable regular file with a single name in a writable folder, goes through
 * write_by_rename_at: a uniquely named temporary file is written, synced and renamed over the
 * target. Anything else is truncated and rewritten in place. Reads check the file type first and
 * then read to the end in fixed pieces.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "platform/file_descriptor.hpp"
#include "platform/os_error.hpp"
#include "platform/utf8.hpp"

namespace pennowl::platform {

namespace {

// The target's own name is left out so that a name near the length limit still works.
std::string temporary_name() {
  // The process id, a counter shared by all threads and 24 random bits keep names apart across
  // processes and calls. For example, ".pennowl-4242-0-3fa9c1.tmp" could be a name. A clash still
  // makes the O_EXCL open fail rather than reuse an entry.
  static std::atomic<unsigned> counter{0};
  // Each thread seeds its own generator once, so no lock is needed around it.
  thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format(".pennowl-{}-{}-{:x}.tmp", ::getpid(), counter++, random() & 0xffffff);
}

std::expected<void, std::string> write_in_place(const std::filesystem::path& path,
                                                std::string_view bytes) {
  // Opening the existing file keeps its inode, so its owner, mode and other hard links stay. The
  // mode 0666, less the umask, applies only when the file is created here.
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file.valid())
    return std::unexpected(last_os_error_text());
  if (auto written = write_all(file.get(), bytes); !written)
    return written;
  // EINVAL means the descriptor's kind cannot be synced, and that is taken as success.
  if (::fsync(file.get()) != 0 && errno != EINVAL)
    return std::unexpected(last_os_error_text());
  if (file.close_now() != 0)
    return std::unexpected(last_os_error_text());
  return {};
}

// Writes a temporary file beside the target and renames it over the target.
std::expected<void, std::string> write_by_rename(const std::filesystem::path& path,
                                                 std::string_view bytes,
                                                 std::optional<mode_t> keep_mode) {
  std::filesystem::path folder = path.parent_path();
  // A bare name such as "data.json" has an empty parent, which stands for the working folder.
  if (folder.empty())
    folder = ".";
  // O_PATH opens the folder only as an anchor for the *at calls.
  FileDescriptor folder_fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd.valid())
    return std::unexpected(last_os_error_text());
  return write_by_rename_at(folder_fd.get(), path.filename().string(), bytes, keep_mode);
}

bool folder_is_writable(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty())
    folder = ".";
  // Creating the temporary file and renaming it need write and search rights on the folder.
  return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

}  // namespace

void sync_folder(int folder_fd) {
  // The folder is opened anew because the given descriptor may be O_PATH, which fsync refuses.
  // Errors are ignored.
  FileDescriptor folder(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid())
    ::fsync(folder.get());
}

std::expected<void, std::string> write_by_rename_at(int folder_fd, const std::string& name,
                                                    std::string_view bytes,
                                                    std::optional<mode_t> keep_mode) {
  std::string temporary = temporary_name();
  // O_EXCL with O_NOFOLLOW never reuses or follows an entry that already has this name.
  FileDescriptor file(::openat(folder_fd, temporary.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!file.valid())
    return std::unexpected(last_os_error_text());
  // Every failure after the temporary file exists removes it again.
  auto fail = [&](std::string error) {
    ::unlinkat(folder_fd, temporary.c_str(), 0);
    return std::unexpected(std::move(error));
  };
  if (auto written = write_all(file.get(), bytes); !written)
    return fail(written.error());
  // The mask drops the file-type bits of st_mode: for example, 0100644 becomes 0644.
  if (keep_mode && ::fchmod(file.get(), *keep_mode & 07777) != 0)
    return fail(last_os_error_text());
  // The data is synced before the rename, so the target's name never points at bytes that are not
  // yet on disk.
  if (::fsync(file.get()) != 0)
    return fail(last_os_error_text());
  if (file.close_now() != 0)
    return fail(last_os_error_text());
  if (::renameat(folder_fd, temporary.c_str(), folder_fd, name.c_str()) != 0)
    return fail(last_os_error_text());
  // Syncing the folder makes the rename itself durable.
  sync_folder(folder_fd);
  return {};
}

std::expected<void, std::string> replace_file_contents(const std::filesystem::path& path,
                                                       std::string_view bytes) {
  struct stat info {};
  // lstat does not follow a link, so a link is not S_ISREG and goes to write_in_place, whose open
  // writes through it.
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT && folder_is_writable(path)) {
      return write_by_rename(path, bytes, std::nullopt);
    }
    return write_in_place(path, bytes);
  }
  // A hard-linked file is rewritten in place, since a rename would leave its other names with the
  // old bytes. A read-only file is not renamed over, so its open fails with the system's error.
  bool ordinary = S_ISREG(info.st_mode) && info.st_nlink == 1;
  if (ordinary && ::access(path.c_str(), W_OK) == 0 && folder_is_writable(path)) {
    return write_by_rename(path, bytes, info.st_mode);
  }
  return write_in_place(path, bytes);
}

std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it changes nothing for
  // regular files.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid())
    return std::unexpected(last_os_error_text());
  return read_open_regular_file(file.get());
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(last_os_error_text());
    }
    // A short write moves on past the bytes taken. For example, 4 of 10 bytes written leaves 6 for
    // the next write.
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

std::expected<std::string, std::string> read_open_regular_file(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0)
    return std::unexpected(last_os_error_text());
  if (S_ISDIR(info.st_mode))
    return std::unexpected(os_error_text(EISDIR));
  if (!S_ISREG(info.st_mode))
    return std::unexpected(std::string("not a regular file"));
  std::string content;
  // st_size only sizes the reservation. The loop reads until a read returns 0, so a file that
  // changes meanwhile is still read to its end.
  content.reserve(static_cast<size_t>(info.st_size));
  char buffer[65536];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(last_os_error_text());
    }
    if (got == 0)
      break;
    content.append(buffer, static_cast<size_t>(got));
  }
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

std::expected<void, std::string> create_folders(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error)
    return std::unexpected(error_code_text(error));
  return {};
}

std::expected<bool, std::string> remove_regular_file(const std::filesystem::path& path) {
  std::error_code error;
  // A missing path, a folder or a failed status all give false here.
  if (!std::filesystem::is_regular_file(path, error))  // follows links
    return false;
  if (::unlink(path.c_str()) != 0) {
    // The file may have gone between the check and the unlink.
    if (errno == ENOENT)
      return false;
    return std::unexpected(last_os_error_text());
  }
  return true;
}

std::string error_code_text(const std::error_code& error) {
  // In these two categories the value is an errno number, so it gets the shared OS error form.
  if (error.category() == std::generic_category() || error.category() == std::system_category()) {
    return os_error_text(error.value());
  }
  return error.message();
}

}  // namespace pennowl::platform
