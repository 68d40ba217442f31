#include "platform/private_folder.hpp"

#include <windows.h>

#include <system_error>

#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/windows/file_handles.hpp"

namespace pennowl::platform {

// The folders this is asked for lie in the user's profile (%APPDATA%, %LOCALAPPDATA%), which
// Windows closes to other accounts; a folder made there inherits that access, so it is made as
// usual. What is checked is that it is a real folder and not a link (a junction or a symbolic
// link) that could lead elsewhere.
std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  std::error_code ignored;
  if (error && !std::filesystem::is_directory(folder, ignored))
    return std::unexpected(error_code_text(error));
  auto handle = open_path(folder, FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                          FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
  if (!handle)
    return std::unexpected(handle.error());
  auto info = file_information(handle->get());
  if (!info)
    return std::unexpected(info.error());
  if (!is_folder(*info) || is_link(*info))
    return std::unexpected(std::string("it is not a folder"));
  return {};
}

}  // namespace pennowl::platform
