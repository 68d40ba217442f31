/*
 * Shared Windows helpers for the file code. Every open goes through open_path, with the long-path
 * form and full sharing. The facts about an open handle come from GetFileInformationByHandle, from
 * which the small helpers read attribute bits, join the 32-bit halves of size and index, and
 * convert file times. open_refusing_links opens a link itself and checks the attributes
 * afterwards, so a reparse point is refused rather than followed.
 */
#include "platform/windows/file_handles.hpp"

#include "platform/os_error.hpp"
#include "platform/windows/text.hpp"

namespace pennowl::platform {

std::expected<FileDescriptor, std::string> open_path(const std::filesystem::path& path,
                                                     DWORD access, DWORD disposition, DWORD flags) {
  FileDescriptor file(::CreateFileW(extended_path(path).c_str(), access, k_share_all, nullptr,
                                    disposition, flags, nullptr));
  if (!file.valid())
    return system_failure();
  return file;
}

std::expected<std::filesystem::path, std::string> entry_path(NativeHandle folder,
                                                             const std::string& name) {
  std::filesystem::path path = path_of_handle(folder);
  if (path.empty())
    return system_failure();
  // `name` is UTF-8 text and is turned into the wide form before it is joined to the folder's
  // path.
  return path / wide_text(name);
}

std::expected<BY_HANDLE_FILE_INFORMATION, std::string> file_information(NativeHandle file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info))
    return system_failure();
  return info;
}

bool is_folder(const BY_HANDLE_FILE_INFORMATION& info) {
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool is_link(const BY_HANDLE_FILE_INFORMATION& info) {
  return (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

std::uint64_t file_size(const BY_HANDLE_FILE_INFORMATION& info) {
  return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

std::uint64_t file_index(const BY_HANDLE_FILE_INFORMATION& info) {
  return (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

std::int64_t unix_nanoseconds(const FILETIME& time) {
  constexpr std::int64_t k_1601_to_1970 = 116'444'736'000'000'000;  // in 100 ns steps
  std::int64_t steps = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  // Example: a time of exactly k_1601_to_1970 steps gives 0, and one step later gives 100. Times
  // before the Unix epoch come out negative.
  return (steps - k_1601_to_1970) * 100;
}

std::unexpected<std::string> link_refused() {
  // ERROR_STOPPED_ON_SYMLINK: "The create operation stopped after reaching a symbolic link."
  constexpr unsigned long k_stopped_on_link = 681;
  return system_failure(k_stopped_on_link);
}

std::expected<FileDescriptor, std::string> open_refusing_links(const std::filesystem::path& path,
                                                               DWORD access, DWORD disposition) {
  auto file =
      open_path(path, access, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!file)
    return file;
  auto info = file_information(file->get());
  if (!info)
    return std::unexpected(info.error());
  if (is_link(*info))
    return link_refused();
  return file;
}

}  // namespace pennowl::platform
