/*
 * Writes, reads and inspects whole files on Windows. A replacement is normally written to a
 * PendingFile in the same folder and published over the name. A file with several hard links under
 * write_through is instead rewritten in place, with its old content parked in a numbered copy
 * until the new bytes are flushed. replace_file_contents first follows links to the final target
 * and works in that target's folder. Reads go through regular_file_status, which refuses folders
 * and non-disk handles, and then read_pieces in 64 KiB chunks.
 */
#include "platform/files.hpp"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "platform/file_descriptor.hpp"
#include "platform/folder_entries.hpp"
#include "platform/os_error.hpp"
#include "platform/pending_file.hpp"
#include "platform/utf8.hpp"
#include "platform/windows/file_handles.hpp"
#include "platform/windows/text.hpp"

namespace pennowl::platform {

namespace {

// The permission bits a Windows file shows: read-only or not.
FileMode mode_of(const BY_HANDLE_FILE_INFORMATION& info) {
  // Only the read-only attribute maps to a mode, 0444 or 0666; there is never an execute bit.
  return (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
}

std::expected<void, std::string> require_regular_file(NativeHandle file,
                                                      const BY_HANDLE_FILE_INFORMATION& info) {
  if (is_folder(info))
    return os_failure(EISDIR);
  // GetFileType tells disk files apart from pipes, consoles and character devices, and those are
  // refused.
  if (::GetFileType(file) != FILE_TYPE_DISK)
    return std::unexpected(std::string("not a regular file"));
  return {};
}

// Rewrites a file in place, which keeps its other names (hard links): the way for a file that
// has more than one. The old content waits in a copy beside it until the new one is durable.
std::expected<void, std::string> write_in_place_keeping_copy(NativeHandle folder,
                                                             const std::string& name,
                                                             std::string_view bytes) {
  auto path = entry_path(folder, name);
  if (!path)
    return std::unexpected(path.error());
  auto file = open_path(*path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!file)
    return std::unexpected(file.error());
  auto old = read_open_regular_file(file->get());
  if (!old)
    return std::unexpected(old.error());
  std::string copy_name;
  // The copy is best effort: if it cannot be made or written, copy_name stays empty and the
  // rewrite goes ahead without one.
  if (auto copy = PendingFile::create(folder, 0600); copy && write_all(copy->descriptor(), *old)) {
    for (int attempt = 1; attempt <= 100 && copy_name.empty(); ++attempt) {
      // Names run .NAME.pennowl-old, then -2 up to -100. For `notes.md` with the first name taken,
      // the copy becomes .notes.md.pennowl-old-2.
      std::string candidate =
          fmt::format(".{}.pennowl-old{}", name, attempt > 1 ? fmt::format("-{}", attempt) : "");
      auto published = copy->publish_as_new(candidate);
      // A failure other than a taken name stops the attempts, and the copy stays unpublished.
      if (!published)
        break;
      if (*published)
        copy_name = candidate;
    }
  }
  LARGE_INTEGER start{};
  std::expected<void, std::string> written;
  // Truncate to zero, then write, then flush. A step that fails leaves its error in `written`, and
  // the later steps are skipped.
  if (!::SetFilePointerEx(file->get(), start, nullptr, FILE_BEGIN) || !::SetEndOfFile(file->get()))
    written = system_failure();
  if (written)
    written = write_all(file->get(), bytes);
  if (written && !::FlushFileBuffers(file->get()))
    written = system_failure();
  if (copy_name.empty())
    return written;
  // The file may now hold partial content, so the error names the copy in which the old bytes
  // survive.
  if (!written)
    return std::unexpected(
        fmt::format("{}; the earlier content is kept in {}", written.error(), copy_name));
  // The copy is removed only after a successful flush; if that delete fails, the copy is left
  // behind.
  if (auto copy_path = entry_path(folder, copy_name))
    ::DeleteFileW(extended_path(*copy_path).c_str());
  return written;
}

// The file a path finally names: a link is followed, link by link, to the path it points to,
// even when nothing is there yet.
std::expected<std::filesystem::path, std::string> final_target(std::filesystem::path path) {
  // At most 40 hops, so a loop of links ends in ERROR_CANT_RESOLVE_FILENAME.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code error;
    // A path whose status cannot be read is not a link and is returned as it stands, so a missing
    // target ends the walk.
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, error)))
      return path;
    std::filesystem::path target = std::filesystem::read_symlink(path, error);
    if (error)
      return std::unexpected(error_code_text(error));
    // A relative target is resolved against the link's own folder: a link a\b pointing to c gives
    // a\c.
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return system_failure(ERROR_CANT_RESOLVE_FILENAME);
}

}  // namespace

