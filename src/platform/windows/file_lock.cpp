#include "platform/file_lock.hpp"

#include <windows.h>

#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/windows/file_handles.hpp"

// Locks are LockFileEx byte-range locks, held per handle (so threads of one process exclude each
// other too, as each lock opens the file anew). The locked byte lies far past any content, so
// the lock keeps out other lockers only, never a reader or a writer of the file's bytes.

namespace pennowl::platform {

namespace {

constexpr DWORD k_lock_offset_high = 0x7fffffff;
constexpr DWORD k_lock_offset_low = 0xfffffffe;

// Takes the lock: false when another holder has it and `wait` is false.
std::expected<bool, std::string> lock(NativeHandle file, bool wait) {
  OVERLAPPED where{};
  where.Offset = k_lock_offset_low;
  where.OffsetHigh = k_lock_offset_high;
  DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  if (::LockFileEx(file, flags, 0, 1, 0, &where))
    return true;
  DWORD error = ::GetLastError();
  if (!wait && (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING))
    return false;
  return system_failure(error);
}

// The file's identity: its volume and its index there.
std::expected<std::pair<DWORD, std::uint64_t>, std::string> identity(NativeHandle file) {
  auto info = file_information(file);
  if (!info)
    return std::unexpected(info.error());
  return std::pair{info->dwVolumeSerialNumber, file_index(*info)};
}

}  // namespace

std::expected<FileLock, std::string> FileLock::acquire(const std::filesystem::path& lock_file) {
  auto file = open_refusing_links(lock_file, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (!file)
    return std::unexpected(file.error());
  auto locked = lock(file->get(), true);
  if (!locked)
    return std::unexpected(locked.error());
  return FileLock(std::move(*file));
}

std::expected<std::optional<FileDescriptor>, std::string> open_locked_file(NativeHandle folder_fd,
                                                                           const std::string& name,
                                                                           FileMode) {
  auto path = entry_path(folder_fd, name);
  if (!path)
    return std::unexpected(path.error());
  while (true) {
    auto file = open_refusing_links(*path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
    if (!file)
      return std::unexpected(file.error());
    if (auto status = regular_file_status(file->get()); !status)
      return std::unexpected(std::move(status.error()));
    auto locked = lock(file->get(), false);
    if (!locked)
      return std::unexpected(locked.error());
    if (!*locked)
      return std::nullopt;
    // The holder before us may have removed or renamed the file before letting go of it.
    auto held = identity(file->get());
    auto named = open_path(*path, FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
    if (held && named) {
      auto now = identity(named->get());
      if (now && *now == *held)
        return std::optional<FileDescriptor>(std::move(*file));
    }
  }
}

}  // namespace pennowl::platform
