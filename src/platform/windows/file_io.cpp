/*
 * Windows versions of the low-level file operations: opening folders and files, reading in
 * sequence or at an offset, seeking, truncating, syncing, sizing, removing and identifying files.
 * Each one wraps one or two Win32 calls and turns a failure into the system's error text. End of
 * file and a closed pipe read as zero bytes, not as an error. Operations with no Windows
 * counterpart (write-back hints, permission bits) do nothing, and the in-system copy always
 * reports itself unsupported.
 */
#include "platform/file_io.hpp"

#include <windows.h>

#include <algorithm>

#include "platform/os_error.hpp"
#include "platform/windows/file_handles.hpp"
#include "platform/windows/text.hpp"

namespace pennowl::platform {

std::expected<FileDescriptor, std::string> open_folder(const std::filesystem::path& folder) {
  // Backup semantics are what let CreateFileW open a folder; a plain file opens this way too,
  // hence the is_folder check after.
  auto handle = open_path(folder, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS);
  if (!handle)
    return handle;
  auto info = file_information(handle->get());
  if (!info)
    return std::unexpected(info.error());
  if (!is_folder(*info))
    return system_failure(ERROR_DIRECTORY);
  return handle;
}

// A FIFO has no counterpart among Windows files: an open never waits, whatever `wait` says.
std::expected<FileDescriptor, std::string> open_for_reading(const std::filesystem::path& file,
                                                            AtLink at_link, OpenWait) {
  DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS;
  // Refusing opens the link itself; following skips the attribute check entirely.
  if (at_link == AtLink::refuse)
    flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  auto handle = open_path(file, GENERIC_READ, OPEN_EXISTING, flags);
  if (!handle || at_link == AtLink::follow)
    return handle;
  auto info = file_information(handle->get());
  if (!info)
    return std::unexpected(info.error());
  if (is_link(*info))
    return link_refused();
  return handle;
}

std::expected<FileDescriptor, std::string> open_for_appending(const std::filesystem::path& file,
                                                              FileMode) {
  return open_path(file, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, OPEN_ALWAYS);
}

std::expected<std::size_t, std::string> read_some(NativeHandle file, std::span<char> buffer) {
  DWORD got = 0;
  // ReadFile takes a 32-bit length, so a request is capped at 1 GiB and a larger buffer gets a
  // short count.
  DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  if (!::ReadFile(file, buffer.data(), wanted, &got, nullptr)) {
    DWORD error = ::GetLastError();
    // A pipe whose writer has closed reports ERROR_BROKEN_PIPE. Both that and end of file mean the
    // end of input, returned as 0 bytes.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF)
      return 0;
    return system_failure(error);
  }
  return got;
}

std::expected<std::size_t, std::string> read_at(NativeHandle file, std::span<char> buffer,
                                                std::uint64_t offset) {
  // A read at an offset moves the position of a synchronous handle: it is put back.
  LARGE_INTEGER none{};
  LARGE_INTEGER position{};
  if (!::SetFilePointerEx(file, none, &position, FILE_CURRENT))
    return system_failure();
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(offset);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  bool read = ::ReadFile(file, buffer.data(), wanted, &got, &where);
  // The error is taken before SetFilePointerEx, which could replace the last error.
  DWORD error = ::GetLastError();
  ::SetFilePointerEx(file, position, nullptr, FILE_BEGIN);
  if (!read)
    return error == ERROR_HANDLE_EOF ? std::expected<std::size_t, std::string>(0)
                                     : system_failure(error);
  return got;
}

std::expected<void, std::string> seek_to(NativeHandle file, std::uint64_t offset) {
  LARGE_INTEGER position{};
  position.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(file, position, nullptr, FILE_BEGIN))
    return system_failure();
  return {};
}

std::expected<void, std::string> empty_file(NativeHandle file) {
  LARGE_INTEGER start{};
  // SetEndOfFile cuts at the current position, so the file pointer is moved to 0 first, and it
  // stays there for the next write.
  if (!::SetFilePointerEx(file, start, nullptr, FILE_BEGIN) || !::SetEndOfFile(file))
    return system_failure();
  return {};
}

std::expected<void, std::string> sync_file(NativeHandle file) {
  if (!::FlushFileBuffers(file))
    return system_failure();
  return {};
}

// Windows writes back on its own; the sync before publishing does the rest.
void start_write_back(NativeHandle, std::uint64_t, std::uint64_t) {}

std::optional<std::uint64_t> open_file_size(NativeHandle file) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file, &size))
    return std::nullopt;
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::expected<std::size_t, SystemCopyFailure> copy_in_system(NativeHandle, NativeHandle,
                                                             std::size_t) {
  // Always fails with unsupported set and the text of ERROR_NOT_SUPPORTED; nothing is copied.
  SystemCopyFailure failure{system_error_text(ERROR_NOT_SUPPORTED)};
  failure.unsupported = true;
  return std::unexpected(std::move(failure));
}

std::expected<bool, std::string> remove_entry_at(NativeHandle folder, const std::string& name) {
  auto path = entry_path(folder, name);
  if (!path)
    return std::unexpected(path.error());
  return remove_file(*path);
}

bool has_entry_at(NativeHandle folder, const std::string& name) {
  auto path = entry_path(folder, name);
  // An entry whose path cannot be built or whose attributes cannot be read counts as absent.
  return path && ::GetFileAttributesW(extended_path(*path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::expected<bool, std::string> remove_file(const std::filesystem::path& path) {
  if (::DeleteFileW(extended_path(path).c_str()))
    return true;
  DWORD error = ::GetLastError();
  // A missing file, or a missing folder on its path, means there was nothing to remove: false
  // rather than an error.
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
    return false;
  return system_failure(error);
}

// A file made here has the access of its folder, which in the user's profile is the user's own.
std::expected<void, std::string> set_permissions(const std::filesystem::path&, FileMode) {
  return {};
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  auto file = open_path(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (!file)
    return std::nullopt;
  auto info = file_information(file->get());
  if (!info)
    return std::nullopt;
  // The volume serial and file index name the file, and the size and last write time (in Unix
  // nanoseconds) go with them.
  return FileIdentity{info->dwVolumeSerialNumber, file_index(*info), file_size(*info),
                      unix_nanoseconds(info->ftLastWriteTime)};
}

}  // namespace pennowl::platform