std::expected<void, std::string> write_by_rename_at(NativeHandle folder_fd, const std::string& name,
                                                    std::string_view bytes,
                                                    std::optional<FileMode> keep_mode,
                                                    FileMode new_file_mode) {
  // A replacement keeps the mode of the file it replaces when one is given, and otherwise takes
  // the new-file mode.
  auto file = PendingFile::create(folder_fd, keep_mode ? *keep_mode : new_file_mode);
  if (!file)
    return std::unexpected(std::move(file.error()));
  // On a failed write nothing is published, and the named file is untouched.
  if (auto written = write_all(file->descriptor(), bytes); !written)
    return written;
  return file->publish_over(name);
}

std::expected<void, std::string> replace_file_contents_in(NativeHandle folder_fd,
                                                          const std::string& name,
                                                          std::string_view bytes, SharedFile shared,
                                                          FileMode new_file_mode) {
  auto path = entry_path(folder_fd, name);
  if (!path)
    return std::unexpected(path.error());
  // A name that does not exist yet is created by rename. Any other attribute failure falls through
  // to the open below, which reports it.
  if (::GetFileAttributesW(extended_path(*path).c_str()) == INVALID_FILE_ATTRIBUTES &&
      ::GetLastError() == ERROR_FILE_NOT_FOUND) {
    return write_by_rename_at(folder_fd, name, bytes, std::nullopt, new_file_mode);
  }
  auto entry = open_path(*path, FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
  if (!entry)
    return std::unexpected(entry.error());
  auto info = file_information(entry->get());
  if (!info)
    return std::unexpected(info.error());
  if (is_link(*info))
    return link_refused();
  if (auto regular = require_regular_file(entry->get(), *info); !regular)
    return regular;
  entry->reset();
  // A read-only file fails as a write to it would.
  if ((info->dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0)
    return system_failure(ERROR_ACCESS_DENIED);
  // A file with several names: a rename would split this name off from the others, so under
  // write_through the bytes go into the file itself.
  if (info->nNumberOfLinks > 1 && shared == SharedFile::write_through)
    return write_in_place_keeping_copy(folder_fd, name, bytes);
  // Read-only files returned early above, so mode_of gives 0666 here.
  return write_by_rename_at(folder_fd, name, bytes, mode_of(*info));
}

std::expected<void, std::string> replace_file_contents(const std::filesystem::path& path,
                                                       std::string_view bytes,
                                                       FileMode new_file_mode) {
  auto target = final_target(path);
  if (!target)
    return std::unexpected(std::move(target.error()));
  std::filesystem::path folder = target->parent_path();
  // A bare file name has no parent, so the current folder is used.
  if (folder.empty())
    folder = ".";
  auto folder_fd =
      open_path(folder, FILE_LIST_DIRECTORY, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (!folder_fd)
    return std::unexpected(folder_fd.error());
  auto name = utf8_text(target->filename().native());
  // A file name that has no UTF-8 form cannot be passed to the name-based functions and is
  // refused.
  if (!name)
    return system_failure(ERROR_INVALID_NAME);
  // A path given directly asks for write_through, so a hard-linked file keeps all its names.
  return replace_file_contents_in(folder_fd->get(), *name, bytes, SharedFile::write_through,
                                  new_file_mode);
}

std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path) {
  // Folders open too (with backup semantics), so that one is refused as a folder.
  auto file = open_path(path, GENERIC_READ, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS);
  if (!file)
    return std::unexpected(file.error());
  return read_open_regular_file(file->get());
}

std::expected<void, std::string> write_all(NativeHandle fd, std::string_view bytes) {
  constexpr size_t k_largest_write = 1 << 30;
  while (!bytes.empty()) {
    DWORD written = 0;
    // WriteFile takes a 32-bit size, so writes go in pieces of at most 1 GiB, and a short write
    // loops to send the rest.
    DWORD size = static_cast<DWORD>(std::min(bytes.size(), k_largest_write));
    if (!::WriteFile(fd, bytes.data(), size, &written, nullptr))
      return system_failure();
    bytes.remove_prefix(written);
  }
  return {};
}

std::expected<FileStatus, std::string> regular_file_status(NativeHandle fd) {
  auto info = file_information(fd);
  if (!info)
    return std::unexpected(info.error());
  if (auto regular = require_regular_file(fd, *info); !regular)
    return std::unexpected(std::move(regular.error()));
  return FileStatus{file_size(*info), info->dwVolumeSerialNumber, file_index(*info),
                    info->nNumberOfLinks, mode_of(*info)};
}

std::expected<void, std::string> read_pieces(
    NativeHandle fd,
    const std::function<std::expected<void, std::string>(std::string_view)>& take) {
  std::array<char, 65536> buffer;
  while (true) {
    DWORD got = 0;
    if (!::ReadFile(fd, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      DWORD error = ::GetLastError();
      // A closed pipe ends input the way end of file does. A zero-byte read is the usual end for a
      // disk file.
      if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF)
        return {};
      return system_failure(error);
    }
    if (got == 0)
      return {};
    if (auto taken = take(std::string_view(buffer.data(), got)); !taken)
      return taken;
  }
}

std::expected<std::string, std::string> read_open_regular_file(NativeHandle fd) {
  auto info = regular_file_status(fd);
  if (!info)
    return std::unexpected(std::move(info.error()));
  std::string content;
  // The size is only a reservation: the loop reads to the end, so a file that grows meanwhile is
  // still read whole.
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
  // Bytes that are not valid UTF-8 fail with a fixed message; they are not decoded lossily.
  if (!is_valid_utf8(*bytes))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return bytes;
}

// The folders of the user's profile are already closed to other accounts, and a folder made in
// one inherits that: the mode is not applied.
std::expected<void, std::string> create_folders(const std::filesystem::path& path, FileMode) {
  std::filesystem::path folder = path.has_filename() ? path : path.parent_path();
  std::error_code error;
  if (std::filesystem::is_directory(folder, error))
    return {};
  std::filesystem::create_directories(folder, error);
  if (error) {
    // Made meanwhile by another process, which is as good.
    std::error_code again;
    if (std::filesystem::is_directory(folder, again))
      return {};
    return std::unexpected(error_code_text(error));
  }
  if (!std::filesystem::is_directory(folder, error))
    return system_failure(ERROR_DIRECTORY);
  return {};
}

// Anything but a regular file, including a missing one, gives false and is not touched.
std::expected<bool, std::string> remove_regular_file(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error))  // follows links
    return false;
  if (::DeleteFileW(extended_path(path).c_str()))
    return true;
  DWORD code = ::GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
    return false;
  return system_failure(code);
}

std::expected<std::uint64_t, std::string> free_disk_space(const std::filesystem::path& path) {
  ULARGE_INTEGER available{};
  // Counts the space available to this user, quotas included, not the volume's total free space.
  if (!::GetDiskFreeSpaceExW(extended_path(path).c_str(), &available, nullptr, nullptr))
    return system_failure();
  return available.QuadPart;
}

std::string error_code_text(const std::error_code& error) {
  // The file-system library reports Windows codes in the system category, errno values in the
  // generic one.
  if (error.category() == std::system_category())
    return system_error_text(static_cast<unsigned long>(error.value()));
  if (error.category() == std::generic_category())
    return os_error_text(error.value());
  // Any other category falls back to the code's own message.
  return error.message();
}

}  // namespace pennowl::platform
