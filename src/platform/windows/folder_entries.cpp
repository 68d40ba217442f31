#include "platform/folder_entries.hpp"

#include <windows.h>

#include "platform/os_error.hpp"
#include "platform/windows/file_handles.hpp"
#include "platform/windows/text.hpp"

namespace pennowl::platform {

// NTFS journals its folders, and the renames here ask to be written through: there is nothing
// to sync a folder with.
void sync_folder(NativeHandle) {}

std::expected<bool, std::string> rename_without_replacing(NativeHandle folder_fd,
                                                          const std::string& from,
                                                          const std::string& to) {
  auto source = entry_path(folder_fd, from);
  if (!source)
    return std::unexpected(source.error());
  auto target = entry_path(folder_fd, to);
  if (!target)
    return std::unexpected(target.error());
  // Without MOVEFILE_REPLACE_EXISTING the rename fails when `to` exists.
  if (::MoveFileExW(extended_path(*source).c_str(), extended_path(*target).c_str(),
                    MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  DWORD error = ::GetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
    return false;
  return system_failure(error);
}

}  // namespace pennowl::platform
